// Test helpers shared by the media metadata tests: a byte builder, sources
// that trickle, fail or record their reads, and the sample file loader.
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "files/media_source.h"

namespace media_test {

using bytes = std::vector<uint8_t>;

inline void put_be16(bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put_be32(bytes& b, uint32_t v) {
  put_be16(b, v >> 16);
  put_be16(b, v & 0xFFFF);
}
inline void put_text(bytes& b, const char* s) {
  while (*s) b.push_back(uint8_t(*s++));
}
// Zero-pads b up to length n (no-op when already longer).
inline void pad_to(bytes& b, size_t n) {
  if (b.size() < n) b.resize(n, 0);
}

// Hands out at most `step` bytes per call, as a slow file might.
class trickle_source final : public media_source {
 public:
  trickle_source(const bytes& data, size_t step) : inner_(data.data(), data.size()), step_(step) {}
  long read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    return inner_.read_at(offset, buf, n < step_ ? n : step_);
  }

 private:
  memory_media_source inner_;
  size_t step_;
};

// Hands out at most `step` bytes per call and fails every read whose offset
// is at or beyond `fail_from`.
class failing_source final : public media_source {
 public:
  failing_source(const bytes& data, uint64_t fail_from, size_t step)
      : inner_(data.data(), data.size()), fail_from_(fail_from), step_(step) {}
  long read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    if (offset >= fail_from_) return -1;
    return inner_.read_at(offset, buf, n < step_ ? n : step_);
  }

 private:
  memory_media_source inner_;
  uint64_t fail_from_;
  size_t step_;
};

// Records the byte ranges asked for and the bytes handed out.
class recording_source final : public media_source {
 public:
  explicit recording_source(const bytes& data) : inner_(data.data(), data.size()) {}
  long read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    ranges.emplace_back(offset, offset + n);
    long r = inner_.read_at(offset, buf, n);
    if (r > 0) delivered += uint64_t(r);
    return r;
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [begin, end) asked for
  uint64_t delivered = 0;

 private:
  memory_media_source inner_;
};

// Loads a sample file from tests/files/data; empty when missing.
inline bytes load_sample(const std::string& name) {
  std::ifstream in(std::string(KESTA_SOURCE_DIR) + "/tests/files/data/" + name, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace media_test
