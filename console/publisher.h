// The main thread's half of the console: every 250 ms it copies the node's
// status, adds the rate history, the transfer rates and the latest log
// lines it keeps, and publishes the copy into a snapshot_slot.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "common/log.h"
#include "console/snapshot.h"

struct node;

inline constexpr uint32_t CONSOLE_PUBLISH_MS = 250;
inline constexpr size_t CONSOLE_RATE_POINTS = 300;  // five minutes at one a second
inline constexpr size_t CONSOLE_LOG_LINES = 50;
inline constexpr int CONSOLE_LOG_LEVEL = LOG_WARNING;  // lines at this level or lower are kept

class console_publisher {
 public:
  explicit console_publisher(snapshot_slot& slot) : slot_(slot) {}

  // Once per main tick; publishes when CONSOLE_PUBLISH_MS have passed since
  // the last publication (or always with force), with a copy of client
  // when given.
  void tick(const node& n, bool force = false, const client_state* client = nullptr);
  // A log line, from the log's tap (main thread).
  void add_log_line(int level, const std::string& line);

 private:
  struct transfer_sample {
    uint32_t tick = 0;
    uint64_t done = 0;
    uint64_t rate = 0;
  };
  void sample_rates(const node_status& s);
  uint64_t transfer_rate(std::map<std::string, transfer_sample>& seen, const std::string& key, uint64_t done,
                         uint32_t tick);

  snapshot_slot& slot_;
  uint64_t seq_ = 0, client_seq_ = 0;
  bool published_ = false;
  uint32_t last_publish_ = 0;
  uint32_t last_sample_tick_ = 0;
  uint64_t last_in_ = 0, last_out_ = 0;
  std::deque<rate_point> rates_;
  std::deque<log_entry> log_;
  std::map<std::string, transfer_sample> transfers_;
};
