// The simulation's one clock: virtual microseconds that move only when the
// scheduler takes the next event, shared by every node it holds.
#pragma once
#include <cstdint>

#include "platform/clock.h"

class sim_clock final : public clock_source {
 public:
  explicit sim_clock(uint32_t start_seconds = 1100000000u) : start_seconds_(start_seconds) {}
  uint32_t now_seconds() override { return start_seconds_ + uint32_t(now_us_ / 1000000u); }
  bool local_time(local_time_fields& out) override {
    out = {2004, 11, 9, 12, 0, 0};
    return true;
  }
  uint32_t tick_ms() override { return 1000u + uint32_t(now_us_ / 1000u); }
  // Nothing sleeps in a simulation: time moves from event to event.
  void sleep_ms(uint32_t) override {}

  uint64_t now_us() const { return now_us_; }
  // Only forwards; the scheduler never goes back.
  void jump_to(uint64_t us) {
    if (us > now_us_) now_us_ = us;
  }

 private:
  uint32_t start_seconds_;
  uint64_t now_us_ = 0;
};
