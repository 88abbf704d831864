/*
 * One cursor, pos_, serves both line and hex reads, so a caller can take a header line and
 * continue with the bytes after it.
 */
#include "crypto/key_text.h"

#include <climits>

#include "common/hex.h"

bool key_text_stream::next_line(std::string_view& line, size_t max_len) {
  if (pos_ >= data_.size()) return false;
  size_t end = pos_;
  // Comparing the remaining length first keeps pos_ + max_len from wrapping for a huge max_len.
  size_t limit = data_.size() - pos_ < max_len ? data_.size() : pos_ + max_len;
  while (end < limit) {
    if (data_[end++] == '\n') break;
  }
  line = data_.substr(pos_, end - pos_);
  pos_ = end;
  // pos_ is already past the whole piece, so text after the zero byte is dropped, not returned
  // next time.
  size_t nul = line.find('\0');
  if (nul != std::string_view::npos) line = line.substr(0, nul);
  return true;
}

bool key_text_stream::read_hex_byte(uint8_t& out) {
  while (pos_ < data_.size()) {
    char c = data_[pos_];
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ' || c == '-' || c == '_' || c == '<' ||
        c == '>' || c == ':' || c == '|') {
      pos_++;
      continue;
    }
    break;
  }
  // On failure the skipped separators stay consumed, but pos_ still points at the rejected digits.
  if (data_.size() - pos_ < 2) return false;
  int hi = hex_digit_value(data_[pos_]);
  int lo = hex_digit_value(data_[pos_ + 1]);
  if (hi < 0 || lo < 0) return false;
  pos_ += 2;
  out = uint8_t(hi << 4 | lo);
  return true;
}

bool key_text_stream::read_hex_bytes(uint8_t* out, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (!read_hex_byte(out[i])) return false;
  return true;
}

int key_text_decimal(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    v = v * 10 + (text[i] - '0');
    // Pinning here prevents overflow however many digits follow; "-2147483649" pins to 2147483648
    // and negates to exactly INT_MIN.
    if (v > INT_MAX) v = INT_MAX + 1LL;  // stays out of every accepted range
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

size_t key_text_after_blank(std::string_view text, size_t from) {
  size_t p = text.find(' ', from);
  if (p == std::string_view::npos) return p;
  while (p < text.size() && text[p] == ' ') p++;
  return p;
}
