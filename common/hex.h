// Hex text helpers: upper-case digits out, strict upper-case digits in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Two upper-case hex digits per byte and a terminating zero (out holds 2*len+1).
void hex_encode(const uint8_t* data, size_t len, char* out);
std::string hex_string(const uint8_t* data, size_t len);

// Like hex_encode, but before each byte starts a new line ("\n", or "\r\n"
// when crlf) once line_count has reached limit (0 counts as 1). line_count
// lives with the caller so that several calls share one running line.
void hex_encode_lines(const uint8_t* data, size_t len, std::string& out, int limit, int& line_count,
                      bool crlf = false);

// Decodes exactly 32 digits 0-9/A-F into 16 bytes; 0 on success, 1 on any
// other character (lower-case letters included).
[[nodiscard]] int hex_decode_id(const char* text, uint8_t out[16]);

// Value of one upper-case hex digit, or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
