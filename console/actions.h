// What the HTTP side asks the node to do, as plain data: searches, browses,
// fetches and their cancelling, pushes and chat lines. The HTTP threads
// queue them; the main loop takes them all at its next tick, so nothing
// but this queue is shared.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

enum class action_kind { search, browse, download, cancel_download, push, chat };

struct console_action {
  action_kind kind = action_kind::search;
  uint32_t id = 0;          // search or download id handed back to the caller
  std::string text;         // terms, browse path, file name, local path or chat text
  std::string target;       // client id (download) or nick / client id (push, chat)
  int32_t file_id = 0;      // download
  uint32_t seconds = 0;     // search: how long replies are taken
};

// More waiting than this and new actions are refused (429): the main loop
// drains every tick, so only a flood fills it.
inline constexpr size_t CONSOLE_ACTIONS_MAX = 256;

class action_queue {
 public:
  // HTTP side. False when the queue is full.
  bool push(console_action a) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= CONSOLE_ACTIONS_MAX) return false;
    queue_.push_back(std::move(a));
    return true;
  }
  // Main thread: everything queued, oldest first.
  std::vector<console_action> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<console_action> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
  }
  // Ids for searches and downloads, handed out on the HTTP side so a POST
  // can answer at once.
  uint32_t next_id() { return ++last_id_; }
  uint32_t last_id() const { return last_id_; }

 private:
  std::mutex mutex_;
  std::deque<console_action> queue_;
  std::atomic<uint32_t> last_id_{0};
};
