// Upload request payloads: parse, make, parse again to the same request.
#include <cstring>

#include "files/upload_request.h"
#include "fuzz/fuzz_util.h"

// A request without a path ends the run, while a path that is present but empty goes on to make().
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::quiet_log q;
  const uploadrequest r = uploadrequest::parse(q.log, data, size);
  if (!r.path) return 0;
  FUZZ_CHECK(r.path->find('\0') == std::string::npos);
  payload_ref p = r.make();
  // A null payload is accepted just for the empty path; for a longer one it fails the check.
  if (!p) {
    FUZZ_CHECK(r.path->empty());
    return 0;
  }
  const uploadrequest again = uploadrequest::parse(q.log, p->data, size_t(p->length));
  FUZZ_CHECK(again.path == r.path);
  FUZZ_CHECK(std::memcmp(again.source_id, r.source_id, 16) == 0);
  FUZZ_CHECK(again.size_low == r.size_low && again.size_high == r.size_high && again.file_id == r.file_id);
  FUZZ_CHECK(std::strcmp(again.target, r.target) == 0 && std::strcmp(again.nick, r.nick) == 0);
  return 0;
}
