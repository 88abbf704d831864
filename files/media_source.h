// A minimal positioned reader for the media metadata readers, so they can be
// fed an open platform file in the scan or a byte array in tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// The metadata readers never take more than this from one position, so a
// damaged or huge file cannot make them walk further.
inline constexpr size_t MEDIA_READ_LIMIT = 32768;

class media_source {
 public:
  virtual ~media_source() = default;
  // Reads up to n bytes at absolute offset; returns bytes read (0 at end), -1 on error.
  virtual long read_at(uint64_t offset, uint8_t* buf, size_t n) = 0;
};

// Serves reads from a caller's byte span, which must outlive the source.
class memory_media_source final : public media_source {
 public:
  memory_media_source(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  long read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    if (offset >= len_) return 0;
    size_t avail = len_ - size_t(offset);
    if (n > avail) n = avail;
    if (n) std::memcpy(buf, data_ + offset, n);
    return long(n);
  }

 private:
  const uint8_t* data_;
  size_t len_;
};

// Fills buf with up to n bytes from offset, going on after short reads until
// the end of the source. Returns the byte count; a read error anywhere
// counts as nothing read at all (0), so a reader never acts on a torn buffer.
inline size_t media_read_full(media_source& f, uint64_t offset, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    long r = f.read_at(offset + got, buf + got, n - got);
    if (r < 0) return 0;
    if (r == 0) break;
    // A source that claims more than asked is broken; trust only what fits.
    if (size_t(r) > n - got) return 0;
    got += size_t(r);
  }
  return got;
}
