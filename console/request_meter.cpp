/*
 * Meters one HTTP request as raw bytes and turns a broken limit into a status, reason and text.
 * After begin resets the counters, admit takes each chunk: head bytes go one by one through
 * head_byte, body bytes are counted as a block against body_max_. The first refusal sticks until
 * the next begin. What the head holds decides how the body is treated, through encoded_ and
 * body_max_.
 */
#include "console/request_meter.h"

#include <cctype>
#include <cstring>
#include <string>

#include "console/auth.h"
#include "common/wipe.h"

int refusal_status(http_refusal r) {
  switch (r) {
    case http_refusal::uri_too_long: return 414;
    case http_refusal::head_too_large: return 431;
    case http_refusal::body_too_large: return 413;
    case http_refusal::encoded_body: return 415;
    case http_refusal::too_slow: return 408;
    case http_refusal::none: break;
  }
  return 400;
}

const char* refusal_reason(http_refusal r) {
  switch (r) {
    case http_refusal::uri_too_long: return "URI Too Long";
    case http_refusal::head_too_large: return "Request Header Fields Too Large";
    case http_refusal::body_too_large: return "Payload Too Large";
    case http_refusal::encoded_body: return "Unsupported Media Type";
    case http_refusal::too_slow: return "Request Timeout";
    case http_refusal::none: break;
  }
  return "Bad Request";
}

const char* refusal_text(http_refusal r) {
  switch (r) {
    case http_refusal::uri_too_long: return "the request line is longer than the console takes";
    case http_refusal::head_too_large: return "the request's header lines are too long or too many";
    case http_refusal::body_too_large: return "the request body is larger than the console takes";
    case http_refusal::encoded_body: return "the console takes no compressed request bodies";
    case http_refusal::too_slow: return "the request did not arrive in time";
    case http_refusal::none: break;
  }
  return "bad request";
}

void request_meter::begin(uint32_t now_ms) {
  started_ = now_ms;
  refusal_ = http_refusal::none;
  in_head_ = true;
  encoded_ = false;
  head_bytes_ = body_bytes_ = lines_ = line_len_ = 0;
  // Back to the ordinary bound, so a token accepted for one request does not raise the limit of
  // the next.
  body_max_ = limits_.body_max;
}

namespace {

constexpr char kAuthName[] = "authorization:";
constexpr size_t kAuthNameLen = sizeof kAuthName - 1;

// The value of an Authorization line (without its CRLF), when line is one.
bool auth_value(const char* line, size_t len, std::string& value) {
  if (len < kAuthNameLen) return false;
  for (size_t i = 0; i < kAuthNameLen; i++)
    if (std::tolower(static_cast<unsigned char>(line[i])) != kAuthName[i]) return false;
  // b skips blanks after the colon and e walks back over the line end, so "Authorization:  Bearer
  // x\r\n" gives "Bearer x".
  size_t b = kAuthNameLen, e = len;
  while (b < e && (line[b] == ' ' || line[b] == '\t')) b++;
  while (e > b && (line[e - 1] == '\r' || line[e - 1] == '\n' || line[e - 1] == ' ')) e--;
  value.assign(line + b, e - b);
  return true;
}

}  // namespace

bool request_meter::in_time(uint32_t now_ms) {
  if (refusal_ != http_refusal::none) return false;
  // Unsigned subtraction survives a tick that wraps: started_ 4294967290 and now_ms 10 give 16 ms.
  // Exactly request_ms is already too late, which matches the 0 from left_ms.
  if (now_ms - started_ < limits_.request_ms) return true;
  return refuse(http_refusal::too_slow);
}

uint32_t request_meter::left_ms(uint32_t now_ms) const {
  const uint32_t used = now_ms - started_;
  return used < limits_.request_ms ? limits_.request_ms - used : 0;
}

bool request_meter::head_byte(char c) {
  if (++head_bytes_ > limits_.head_max) return refuse(http_refusal::head_too_large);
  if (line_len_ < kNameLen) start_[line_len_] = char(std::tolower(static_cast<unsigned char>(c)));
  if (line_len_ < kAuthLen) line_[line_len_] = c;
  if (++line_len_ > limits_.line_max)
    return refuse(lines_ == 0 ? http_refusal::uri_too_long : http_refusal::head_too_large);
  if (c != '\n') return true;
  // The library ends the head at the first line that is just CRLF after
  // the request line; a bare LF line it skips.
  if (lines_ > 0 && line_len_ == 2 && start_[0] == '\r') {
    in_head_ = false;
  } else {
    if (lines_ > 0 && line_len_ >= kNameLen && std::memcmp(start_, "content-encoding:", kNameLen) == 0)
      encoded_ = true;
    std::string value;
    // line_ keeps just the first kAuthLen bytes, so a longer line is passed over rather than read
    // beyond the buffer; the request then keeps the ordinary body bound.
    if (lines_ > 0 && !limits_.token.empty() && line_len_ <= kAuthLen && auth_value(line_, line_len_, value) &&
        request_auth(limits_.token, value))
      body_max_ = limits_.authorised_body_max > limits_.body_max ? limits_.authorised_body_max : limits_.body_max;
    secure_wipe(line_, sizeof line_);
    // The old count is compared, so the request line (0) comes free: with a maximum of 100, the
    // 100th header line passes and the 101st is refused.
    if (lines_++ > limits_.header_lines_max) return refuse(http_refusal::head_too_large);
  }
  line_len_ = 0;
  return true;
}

size_t request_meter::admit(const char* p, size_t n) {
  if (refusal_ != http_refusal::none) return 0;
  size_t i = 0;
  while (i < n && in_head_) {
    if (!head_byte(p[i])) return i;
    i++;
  }
  // Tested before encoded_, so a compressed request is refused at its first body byte, not for the
  // header alone.
  if (i == n) return n;
  if (encoded_) {
    refuse(http_refusal::encoded_body);
    return i;
  }
  // take is at most room, so body_bytes_ cannot pass body_max_ and this cannot wrap. With room for
  // 10 and 15 bytes left, 10 go on and the request is refused.
  const size_t room = body_max_ - body_bytes_;
  const size_t take = n - i < room ? n - i : room;
  body_bytes_ += take;
  if (take < n - i) refuse(http_refusal::body_too_large);
  return i + take;
}
