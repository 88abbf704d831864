// Explicit byte codecs: little-endian for the node's own formats and
// payloads, big-endian for RSA numbers and media headers. Never cast bytes
// to a struct.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get_le64(const uint8_t* p) { return uint64_t(get_le32(p)) | (uint64_t(get_le32(p + 4)) << 32); }
inline void put_le16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void put_le64(uint8_t* p, uint64_t v) { put_le32(p, uint32_t(v)); put_le32(p + 4, uint32_t(v >> 32)); }

inline uint16_t get_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void put_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// True when all n bytes at p are zero (an unset digest, id or key part).
inline bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Bounds-checked sequential reader over a byte span. Every get reports
// failure instead of reading past the end; `ok()` stays false afterwards.
class byte_reader {
 public:
  byte_reader(const uint8_t* data, size_t len) : p_(data), end_(data + len) {}
  size_t remaining() const { return size_t(end_ - p_); }
  bool ok() const { return ok_; }
  const uint8_t* pos() const { return p_; }
  bool skip(size_t n) { if (!need(n)) return false; p_ += n; return true; }
  bool u8(uint8_t& v) { if (!need(1)) return false; v = *p_++; return true; }
  bool le16(uint16_t& v) { if (!need(2)) return false; v = get_le16(p_); p_ += 2; return true; }
  bool le32(uint32_t& v) { if (!need(4)) return false; v = get_le32(p_); p_ += 4; return true; }
  bool bytes(void* out, size_t n) { if (!need(n)) return false; std::memcpy(out, p_, n); p_ += n; return true; }
 private:
  bool need(size_t n) { if (!ok_ || remaining() < n) { ok_ = false; return false; } return true; }
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

// Sequential writer into a caller's buffer of known capacity; overflow sets
// !ok() and writes nothing further.
class byte_writer {
 public:
  byte_writer(uint8_t* data, size_t cap) : p_(data), start_(data), end_(data + cap) {}
  size_t size() const { return size_t(p_ - start_); }
  bool ok() const { return ok_; }
  void u8(uint8_t v) { if (need(1)) *p_++ = v; }
  void le16(uint16_t v) { if (need(2)) { put_le16(p_, v); p_ += 2; } }
  void le32(uint32_t v) { if (need(4)) { put_le32(p_, v); p_ += 4; } }
  void bytes(const void* src, size_t n) { if (need(n)) { if (n) std::memcpy(p_, src, n); p_ += n; } }
  void zeros(size_t n) { if (need(n)) { std::memset(p_, 0, n); p_ += n; } }
 private:
  bool need(size_t n) { if (!ok_ || size_t(end_ - p_) < n) { ok_ = false; return false; } return true; }
  uint8_t* p_;
  uint8_t* start_;
  uint8_t* end_;
  bool ok_ = true;
};
