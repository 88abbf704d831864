// The record behind the once-per-key-per-hour report of refused keys: it
// never grows, and a full table of fresh reports holds back new ones until
// the oldest has aged out.
#include "net/refused_keys.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct key_id {
  uint8_t hash[20];
  explicit key_id(uint32_t n) {
    std::memset(hash, 0x5A, sizeof hash);
    std::memcpy(hash, &n, sizeof n);
  }
};

TEST(RefusedKeysTest, AFullTableOfFreshReportsHoldsBackNewKeysUntilTheOldestAgesOut) {
  refused_keys r;
  const uint32_t t0 = 1700000000;
  for (uint32_t i = 0; i < REFUSED_KEYS_KEPT; ++i) EXPECT_TRUE(r.should_report(key_id(i).hash, t0 + i)) << i;
  const key_id stranger(1000);
  EXPECT_FALSE(r.should_report(stranger.hash, t0 + REFUSED_KEYS_KEPT));
  // Key 0's report ages out first; its entry goes to the stranger.
  EXPECT_TRUE(r.should_report(stranger.hash, t0 + REFUSED_KEY_REPORT_INTERVAL_S));
  EXPECT_FALSE(r.should_report(stranger.hash, t0 + REFUSED_KEY_REPORT_INTERVAL_S + 1));
  EXPECT_FALSE(r.should_report(key_id(1).hash, t0 + REFUSED_KEY_REPORT_INTERVAL_S));
  // Key 0 lost its entry: nothing is free until key 1's report ages out.
  EXPECT_FALSE(r.should_report(key_id(0).hash, t0 + REFUSED_KEY_REPORT_INTERVAL_S));
  EXPECT_TRUE(r.should_report(key_id(0).hash, t0 + REFUSED_KEY_REPORT_INTERVAL_S + 1));
}

}  // namespace
