#include "files/file_digest.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/file.h"

void file_digest::start(uint64_t length) {
  sha1_init(ctx_);
  want_ = length;
  done_bytes_ = 0;
  running_ = true;
  done_ = false;
  if (!buf_) buf_ = std::make_unique<uint8_t[]>(DIGEST_BLOCK);
}

void file_digest::adopt(sha1_ctx& ctx, uint64_t bytes) {
  sha1_final(ctx, value_);
  want_ = done_bytes_ = bytes;
  running_ = false;
  done_ = true;
  buf_.reset();
}

bool file_digest::step(binary_file& f, clock_source& clock, digest_budget& b) {
  if (done_) return true;
  if (!running_) return false;
  const uint32_t start = clock.tick_ms();
  if (!b.started || start - b.window_start >= DIGEST_TICK_MS) {
    b.started = true;
    b.window_start = start;
    b.bytes = 0;
    b.ms = 0;
  }
  bool finished = false;
  if (f.seek(int64_t(done_bytes_)) != int64_t(done_bytes_)) finished = true;
  while (!finished && (b.time_only || b.bytes < DIGEST_BYTES_PER_TICK) &&
         b.ms + (clock.tick_ms() - start) < DIGEST_MS_PER_TICK) {
    const size_t len = size_t(std::min<uint64_t>(DIGEST_BLOCK, want_ - done_bytes_));
    const int64_t got = len ? f.read(buf_.get(), len) : 0;
    if (got > 0) {
      sha1_update(ctx_, buf_.get(), size_t(got));
      done_bytes_ += uint64_t(got);
      b.bytes += uint64_t(got);
      b.total += uint64_t(got);
    }
    // A short read is the end of the file (or a failure): the digest stops there.
    if (got < int64_t(len) || got <= 0 || done_bytes_ >= want_) finished = true;
  }
  b.ms += clock.tick_ms() - start;
  if (!finished) return false;
  sha1_final(ctx_, value_);
  running_ = false;
  done_ = true;
  buf_.reset();
  return true;
}
