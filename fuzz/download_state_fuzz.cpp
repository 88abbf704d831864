// The download state file: the input is the state file found beside a
// partly downloaded target. The record codec round-trips, and a download
// of that name resumes from it (or starts afresh) without fault.
#include <cstring>
#include <string>

#include "files/download_state.h"
#include "files/files_context.h"
#include "files/xfer_recv.h"
#include "fuzz/fuzz_util.h"
#include "platform/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dlstate_fixed f;
  if (dlstate_decode_fixed(data, size, f)) {
    const size_t bitmap_len = size - DLSTATE_FIXED_LEN > DLSTATE_NICK_LEN ? size - DLSTATE_FIXED_LEN - DLSTATE_NICK_LEN : 0;
    const std::vector<uint8_t> rec = dlstate_encode(f, data + DLSTATE_FIXED_LEN, bitmap_len, "nick");
    FUZZ_CHECK(rec.size() == DLSTATE_FIXED_LEN + bitmap_len + DLSTATE_NICK_LEN);
    dlstate_fixed again;
    FUZZ_CHECK(dlstate_decode_fixed(rec.data(), rec.size(), again));
    FUZZ_CHECK(again.size_low == f.size_low && again.size_high == f.size_high);
    FUZZ_CHECK(std::memcmp(again.file_sha, f.file_sha, 20) == 0);
    FUZZ_CHECK(std::memcmp(rec.data() + DLSTATE_FIXED_LEN, data + DLSTATE_FIXED_LEN, bitmap_len) == 0);
  }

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
  const std::string target = dir + "/part.bin";
  {
    binary_file t;
    FUZZ_CHECK(t.open_write(target, FILE_CREATE_TRUNC) == 0);
    static const uint8_t chunk[4096] = {};
    FUZZ_CHECK(t.write(chunk, sizeof chunk) == 0);
  }
  (void)fuzz::write_scratch("dl/part.bin" + std::string(DLSTATE_SUFFIX), data, size);
  auto x = xfer_recv::create(*ctx, "0123456789ABCDEF0123456789ABCDEF:7", "part.bin", dir);
  FUZZ_CHECK(x != nullptr);
  FUZZ_CHECK(x->present <= x->chunk_count);
  x.reset();
  (void)remove_file(target);
  (void)remove_file(target + DLSTATE_SUFFIX);
  return 0;
}
