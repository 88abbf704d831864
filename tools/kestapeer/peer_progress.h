// Progress of a transfer on standard error: a bar redrawn in place on a
// terminal, plain lines once a second otherwise. Time comes from the
// node's clock; the rate is taken over the last few seconds.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>

#include "tools/kestapeer/peer_format.h"

class clock_source;

class peer_progress {
 public:
  peer_progress(clock_source& clock, FILE* err, bool terminal);
  // Records the bytes done of total (0: unknown) and shows them when due.
  void update(uint64_t done, uint64_t total);
  // Shows the last state once more and ends the bar's line.
  void end();
  // Bytes per second over the recent samples.
  double rate() const;
  // Bytes per second since the first update.
  double average_rate() const;

 private:
  void show();

  clock_source& clock_;
  FILE* err_;
  bool terminal_;
  peer_progress_state state_;
  struct sample {
    uint32_t tick;
    uint64_t done;
  };
  std::deque<sample> samples_;
  bool started_ = false;
  uint32_t first_tick_ = 0;
  uint64_t first_done_ = 0;
  uint32_t last_show_ = 0;
  bool shown_ = false;
};
