// FILETIME (100 ns steps since 1601) against seconds since 1970.
#pragma once
#include <windows.h>

#include <cstdint>

constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;  // 1970-01-01 in FILETIME steps

inline uint32_t seconds_of_filetime(const FILETIME& ft) {
  uint64_t v = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // An earlier time would wrap round in the unsigned subtraction, so it becomes 0.
  if (v < FILETIME_UNIX_EPOCH) return 0;
  // Fractions are dropped: 15000000 steps past the epoch give 1.
  return uint32_t((v - FILETIME_UNIX_EPOCH) / 10000000ull);
}

inline FILETIME filetime_of_seconds(uint32_t seconds) {
  // Widened first, because the product exceeds 32 bits from 430 seconds on.
  uint64_t v = uint64_t(seconds) * 10000000ull + FILETIME_UNIX_EPOCH;
  FILETIME ft;
  ft.dwLowDateTime = DWORD(v & 0xFFFFFFFFu);
  ft.dwHighDateTime = DWORD(v >> 32);
  return ft;
}
