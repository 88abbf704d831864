/*
 * Converts bytes to hex text and back, high nibble first; the wrapping encoder also carries its
 * position in the line from one call to the next.
 */
#include "common/hex.h"

namespace {
const char kDigits[] = "0123456789ABCDEF";
}

void hex_encode(const uint8_t* data, size_t len, char* out) {
  for (size_t i = 0; i < len; i++) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  out[2 * len] = 0;
}

std::string hex_string(const uint8_t* data, size_t len) {
  std::string s(2 * len, '0');
  for (size_t i = 0; i < len; i++) {
    s[2 * i] = kDigits[data[i] >> 4];
    s[2 * i + 1] = kDigits[data[i] & 15];
  }
  return s;
}

void hex_encode_lines(const uint8_t* data, size_t len, std::string& out, int limit, int& line_count,
                      bool crlf) {
  // With a limit of 0 the test below would break the line even before the first byte.
  if (limit <= 0) limit = 1;
  for (size_t i = 0; i < len; i++) {
    if (line_count >= limit) {
      if (crlf) out += '\r';
      out += '\n';
      line_count = 0;
    }
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
    line_count++;
  }
}

int hex_decode_id(const char* text, uint8_t out[16]) {
  uint8_t tmp[16];
  for (int i = 0; i < 16; i++) {
    // The high digit is checked before the low one is read, so a short string stops at its
    // terminator; out changes only after all 32 digits pass.
    int hi = hex_digit_value(text[2 * i]);
    if (hi < 0) return 1;
    int lo = hex_digit_value(text[2 * i + 1]);
    if (lo < 0) return 1;
    tmp[i] = uint8_t(hi << 4 | lo);
  }
  for (int i = 0; i < 16; i++) out[i] = tmp[i];
  return 0;
}
