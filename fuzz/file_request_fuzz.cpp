// File request payloads: parse, encode, parse again to the same request.
#include <cstring>

#include "files/file_request.h"
#include "fuzz/fuzz_util.h"

// Takes each payload that parse accepts through encode and a second parse, then compares the two
// requests. The mode and the ids are compared for every request, the remaining fields only in data
// mode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  filerequest r;
  if (!r.parse(data, size)) return 0;
  // The strcmp on nick below needs a terminator inside the array.
  FUZZ_CHECK(std::memchr(r.nick, 0, sizeof r.nick) != nullptr);
  FUZZ_CHECK(r.chunk_count() >= 0 && r.chunk_count() <= FILEREQ_MAX_CHUNKS);
  uint8_t buf[FILEREQ_MAX_LEN];
  const size_t n = r.encode(buf, sizeof buf);
  FUZZ_CHECK(n == r.encoded_size() && n > 0);
  filerequest again;
  FUZZ_CHECK(again.parse(buf, n));
  FUZZ_CHECK(again.mode == r.mode && again.file_id == r.file_id);
  FUZZ_CHECK(std::memcmp(again.dest_id, r.dest_id, 16) == 0 && std::memcmp(again.xfer_id, r.xfer_id, 16) == 0);
  if (r.mode == FILEREQ_MODE_DATA) {
    FUZZ_CHECK(again.ip == r.ip && again.port == r.port);
    FUZZ_CHECK(std::memcmp(again.name_sha, r.name_sha, 20) == 0);
    FUZZ_CHECK(std::strcmp(again.nick, r.nick) == 0);
    FUZZ_CHECK(again.chunk_count() == r.chunk_count() && again.has_chunk0 == r.has_chunk0);
    // Equal counts were checked first, so each index is valid in both requests.
    for (int i = 0; i < r.chunk_count(); i++) FUZZ_CHECK(again.chunk(i) == r.chunk(i));
  }
  return 0;
}
