// A loopback mesh of in-process nodes, each listening with persistent-link
// state of its own, driven as the node's main tick drives its links
// (admission, persistent links, autoconnect, the link list).
#pragma once
#include "platform/socket_wait.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "crypto/keystore.h"
#include "crypto/rsa.h"
#include "msg/msg_context.h"
#include "msg/queuelist.h"
#include "net/admission.h"
#include "net/autoconnect.h"
#include "net/connection.h"
#include "net/listen.h"
#include "net/persistent_links.h"
#include "tests/msg/msg_test_util.h"

// Nodes of a loopback mesh, each listening, with a `connectto` state of its
// own; tick() runs what the node's main tick runs for links.
class PersistentLinks : public ::testing::Test {
 protected:
  void make(int count) {
    m = std::make_unique<msgtest::mesh>(count);
    pl.assign(size_t(count), persistent_links{});
    for (int i = 0; i < count; i++) {
      msg_context& c = ctx(i);
      c.listener = std::make_unique<C_Listen>(c, 0);
      ASSERT_TRUE(c.listener->listening());
      c.hooks.admit_filter = [this, i](const connection& l) { return persistent_links_admits(ctx(i), pl[size_t(i)], l); };
    }
  }
  msg_context& ctx(int i) { return *m->node(i).ctx; }
  std::string addr(int i) { return "127.0.0.1:" + std::to_string(ctx(i).listener->bound_port()); }
  void configure(int i, const std::string& value) { persistent_links_configure(ctx(i), pl[size_t(i)], value); }
  void tick(int passes, uint32_t ms = 10) {
    for (int p = 0; p < passes; p++) {
      for (int i = 0; i < m->size(); i++) {
        // A frozen node's program stands still; its system still accepts
        // and acknowledges.
        if (frozen.count(i)) continue;
        admission_step(ctx(i));
        persistent_links_step(ctx(i), pl[size_t(i)]);
        autoconnect_step(ctx(i), pl[size_t(i)]);
        // As the node runs it: one look at the sockets, idle links passed over.
        ctx(i).links->run(1, true, &waiter);
      }
      m->clock.advance_ms(ms);
    }
  }
  // Live links of node a whose peer is node b.
  int links_to(int a, int b) {
    int n = 0;
    for (int k = 0; k < ctx(a).links->link_count(); k++) {
      const connection& c = *ctx(a).links->link(k)->conn();
      if (c.state == CONN_OPEN && std::memcmp(c.peer_key_hash, ctx(b).own_key_hash, 20) == 0) n++;
    }
    return n;
  }
  // Messages of node i's operator lines (level 4 and below) that start with prefix.
  std::vector<std::string> lines(int i, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : m->node(i).lines)
      if (l.level <= LOG_WARNING && l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
    return out;
  }
  // The delays, in seconds, of node i's "next attempt" lines.
  std::vector<double> delays(int i) {
    std::vector<double> out;
    for (const auto& l : m->node(i).lines) {
      double s = 0;
      if (std::sscanf(l.text.c_str(), "connectto %*s next attempt in %lf s", &s) == 1) out.push_back(s);
    }
    return out;
  }
  void untrust(int i, int j) {
    auto& keys = ctx(i).trusted_keys;
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [&](const auto& e) { return std::memcmp(e->key_hash, ctx(j).own_key_hash, 20) == 0; }),
               keys.end());
  }
  void trust(int i, int j) {
    auto e = std::make_unique<public_key_entry>();
    e->key = rsa_public_part(ctx(j).own_private_key);
    key_hash(e->key, e->key_hash);
    ctx(i).trusted_keys.push_back(std::move(e));
  }
  void close_links(int a) {
    for (int k = 0; k < ctx(a).links->link_count(); k++) ctx(a).links->link(k)->conn()->close(true);
  }
  bool smaller(int a, int b) { return std::memcmp(ctx(a).own_key_hash, ctx(b).own_key_hash, 20) < 0; }

  // Node i's link to node j's key, or nullptr.
  connection* link_between(int i, int j) {
    for (int k = 0; k < ctx(i).links->link_count(); k++) {
      connection* c = ctx(i).links->link(k)->conn();
      if (std::memcmp(c->peer_key_hash, ctx(j).own_key_hash, 20) == 0) return c;
    }
    return nullptr;
  }
  // Runs the unfrozen nodes until node i's link to j has been silent for
  // silent_ms (ticks of 1 ms at the end, so the figure is exact).
  void run_until_silent(int i, int j, uint32_t silent_ms) {
    connection* c = link_between(i, j);
    ASSERT_NE(c, nullptr);
    ASSERT_LT(c->silent_ms(), silent_ms);
    m->clock.advance_ms(silent_ms - c->silent_ms() - 1);
    tick(1, 1);
  }

  std::unique_ptr<msgtest::mesh> m;
  std::vector<persistent_links> pl;
  poll_socket_waiter waiter;
  std::set<int> frozen;
};
