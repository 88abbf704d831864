// Which chunks of a download are present: a bitmap kept in pages that are
// made only when a chunk in their range arrives, so a download costs memory
// in proportion to what it received, not to the size its sender announced.
// Bit (c mod 8) of byte (c / 8) of the whole map is chunk c, as on disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>

class chunk_map {
 public:
  static constexpr uint32_t PAGE_CHUNKS = 1024;  // chunks per page (4 MiB of file)
  static constexpr uint32_t PAGE_BYTES = PAGE_CHUNKS / 8;

  // Forgets every chunk; the map now covers chunks 0 .. chunks - 1.
  void reset(uint32_t chunks);
  uint32_t size() const { return size_; }
  // Chunks present.
  uint32_t count() const { return count_; }
  bool test(uint32_t c) const;
  // Chunk c's bit as it stands within its byte (0, or 1, 2, 4 ... 128).
  uint32_t byte_bit(uint32_t c) const { return test(c) ? 1u << (c % 8) : 0u; }
  // Marks chunk c present; true when it was missing (false too for c at
  // or beyond size()).
  bool set(uint32_t c);
  // Marks chunks first .. first + n - 1 present (clipped to size()).
  void set_range(uint32_t first, uint32_t n);
  // The first missing chunk at or after from, or size() when none is.
  uint32_t next_missing(uint32_t from) const;
  // The first present chunk at or after from, or size() when none is.
  uint32_t next_present(uint32_t from) const;
  // ORs the dense bitmap bytes [data, data + len) in at byte offset at
  // (bits beyond size() are ignored).
  void merge_dense(size_t at, const uint8_t* data, size_t len);
  // Bytes the pages take (bookkeeping of the tree included, roughly).
  size_t memory_used() const;

 private:
  struct page {
    uint8_t bits[PAGE_BYTES] = {};
    uint32_t count = 0;
  };
  std::map<uint32_t, page> pages_;  // by page number
  uint32_t size_ = 0;
  uint32_t count_ = 0;
};
