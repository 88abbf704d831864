// The main tick's periodic work: the ping and settings save every 30 s and
// the key broadcast every 600 s, only while links exist.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/node.h"
#include "msg/dispatch.h"
#include "net/admission.h"
#include "net/listen.h"
#include "tests/net/net_test_util.h"

namespace {

struct linked_nodes {
  linked_nodes() {
    for (int i = 0; i < 2; i++) {
      n[i] = std::make_unique<node>(clock);
      node& x = *n[i];
      x.log.close();
      x.log.threshold = 9;
      x.log.sink = [this, i](int, const std::string& l) { lines[i].push_back(l); };
      net_test::set_own_key(x, net_test::test_key(1024, i));
      net_test::seed_rng(x, uint32_t(i + 7));
      x.prof.nick = i == 0 ? "alpha" : "beta";
      x.settings = std::make_unique<C_Settings>(::testing::TempDir() + "kesta_timers_" + std::to_string(i) + ".pr0");
      install_message_handlers(x);
    }
    net_test::trust_each_other(*n[0], *n[1]);
    n[0]->listener = std::make_unique<C_Listen>(*n[0], 0);
    n[0]->listen_port = n[0]->listener->bound_port();
    n[1]->prof.ac_use = 1;  // the empty access list lets the test dial loopback
  }
  ~linked_nodes() {
    for (auto& x : n) {
      std::string path = x->settings->path();
      node_shutdown(*x);
      std::remove(path.c_str());
    }
  }
  void tick(int times = 1) {
    for (int k = 0; k < times; k++)
      for (auto& x : n) main_tick(*x);
  }
  bool link() {
    direct_connect(*n[1], net_test::loopback_address(), n[0]->listen_port);
    for (int k = 0; k < 2000; k++) {
      tick();
      if (n[0]->links->link_count() == 1 && n[1]->links->link_count() == 1) return true;
    }
    return false;
  }
  manual_clock clock;
  std::unique_ptr<node> n[2];
  std::vector<std::string> lines[2];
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
