/*
 * Checks the arena from outside: blocks are carved from chunks, stay intact while later ones are
 * allocated, and are given back together by reset. Each test builds its own arena, so no chunk
 * state carries over. Results are judged by address arithmetic and by patterns read back later.
 */
#include "platform/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(Arena, AllocationsAreAlignedAndDisjoint) {
  arena a;
  struct span {
    uint8_t* p;
    size_t n;
  };
  std::vector<span> spans;
  // Odd sizes across several chunks, one large request in between.
  for (int i = 0; i < 3000; i++) {
    // 37 and 200 share no factor, so the sizes cycle through all of 1 to 200: 1, 38, 75 and so on.
    size_t n = size_t(1 + (i * 37) % 200);
    if (i == 1500) n = 3 * arena::CHUNK_SIZE;
    size_t align = size_t(1) << (i % 5);  // 1..16
    auto* p = static_cast<uint8_t*>(a.alloc(n, align));
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(p) % align);
    std::memset(p, i & 0xFF, n);
    spans.push_back({p, n});
  }
  // Every block still holds its own pattern: nothing overlapped.
  for (size_t i = 0; i < spans.size(); i++)
    for (size_t j = 0; j < spans[i].n; j++) ASSERT_EQ(uint8_t(i & 0xFF), spans[i].p[j]) << i;
  // The 2999 small blocks add up to 301399 bytes, just above the 300000 counted for them here.
  EXPECT_GE(a.bytes_reserved(), 3 * arena::CHUNK_SIZE + 3000 * 100);
  a.reset();
  EXPECT_EQ(0u, a.bytes_reserved());
  EXPECT_NE(nullptr, a.alloc(10));  // usable again after reset
}

TEST(Arena, LargeRequestDoesNotWasteCurrentChunk) {
  arena a;
  auto* small1 = static_cast<uint8_t*>(a.alloc(16, 1));
  ASSERT_NE(nullptr, a.alloc(arena::CHUNK_SIZE * 2));
  auto* small2 = static_cast<uint8_t*>(a.alloc(16, 1));
  EXPECT_EQ(small1 + 16, small2);  // still bumping in the first chunk
}

TEST(Arena, DupAndGrowArray) {
  arena a;
  char* s = a.dup("music/track.mp3");
  EXPECT_STREQ("music/track.mp3", s);
  EXPECT_STREQ("", a.dup(""));
  uint32_t* t = a.grow_array<uint32_t>(nullptr, 0, 32);
  ASSERT_NE(nullptr, t);
  for (uint32_t i = 0; i < 32; i++) t[i] = i * 3;
  uint32_t* g = a.grow_array(t, 32, 64);
  ASSERT_NE(nullptr, g);
  for (uint32_t i = 0; i < 32; i++) EXPECT_EQ(i * 3, g[i]);
  uint32_t* shrunk = a.grow_array(g, 64, 8);
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(i * 3, shrunk[i]);
}

TEST(Arena, RefusesImpossibleRequests) {
  arena a;
  EXPECT_EQ(nullptr, a.alloc(8, 3));
  // 32 is a power of two yet is still refused; the first test goes up to 16.
  EXPECT_EQ(nullptr, a.alloc(8, 32));
  EXPECT_EQ(nullptr, a.alloc(SIZE_MAX - 8));
  // The byte count, eight times SIZE_MAX / 4, overflows size_t and must be refused, not wrapped.
  EXPECT_EQ(nullptr, a.alloc_array<uint64_t>(SIZE_MAX / 4));
  void* z1 = a.alloc(0);
  void* z2 = a.alloc(0);
  EXPECT_NE(nullptr, z1);
  EXPECT_NE(z1, z2);
}

}  // namespace
