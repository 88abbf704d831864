// Reading of the key files' text: lines with the bounded-line semantics the
// files were always read with, and the separator-tolerant hex byte stream
// that follows each header line. Shared by the private and public key files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A read cursor over a whole file held in memory.
class key_text_stream {
 public:
  explicit key_text_stream(std::string_view data) : data_(data) {}

  // Next piece of a line: at most max_len characters, ending after a line
  // feed when one comes first. A longer line is continued by the next call,
  // as a bounded line read does. The piece is cut at an embedded zero byte,
  // so it reads like the C text it used to be. False at the end.
  bool next_line(std::string_view& line, size_t max_len = 1023);

  // Reads one byte of the hex stream: separator characters (line feed,
  // carriage return, tab, blank, '-', '_', '<', '>', ':', '|') are skipped
  // first, then exactly two adjacent upper-case hex digits must follow.
  // False on anything else, end of data included.
  bool read_hex_byte(uint8_t& out);

  // Reads len hex bytes; false when any of them fails.
  bool read_hex_bytes(uint8_t* out, size_t len);

  // Offset of the cursor in the data, and a move back to one of them.
  size_t position() const { return pos_; }
  void seek(size_t pos) { pos_ = pos < data_.size() ? pos : data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Decimal value at the start of text, read like atoi: an optional sign and
// digits; no digits give 0. Values beyond the int range are clamped.
int key_text_decimal(std::string_view text);

// Position just past the next blank at or after from, and past any blanks
// that follow it; npos when the text holds no further blank.
size_t key_text_after_blank(std::string_view text, size_t from);
