// The download state file: the input is the state file found beside a
// partly downloaded target. A record that reads whole encodes back to one
// that reads to the same fields and chunks, and a download of that name
// resumes from it (or starts afresh) without fault.
#include <cstring>
#include <string>

#include "files/chunk_map.h"
#include "files/download_start.h"
#include "files/download_state.h"
#include "files/files_context.h"
#include "files/xfer_recv.h"
#include "fuzz/fuzz_util.h"
#include "platform/file.h"

namespace {

// Chunks the target file beside the record can hold: the record is judged
// against it, as a resume does.
constexpr uint32_t kDataChunks = 40;

dlstate_read_result read_record(const std::string& path, dlstate_record& rec, chunk_map& map) {
  binary_file f;
  FUZZ_CHECK(f.open_read(path) == 0);
  return dlstate_read(f, kDataChunks, rec, map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static manual_clock clock;
  static files_context* ctx = [] {
    files_context* c = new files_context(clock);
    c->log.close();
    c->log.threshold = LOG_DEBUG;
    return c;
  }();
  static const std::string dir = [] {
    std::string d = fuzz::scratch_dir() + "/dl";
    (void)make_directory(d);
    return d;
  }();
  const std::string state = fuzz::write_scratch("dl/part.bin" + std::string(DLSTATE_SUFFIX), data, size);

  dlstate_record rec;
  chunk_map map;
  const dlstate_read_result got = read_record(state, rec, map);
  if (got == DLSTATE_WHOLE) {
    FUZZ_CHECK(map.count() <= map.size());
    const std::vector<uint8_t> bytes = dlstate_encode(rec, map);
    const std::string again_path = fuzz::write_scratch("again.state", bytes.data(), bytes.size());
    dlstate_record again;
    chunk_map again_map;
    FUZZ_CHECK(read_record(again_path, again, again_map) == DLSTATE_WHOLE);
    FUZZ_CHECK(again.size_low == rec.size_low && again.size_high == rec.size_high);
    // The written layout names no client id, whatever the record read had.
    FUZZ_CHECK(std::memcmp(again.file_sha, rec.file_sha, 20) == 0 && again.version == DLSTATE_VERSION);
    FUZZ_CHECK(std::strcmp(again.peer_nick, rec.peer_nick) == 0);
    FUZZ_CHECK(again_map.size() == map.size() && again_map.count() == map.count());
    for (uint32_t c = map.next_present(0); c < map.size(); c = map.next_present(c + 1)) FUZZ_CHECK(again_map.test(c));
  }

  const std::string target = dir + "/part.bin";
  {
    binary_file t;
    FUZZ_CHECK(t.open_write(target, FILE_CREATE_TRUNC) == 0);
    FUZZ_CHECK(t.truncate(int64_t(kDataChunks) * DOWNLOAD_CHUNK_SIZE) == 0);
  }
  const download_ticket t =
      begin_download(*ctx, {.key = "0123456789ABCDEF0123456789ABCDEF:7", .path = "part.bin", .dir = dir});
  const xfer_recv* x = find_download(*ctx, t.id);
  FUZZ_CHECK(x != nullptr);
  FUZZ_CHECK(x->present <= x->chunk_count);
  ctx->downloads.clear();
  (void)remove_file(target);
  (void)remove_file(state);
  return 0;
}
