// The main tick's periodic work: the ping and settings save every 30 s and
// the key broadcast every 600 s, only while links exist.
#include <gtest/gtest.h>

#include "tests/core/node_pair.h"

namespace {

struct linked_nodes : node_pair {
  linked_nodes() : node_pair("timers") {}
};

TEST(TimersTest, NothingPeriodicWithoutLinks) {
  linked_nodes t;
  t.n[0]->settings->set_string("nick", "alpha");
  for (int k = 0; k < 5; k++) {
    t.tick();
    t.clock.advance_seconds(700);
  }
  EXPECT_EQ(t.n[0]->next_ping_time, 0u);
  EXPECT_EQ(t.n[0]->next_key_broadcast_time, 0u);
  EXPECT_TRUE(t.n[0]->settings->dirty());
}

TEST(TimersTest, FirstLinkFiresBothThenEveryPeriod) {
  linked_nodes t;
  t.n[1]->settings->set_string("nick", "beta");  // dirty: saved with the first ping
  ASSERT_TRUE(t.link());
  uint32_t now = t.clock.now_seconds();
  node& b = *t.n[1];
  EXPECT_EQ(b.next_ping_time, now + 30);
  EXPECT_EQ(b.next_key_broadcast_time, now + 600);
  EXPECT_FALSE(b.settings->dirty());

  // Within the period nothing fires again; past it, only the ping does.
  t.clock.advance_seconds(30);
  t.tick();
  EXPECT_EQ(b.next_ping_time, now + 30);
  t.clock.advance_seconds(1);
  t.tick();
  EXPECT_EQ(b.next_ping_time, now + 61);
  EXPECT_EQ(b.next_key_broadcast_time, now + 600);
  t.clock.advance_seconds(570);
  t.tick();
  EXPECT_EQ(b.next_key_broadcast_time, now + 601 + 600);
}

}  // namespace
