/*
 * Serves requests by moving a cursor through the newest chunk, or from separately linked blocks
 * when a large one does not fit there, until reset walks both lists and frees everything.
 */
#include "platform/arena.h"

#include <cstdlib>

namespace {
constexpr size_t HEADER = 32;  // keeps the payload 16-aligned after the block header
}

void* arena::alloc(size_t size, size_t align) {
  if (align == 0 || (align & (align - 1)) != 0 || align > 16) return nullptr;
  if (size == 0) size = 1;
  uintptr_t cur = reinterpret_cast<uintptr_t>(cur_);
  // Rounds up to a multiple of align: with align 8, an address ending in 0x05 becomes 0x08, and
  // 0x08 stays.
  uintptr_t aligned = (cur + (align - 1)) & ~uintptr_t(align - 1);
  if (cur_ && aligned <= reinterpret_cast<uintptr_t>(end_) &&
      size <= size_t(reinterpret_cast<uintptr_t>(end_) - aligned)) {
    cur_ = reinterpret_cast<uint8_t*>(aligned + size);
    return reinterpret_cast<void*>(aligned);
  }
  // Requests above a quarter chunk get a block of their own, so they do not
  // waste the rest of the current chunk.
  if (size > CHUNK_SIZE / 4) {
    if (size > SIZE_MAX - HEADER) return nullptr;
    void* raw = std::malloc(HEADER + size);
    if (!raw) return nullptr;
    block* b = static_cast<block*>(raw);
    b->next = big_;
    b->size = size;
    // cur_ and end_ stay untouched, so later small requests go on filling the current chunk.
    big_ = b;
    reserved_ += HEADER + size;
    return static_cast<uint8_t*>(raw) + HEADER;
  }
  void* raw = std::malloc(HEADER + CHUNK_SIZE);
  if (!raw) return nullptr;
  block* b = static_cast<block*>(raw);
  // The old chunk's unused tail is never handed out again; the link remains so reset can free it.
  b->next = head_;
  b->size = CHUNK_SIZE;
  head_ = b;
  reserved_ += HEADER + CHUNK_SIZE;
  uint8_t* start = static_cast<uint8_t*>(raw) + HEADER;
  cur_ = start + size;
  end_ = start + CHUNK_SIZE;
  return start;
}

char* arena::dup(std::string_view s) {
  char* p = static_cast<char*>(alloc(s.size() + 1, 1));
  if (!p) return nullptr;
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}

void arena::reset() {
  for (block* lists : {head_, big_}) {
    while (lists) {
      // next lives inside the block, so it is read before the free.
      block* n = lists->next;
      std::free(lists);
      lists = n;
    }
  }
  head_ = big_ = nullptr;
  cur_ = end_ = nullptr;
  reserved_ = 0;
}
