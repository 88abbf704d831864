// Two whole nodes in one process, linked over loopback TCP and driven by
// their main ticks from one thread with a manual clock. Node 0 listens,
// node 1 dials.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/node.h"
#include "msg/dispatch.h"
#include "net/admission.h"
#include "net/listen.h"
#include "tests/net/net_test_util.h"

struct node_pair {
  explicit node_pair(const std::string& name) {
    for (int i = 0; i < 2; i++) {
      n[i] = std::make_unique<node>(clock);
      node& x = *n[i];
      x.log.close();
      x.log.threshold = 9;
      x.log.sink = [this, i](int, const std::string& l) { lines[i].push_back(l); };
      net_test::set_own_key(x, net_test::test_key(1024, i));
      net_test::seed_rng(x, uint32_t(i + 7));
      x.prof.nick = i == 0 ? "alpha" : "beta";
      x.settings = std::make_unique<C_Settings>(::testing::TempDir() + "kesta_" + name + "_" + std::to_string(i) + ".pr0");
      install_message_handlers(x);
    }
    net_test::trust_each_other(*n[0], *n[1]);
    n[0]->listener = std::make_unique<C_Listen>(*n[0], 0);
    n[0]->listen_port = n[0]->listener->bound_port();
    n[1]->prof.ac_use = 1;  // the empty access list lets the test dial loopback
  }
  ~node_pair() {
    for (int i = 0; i < 2; i++) shut_down(i);
  }
  // Shuts node i down (once) and removes the profile it saved.
  void shut_down(int i) {
    if (n[i]->shut_down) return;
    std::string path = n[i]->settings->path();
    node_shutdown(*n[i]);
    std::remove(path.c_str());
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
  bool logged(int i, const std::string& part) const {
    for (const auto& l : lines[i])
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  manual_clock clock;
  std::unique_ptr<node> n[2];
  std::vector<std::string> lines[2];
};
