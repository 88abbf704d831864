// The one time seam of a node: wall seconds, local time fields, the 32-bit
// millisecond tick and sleep. Production reads the OS; tests use
// manual_clock and advance it, so protocol timers never wait on the wall.
#pragma once
#include <cstdint>

struct local_time_fields {
  int year;    // full year, e.g. 2004
  int month;   // 1..12
  int day;     // 1..31
  int hour, minute, second;
};

class clock_source {
 public:
  virtual ~clock_source() = default;
  // Seconds since 1970-01-01 UTC (32-bit, as the node's protocol uses it).
  virtual uint32_t now_seconds() = 0;
  // Local time of now; false when it cannot be determined.
  virtual bool local_time(local_time_fields& out) = 0;
  // Millisecond tick; wraps at 2^32, compare with wrapping differences.
  virtual uint32_t tick_ms() = 0;
  virtual void sleep_ms(uint32_t ms) = 0;
};

// The operating system's clocks.
class system_clock_source final : public clock_source {
 public:
  uint32_t now_seconds() override;
  bool local_time(local_time_fields& out) override;
  uint32_t tick_ms() override;
  void sleep_ms(uint32_t ms) override;
};

// A clock that only moves when told to; sleep advances it instead of blocking.
// Seconds and tick move together.
class manual_clock final : public clock_source {
 public:
  explicit manual_clock(uint32_t seconds = 1100000000u, uint32_t tick = 1000u)
      : seconds_(seconds), tick_(tick) {}
  uint32_t now_seconds() override { return seconds_; }
  bool local_time(local_time_fields& out) override;
  uint32_t tick_ms() override { return tick_; }
  void sleep_ms(uint32_t ms) override { advance_ms(ms); }
  // Advances the tick by ms and the seconds by whole seconds carried.
  void advance_ms(uint32_t ms) {
    tick_ += ms;
    sub_ms_ += ms;
    seconds_ += sub_ms_ / 1000;
    sub_ms_ %= 1000;
  }
  void advance_seconds(uint32_t s) { advance_ms(s * 1000u); }
  void set_tick(uint32_t t) { tick_ = t; }
  void set_seconds(uint32_t s) { seconds_ = s; }
  // Fixed local time fields for log stamps in tests.
  bool local_time_ok = true;
 private:
  uint32_t seconds_;
  uint32_t tick_;
  uint32_t sub_ms_ = 0;
};
