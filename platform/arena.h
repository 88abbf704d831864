// A bump arena: the private heap of one owner (a share database). Memory
// comes from 64 KiB chunks (bigger requests get a block of their own) and is
// released all at once by reset() or the destructor; single allocations are
// never freed. Not thread-safe. Pointers stay valid until reset/destruction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

class arena {
 public:
  static constexpr size_t CHUNK_SIZE = 64 * 1024;
  arena() = default;
  ~arena() { reset(); }
  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;

  // size bytes aligned to align (a power of two, at most 16); nullptr only
  // when the system is out of memory. size 0 gives a valid unique pointer.
  void* alloc(size_t size, size_t align = alignof(std::max_align_t));
  // A zero-terminated copy of s.
  char* dup(std::string_view s);
  // Space for n uninitialised T (trivially copyable types only).
  template <class T>
  T* alloc_array(size_t n) {
    static_assert(std::is_trivially_copyable_v<T>, "arena holds trivially copyable types only");
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(alloc(n * sizeof(T), alignof(T)));
  }
  // Grows an array: new space for new_n elements with the first old_n copied
  // from old (which may be nullptr when old_n is 0). The old space is
  // abandoned until reset.
  template <class T>
  T* grow_array(T* old, size_t old_n, size_t new_n) {
    T* p = alloc_array<T>(new_n);
    if (p && old_n) std::memcpy(p, old, (old_n < new_n ? old_n : new_n) * sizeof(T));
    return p;
  }
  // Frees every block; the arena is empty and reusable.
  void reset();
  // Bytes obtained from the system (for statistics).
  size_t bytes_reserved() const { return reserved_; }

 private:
  struct block {
    block* next;
    size_t size;  // usable bytes after the header
  };
  block* head_ = nullptr;  // newest chunk first; its free space is [cur_, end_)
  block* big_ = nullptr;   // blocks of single large requests
  uint8_t* cur_ = nullptr;
  uint8_t* end_ = nullptr;
  size_t reserved_ = 0;
};
