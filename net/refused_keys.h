// Which untrusted keys this node has reported lately: an operator gets one
// line per key per hour when a peer whose key is not trusted dials in. The
// table is fixed, so callers naming endless made-up keys cost no memory;
// once it is full of keys reported within the hour, more strangers are not
// reported at the default level until an entry ages out. Main thread only.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t REFUSED_KEYS_KEPT = 64;
constexpr uint32_t REFUSED_KEY_REPORT_INTERVAL_S = 3600;

class refused_keys {
 public:
  // Whether the refusal of `hash` (20 bytes) at `now` (seconds since 1970)
  // is to be reported: its key was not reported within the interval and
  // the table has room for it (an unused entry or one past the interval,
  // the oldest first). Records the report when so.
  bool should_report(const uint8_t* hash, uint32_t now);

 private:
  struct entry {
    uint8_t hash[20] = {};
    uint32_t reported_at = 0;
    bool used = false;
  };
  std::array<entry, REFUSED_KEYS_KEPT> entries_{};
};
