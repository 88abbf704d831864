// The growable tables of a share database. Entries live in blocks of STEP
// entries taken from the database's arena, so growing never copies or
// abandons old storage (a bump arena cannot free it) and an entry's address
// stays fixed until the table is cleared. Index i is block i / STEP, slot
// i % STEP; STEP is a power of two, so that is a shift and a mask.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/arena.h"

template <class T, int32_t STEP>
class sharedb_table {
  static_assert(STEP > 0 && (STEP & (STEP - 1)) == 0, "block size must be a power of two");

 public:
  int32_t count() const { return count_; }
  // Entries the blocks taken so far can hold; grows by STEP at a time.
  int32_t capacity() const { return int32_t(blocks_.size()) * STEP; }

  // REQUIRES: 0 <= i < count().
  const T& operator[](int32_t i) const { return blocks_[size_t(i) / STEP][size_t(i) % STEP]; }
  T& operator[](int32_t i) { return blocks_[size_t(i) / STEP][size_t(i) % STEP]; }

  // A new, uninitialised entry at index count() (count grows by one), or
  // nullptr when the arena is out of memory or the table is full.
  T* append(arena& heap) {
    if (count_ == INT32_MAX) return nullptr;
    if (count_ == capacity()) {
      T* block = heap.alloc_array<T>(size_t(STEP));
      if (!block) return nullptr;
      blocks_.push_back(block);
    }
    T* slot = &(*this)[count_];
    count_++;
    return slot;
  }

  // Forgets every entry and block; the blocks themselves go with the arena.
  void clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    count_ = 0;
  }

 private:
  std::vector<T*> blocks_;
  int32_t count_ = 0;
};
