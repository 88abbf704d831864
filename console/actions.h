// What the HTTP side asks the node to do, as plain data: searches, browses,
// fetches and their cancelling, pushes and chat lines. The HTTP threads
// queue them; the main loop takes them all at its next tick, so nothing
// but this queue is shared.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum class action_kind { search, browse, download, cancel_download, clear_finished, push, chat, find_shared_file, rescan_shares };

// A file of the live share database the HTTP side asks for by id: the main
// thread answers with where it is and what the scan recorded of it, and
// the HTTP thread opens and checks it itself.
class shared_file_lookup {
 public:
  struct answer {
    bool found = false;
    std::string path;       // the full path
    uint64_t file_key = 0;  // device and inode the scan found; 0 when unknown
    int32_t mtime = 0;      // last write as recorded
  };
  // Main thread.
  void give(answer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(a);
    done_ = true;
    cv_.notify_all();
  }
  // HTTP thread: the answer, or found = false after ms without one.
  answer wait(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
    return done_ ? answer_ : answer{};
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  answer answer_;
};

struct console_action {
  action_kind kind = action_kind::search;
  uint32_t id = 0;          // search or download id handed back to the caller
  std::string text;         // terms, browse path, file name, local path or chat text
  std::string target;       // client id (download) or nick / client id (push, chat)
  int32_t file_id = 0;      // download; push: the share's file id when text is empty
  uint32_t seconds = 0;     // search: how long replies are taken
  std::shared_ptr<shared_file_lookup> lookup;  // find_shared_file: file_id is the share's file id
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
