// Whole-file SHA-1 computed a slice at a time, so hashing a large file
// (completing a download, starting an upload) never stalls the main loop.
// All digests of a node share one budget per main tick: at most
// DIGEST_BYTES_PER_TICK bytes and DIGEST_MS_PER_TICK milliseconds of the
// clock's tick in each DIGEST_TICK_MS window. A node with fast links bounds
// digests by time only, and each of its extra passes opens a new window:
// there the byte cap would hold SHA-1 far below the disk and the cipher.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/sha1.h"

class binary_file;
class clock_source;

inline constexpr uint32_t DIGEST_TICK_MS = 33;             // one main tick
inline constexpr uint64_t DIGEST_BYTES_PER_TICK = 2u << 20;
inline constexpr uint32_t DIGEST_MS_PER_TICK = 4;
inline constexpr size_t DIGEST_BLOCK = 65536;               // bytes per read

// The node's share of time for digests; one per node context.
struct digest_budget {
  bool started = false;
  uint32_t window_start = 0;  // tick_ms of the window's start
  uint64_t bytes = 0;         // hashed in this window
  uint32_t ms = 0;            // spent in this window
  bool time_only = false;     // no byte cap (fast links)
  uint64_t total = 0;         // bytes hashed since the node started: progress
};

// Starts a new window at the next step: a fast node calls it before each of
// its extra passes.
inline void digest_new_pass(digest_budget& b) { b.started = false; }

class file_digest {
 public:
  // Starts over: the first `length` bytes of the file (UINT64_MAX: all of it).
  void start(uint64_t length);
  bool running() const { return running_; }
  bool done() const { return done_; }
  // Hashes the next slice of f (from the digest's own offset, whatever f's
  // position was) within what is left of budget. True once the digest is
  // complete: length bytes were read, or the file ended or failed earlier
  // (hashed() then says how far it got).
  bool step(binary_file& f, clock_source& clock, digest_budget& budget);
  uint64_t hashed() const { return done_bytes_; }
  // Completes with the digest of what ctx was fed: `bytes` of the file
  // hashed by the caller as they went by.
  void adopt(sha1_ctx& ctx, uint64_t bytes);
  // The digest; valid once done().
  const uint8_t* value() const { return value_; }

 private:
  sha1_ctx ctx_{};
  uint64_t want_ = 0;
  uint64_t done_bytes_ = 0;
  bool running_ = false;
  bool done_ = false;
  uint8_t value_[20] = {};
  std::unique_ptr<uint8_t[]> buf_;
};
