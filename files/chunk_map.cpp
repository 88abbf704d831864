/*
 * Stores present chunks as bits in pages keyed by page number, each page with its own count. Both
 * the page count and the total change together whenever bits are set, and the searches rely on
 * them to step over full pages. An absent page means that all its chunks are missing.
 */
#include "files/chunk_map.h"

#include <algorithm>
#include <cstring>

void chunk_map::reset(uint32_t chunks) {
  pages_.clear();
  size_ = chunks;
  count_ = 0;
}

bool chunk_map::test(uint32_t c) const {
  if (c >= size_) return false;
  auto it = pages_.find(c / PAGE_CHUNKS);
  if (it == pages_.end()) return false;
  const uint32_t i = c % PAGE_CHUNKS;
  // Chunk 1034 is index 10 of page 1, so byte 1, bit 2.
  return (it->second.bits[i / 8] >> (i % 8)) & 1;
}

bool chunk_map::set(uint32_t c) {
  if (c >= size_) return false;
  // Pages are small and made only for chunks that arrived, so what a map
  // holds stays in proportion to the data written.
  page& p = pages_[c / PAGE_CHUNKS];
  const uint32_t i = c % PAGE_CHUNKS;
  const uint8_t mask = uint8_t(1u << (i % 8));
  // A duplicate leaves before the counts change.
  if (p.bits[i / 8] & mask) return false;
  p.bits[i / 8] = uint8_t(p.bits[i / 8] | mask);
  p.count++;
  count_++;
  return true;
}

void chunk_map::set_range(uint32_t first, uint32_t n) {
  // Summed in 64 bits so that a range running past the 32-bit limit is clipped, not wrapped.
  const uint64_t end = std::min<uint64_t>(uint64_t(first) + n, size_);
  for (uint64_t c = first; c < end;) {
    // For first 1000 and n 1100, chunks 1000 to 1023 go singly, page 1 is filled at once, and 2048
    // to 2099 go singly.
    if (c % PAGE_CHUNKS == 0 && c + PAGE_CHUNKS <= end) {
      // A whole page at once: resuming a large file stays quick.
      page& p = pages_[uint32_t(c / PAGE_CHUNKS)];
      // Adds just the chunks that were missing, so a partly filled page is not counted twice.
      count_ += PAGE_CHUNKS - p.count;
      std::memset(p.bits, 0xFF, sizeof p.bits);
      p.count = PAGE_CHUNKS;
      c += PAGE_CHUNKS;
    } else {
      (void)set(uint32_t(c++));
    }
  }
}

uint32_t chunk_map::next_missing(uint32_t from) const {
  uint32_t c = from;
  while (c < size_) {
    auto it = pages_.find(c / PAGE_CHUNKS);
    if (it == pages_.end()) return c;
    const uint32_t page_end = (c / PAGE_CHUNKS + 1) * PAGE_CHUNKS;
    if (it->second.count == PAGE_CHUNKS) {  // a full page is passed in one step
      c = page_end;
      continue;
    }
    for (; c < page_end && c < size_; c++) {
      const uint32_t i = c % PAGE_CHUNKS;
      if (!((it->second.bits[i / 8] >> (i % 8)) & 1)) return c;
    }
  }
  return size_;
}

uint32_t chunk_map::next_present(uint32_t from) const {
  if (from >= size_) return size_;
  // Starts at the page holding from, or the next one that exists, so gaps cost nothing.
  for (auto it = pages_.lower_bound(from / PAGE_CHUNKS); it != pages_.end(); ++it) {
    const uint32_t base = it->first * PAGE_CHUNKS;
    for (uint32_t i = from > base ? from - base : 0; i < PAGE_CHUNKS && base + i < size_; i++)
      if ((it->second.bits[i / 8] >> (i % 8)) & 1) return base + i;
  }
  return size_;
}

void chunk_map::merge_dense(size_t at, const uint8_t* data, size_t len) {
  for (size_t k = 0; k < len; k++) {
    if (!data[k]) continue;
    for (uint32_t b = 0; b < 8; b++) {
      const uint64_t c = uint64_t(at + k) * 8 + b;
      // Chunk numbers only rise from here, so the rest can be dropped.
      if (c >= size_) return;
      if ((data[k] >> b) & 1) (void)set(uint32_t(c));
    }
  }
}

size_t chunk_map::memory_used() const { return pages_.size() * (sizeof(page) + 48); }
