/*
 * Implements the clocks: the system one reads wall time for dates and a monotonic counter for
 * ticks, while the manual one derives its date from a stored number of seconds.
 */
#include "platform/clock.h"

#include <ctime>
#include <time.h>

uint32_t system_clock_source::now_seconds() { return static_cast<uint32_t>(::time(nullptr)); }

bool system_clock_source::local_time(local_time_fields& out) {
  time_t t = ::time(nullptr);
  struct tm tmv;
  if (!localtime_r(&t, &tmv)) return false;
  out = {tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
  return true;
}

// Setting the wall clock does not move this. The value wraps to 0 after 2^32 ms, about 49.7 days,
// so compare ticks by unsigned difference.
uint32_t system_clock_source::tick_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

void system_clock_source::sleep_ms(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = long(ms % 1000) * 1000000L;
  // A signal ends nanosleep early with the remaining time in ts, so the loop sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

bool manual_clock::local_time(local_time_fields& out) {
  if (!local_time_ok) return false;
  time_t t = static_cast<time_t>(seconds_);
  struct tm tmv;
  // UTC, so the result does not depend on the time zone of the machine.
  if (!gmtime_r(&t, &tmv)) return false;
  out = {tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
  return true;
}
