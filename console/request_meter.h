// Counts the bytes of one HTTP request as they come off the socket, before
// the HTTP library sees them: a line, the head or the body that grows past
// its limit, a request that takes too long, or a compressed body (which the
// library would inflate without bound) ends the request with a refusal.
#pragma once
#include <cstddef>
#include <cstdint>

#include "console/http_limits.h"

enum class http_refusal : uint8_t {
  none,
  uri_too_long,    // 414
  head_too_large,  // 431
  body_too_large,  // 413
  encoded_body,    // 415
  too_slow,        // 408
};

// The status code and the one-line text of a refusal's answer.
int refusal_status(http_refusal r);
const char* refusal_reason(http_refusal r);
const char* refusal_text(http_refusal r);

class request_meter {
 public:
  explicit request_meter(const http_limits& limits) : limits_(limits) {}

  // A new request whose first byte arrived at now_ms (tick).
  void begin(uint32_t now_ms);
  // How many of the n bytes at p may go on to the library; fewer than n
  // only with a refusal set.
  size_t admit(const char* p, size_t n);
  // False, with too_slow set, once the request's time is up.
  bool in_time(uint32_t now_ms);
  // Milliseconds left of the request's time (0 when up).
  uint32_t left_ms(uint32_t now_ms) const;

  http_refusal refusal() const { return refusal_; }
  bool in_head() const { return in_head_; }

 private:
  static constexpr size_t kNameLen = 17;  // "content-encoding:"
  // "Authorization: Bearer " and a token, with room for spaces.
  static constexpr size_t kAuthLen = 128;
  bool refuse(http_refusal r) {
    refusal_ = r;
    return false;
  }
  bool head_byte(char c);

  const http_limits& limits_;
  uint32_t started_ = 0;
  http_refusal refusal_ = http_refusal::none;
  bool in_head_ = true;
  bool encoded_ = false;
  size_t head_bytes_ = 0, body_bytes_ = 0;
  size_t body_max_ = 0;   // this request's bound: body_max, or more with the token
  char line_[kAuthLen] = {};  // the current line's first bytes, as sent
  size_t lines_ = 0;      // complete lines of the head, the request line included
  size_t line_len_ = 0;   // bytes of the current line so far
  char start_[kNameLen] = {};  // the current line's first bytes, lower case
};
