/*
 * Provides wall time, a millisecond tick and sleeping on Windows. system_clock_source asks the
 * system on each call, while manual_clock computes calendar fields from its own seconds_.
 */
#include "platform/clock.h"

#include <time.h>
#include <windows.h>

uint32_t system_clock_source::now_seconds() { return static_cast<uint32_t>(::time(nullptr)); }

bool system_clock_source::local_time(local_time_fields& out) {
  time_t t = ::time(nullptr);
  struct tm tmv;
  if (localtime_s(&tmv, &t) != 0) return false;
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 become 2024 and 1.
  out = {tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
  return true;
}

// GetTickCount is the system's own 32-bit millisecond tick, wrapping the
// same way the node's timers expect.
uint32_t system_clock_source::tick_ms() { return static_cast<uint32_t>(GetTickCount()); }

void system_clock_source::sleep_ms(uint32_t ms) { Sleep(ms); }

bool manual_clock::local_time(local_time_fields& out) {
  if (!local_time_ok) return false;
  time_t t = static_cast<time_t>(seconds_);
  struct tm tmv;
  // UTC keeps the fields independent of the host's time zone.
  if (gmtime_s(&tmv, &t) != 0) return false;
  out = {tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
  return true;
}
