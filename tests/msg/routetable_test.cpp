#include "msg/routetable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "common/bytes.h"

namespace {

using guid_t = std::array<uint8_t, 16>;

guid_t initial_entry(uint32_t i) {
  guid_t g{};
  put_be32(g.data(), i);
  return g;
}

guid_t random_guid16(std::mt19937& rng) {
  guid_t g;
  for (auto& b : g) b = uint8_t(rng());
  return g;
}

std::vector<guid_t> sorted_content(const routetable& t) {
  std::vector<guid_t> v(size_t(t.size()));
  for (int i = 0; i < t.size(); i++) t.sorted_at(i, v[size_t(i)].data());
  return v;
}

TEST(Routetable, StartsFullOfTheIndexValues) {
  routetable t(8192);
  for (uint32_t i = 0; i < 8192; i += 97) {
    guid_t g = initial_entry(i);
    EXPECT_TRUE(t.contains(g.data())) << i;
    EXPECT_EQ(t.find(g.data()), int(i));
  }
  EXPECT_FALSE(t.contains(initial_entry(8192).data()));
  guid_t all_ones;
  all_ones.fill(0xFF);
  EXPECT_EQ(t.find(all_ones.data()), 8192);  // every entry is less
  guid_t between = initial_entry(5);
  between[15] = 1;  // just above entry 5
  EXPECT_EQ(t.find(between.data()), 6);
  EXPECT_FALSE(t.contains(between.data()));
}

// Bytes compare unsigned, first byte most significant.
TEST(Routetable, OrderIsPlainByteOrder) {
  routetable t(4);
  guid_t hi{}, lo{};
  hi[8] = 0x80;  // only the second half set: must sort above any 0..3 entry
  lo[3] = 0x02;
  lo[4] = 0xFF;
  t.insert(hi.data());
  t.insert(lo.data());
  auto v = sorted_content(t);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_TRUE(t.contains(hi.data()));
  EXPECT_TRUE(t.contains(lo.data()));
}

TEST(Routetable, ForgetsAGuidAfterSizeInsertions) {
  routetable t(8192);
  std::mt19937 rng(7);
  guid_t g = random_guid16(rng);
  t.insert(g.data());
  for (int i = 0; i < 8191; i++) {
    guid_t o = random_guid16(rng);
    t.insert(o.data());
  }
  EXPECT_TRUE(t.contains(g.data()));
  guid_t o = random_guid16(rng);
  t.insert(o.data());
  EXPECT_FALSE(t.contains(g.data()));
}

// The highest time-to-live rises only, and belongs to its GUID: the GUID
// that takes over the slot starts from its own value.
TEST(Routetable, KeepsTheHighestTtlBesideEachGuid) {
  routetable t(4);
  std::mt19937 rng(3);
  guid_t g = random_guid16(rng);
  t.insert(g.data(), 3);
  EXPECT_EQ(t.ttl_of(g.data()), 3);
  const struct {
    uint8_t ttl;
    bool raised;
    int kept;
  } steps[] = {{3, false, 3}, {2, false, 3}, {0, false, 3}, {4, true, 4}, {4, false, 4}, {96, true, 96}};
  for (const auto& s : steps) {
    EXPECT_EQ(t.raise_ttl(g.data(), s.ttl), s.raised) << int(s.ttl);
    EXPECT_EQ(t.ttl_of(g.data()), s.kept) << int(s.ttl);
  }
  guid_t absent = random_guid16(rng);
  EXPECT_EQ(t.ttl_of(absent.data()), -1);
  EXPECT_FALSE(t.raise_ttl(absent.data(), 5));
  EXPECT_FALSE(t.contains(absent.data()));
  // Three more fill the ring; the fourth takes g's slot.
  guid_t later[4];
  for (int i = 0; i < 4; i++) {
    later[i] = random_guid16(rng);
    t.insert(later[i].data(), uint8_t(i));
  }
  EXPECT_EQ(t.ttl_of(g.data()), -1);
  for (int i = 0; i < 4; i++) EXPECT_EQ(t.ttl_of(later[i].data()), i) << i;
}

// Against a model (a ring in insertion order and a sorted multiset), over
// the three moves of an insertion (new place below, above or at the
// oldest's), GUIDs equal to initial entries and repeated GUIDs.
TEST(Routetable, MatchesModel) {
  // Sizes around the 64-position blocks of the layout: one block, a block
  // and one more position, a short last block, many blocks.
  for (int size : {1, 2, 16, 64, 65, 130, 200, 8192}) {
    SCOPED_TRACE(size);
    routetable t(size);
    std::deque<guid_t> ring;
    for (int i = 0; i < size; i++) ring.push_back(initial_entry(uint32_t(i)));
    std::mt19937 rng{uint32_t(size)};
    std::vector<guid_t> recent;
    const int rounds = size == 8192 ? 20000 : 3000;
    for (int r = 0; r < rounds; r++) {
      guid_t g;
      switch (rng() % 5) {
        case 0: g = initial_entry(rng() % uint32_t(size + 2)); break;  // collides or sits low
        case 1: g = recent.empty() ? random_guid16(rng) : recent[rng() % recent.size()]; break;
        case 2:  // the same first bytes, told apart only further on
          g = random_guid16(rng);
          g[0] = 0xAB;
          g[1] = 0xCD;
          if (rng() % 2) g[2] = 0x00;
          break;
        default: g = random_guid16(rng); break;
      }
      recent.push_back(g);
      if (recent.size() > 8) recent.erase(recent.begin());
      t.insert(g.data());
      ring.pop_front();
      ring.push_back(g);
      if (size <= 256 || r % 2500 == 0) {
        std::vector<guid_t> want(ring.begin(), ring.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(sorted_content(t), want) << "after insertion " << r;
      }
      guid_t probe = random_guid16(rng);
      bool in_ring = std::find(ring.begin(), ring.end(), probe) != ring.end();
      ASSERT_EQ(t.contains(probe.data()), in_ring);
      ASSERT_TRUE(t.contains(g.data()));
    }
  }
}

}  // namespace
