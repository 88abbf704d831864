// The bytes a received message's payload really holds: its `length`, but
// never more than its buffer, and nothing without a buffer. Handlers read
// payloads only through this, so a header whose length disagrees with its
// buffer cannot lead a decoder past the end.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "msg/header.h"

struct payload_view {
  const uint8_t* data = nullptr;  // null when len is 0
  size_t len = 0;
};

inline payload_view payload_bytes(const msg_header& m) {
  payload_view v;
  if (!m.payload) return v;
  v.len = size_t(std::min<int>(m.length, m.payload->length));
  v.data = v.len ? m.payload->data : nullptr;
  return v;
}
