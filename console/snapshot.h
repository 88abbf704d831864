// What the console's HTTP side shows: an immutable copy of the node's
// status with the recent history the main thread keeps for it. The main
// thread publishes a new one now and then; readers hold theirs as long as
// they like, so nothing they do reaches the node.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/client_state.h"
#include "core/status.h"

// Total bytes per second over the links at one moment.
struct rate_point {
  uint32_t time = 0;  // seconds since 1970
  uint64_t in = 0, out = 0;
};

struct log_entry {
  int level = 0;
  std::string text;
};

struct console_snapshot {
  node_status status;
  // Bytes per second of each transfer, in the order of status.uploads and
  // status.downloads.
  std::vector<uint64_t> upload_rates, download_rates;
  std::vector<rate_point> rates;  // oldest first, about one a second
  std::vector<log_entry> log;     // oldest first
  client_state client;            // the console's own searches, fetches, pushes, nodes and chat
  uint64_t seq = 0;               // counts publications
  uint64_t client_seq = 0;        // the seq at which client last changed
};

// The hand-over point between the main thread and the HTTP threads.
class snapshot_slot {
 public:
  void publish(std::shared_ptr<const console_snapshot> s) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_ = std::move(s);
    }
    changed_.notify_all();
  }
  // The newest snapshot, or null before the first.
  std::shared_ptr<const console_snapshot> current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }
  // HTTP side: the newest snapshot once one later than seq is published,
  // or the current one (maybe null) after ms, or at once when woken.
  std::shared_ptr<const console_snapshot> wait_newer(uint64_t seq, uint32_t ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return woken_ || (current_ && current_->seq > seq); });
    return current_;
  }
  // Ends every wait_newer at once (the server is stopping).
  void wake_all() const {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool woken_ = false;
  std::shared_ptr<const console_snapshot> current_;
};
