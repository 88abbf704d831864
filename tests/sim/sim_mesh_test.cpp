// A small simulated mesh, judged by the namespace bench's own bounds: 200
// nodes of degree 4, whole in seconds, searches with both duplicate rules,
// a minute of quiet pings, a node stopped and started again, and a small
// mesh grown from one seed with autoconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/key_cache.h"
#include "sim/sim_world.h"

namespace {

constexpr int kNodes = 200;

class SimMesh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::vector<rsa_private_key>();
    // Made once per build directory, as bench/simulate keeps its keys.
    const std::string path = std::string(KESTA_BINARY_DIR) + "/sim-test-keys-768.bin";
    ASSERT_TRUE(load_or_make_keys(path, 768, kNodes + 1, 2, *keys_));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("kesta_sim_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    cfg_.work_dir = dir_.string();
    cfg_.seed = 11;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::vector<rsa_private_key>* keys_;
  std::filesystem::path dir_;
  sim_config cfg_;
};
std::vector<rsa_private_key>* SimMesh::keys_ = nullptr;

TEST_F(SimMesh, SearchesReachAsOnTheNamespaceBench) {
  const sim_graph g = random_graph(kNodes, 4, 11);
  sim_world w(cfg_, g, *keys_);
  ASSERT_GE(w.run_until_whole(60.0), 0.0) << w.links_missing() << " links missing";
  const uint64_t startup_no_route = w.no_route_drops();
  const std::vector<int> origins = {0, 37, 101, 150, 199};
  int64_t missing[2] = {0, 0}, not_reached[2] = {0, 0}, wanted = 0;
  for (int rule = 0; rule < 2; rule++) {
    w.set_rule(rule);
    for (int o : origins) {
      const sim_search r = w.search(o, 4.0);
      ASSERT_FALSE(r.want.empty());
      if (rule == 0) wanted += int64_t(r.want.size());
      missing[rule] += r.missing;
      not_reached[rule] += r.not_reached;
      EXPECT_EQ(r.queue_full, 0u) << "search at h" << o;
      EXPECT_EQ(r.beyond, 0) << "search at h" << o << " answered from beyond its reach";
      // The bench's bound on the copies a search costs.
      EXPECT_LE(double(r.copies) / double(r.directed), 1.1) << "search at h" << o << ", rule " << rule;
      EXPECT_GT(double(r.copies) / double(r.directed), 0.5) << "search at h" << o << ", rule " << rule;
      double last = 0.0;
      for (const auto& [node, t] : r.answers) last = std::max(last, t);
      // 20 ms links, 5 hops there and back, a tick on each: the bench's
      // bound on the last answer.
      EXPECT_LE(last, 1.0) << "search at h" << o;
    }
  }
  EXPECT_EQ(not_reached[1], 0) << "relayhigherttl=1 missed nodes within reach";
  EXPECT_EQ(missing[1], 0) << "relayhigherttl=1 missed answers within reach";
  // The described rule misses a few in a mesh this size, never many; what
  // reaches a node is answered.
  EXPECT_LE(double(not_reached[0]), 0.1 * double(wanted));
  EXPECT_EQ(missing[0], not_reached[0]);
  w.mark_rates();
  w.run_for(60.0);
  // Every node pings every 30 s; a node takes each ping of those within
  // reach once, and its copies from other links as duplicates.
  const double first = w.max_first_rate();
  EXPECT_GT(first, 0.5 * kNodes / 30.0);
  EXPECT_LT(first, 1.1 * kNodes / 30.0);
  EXPECT_LE(w.max_class_rate(1), 4.0 * 1.1 * kNodes / 30.0) << "more copies than links";
  EXPECT_EQ(w.no_route_drops(), startup_no_route) << "a reply lost its route";
}

TEST_F(SimMesh, StoppedNodeIsDroppedAndLinksAgainWhenItStarts) {
  const sim_graph g = random_graph(60, 4, 12);
  sim_world w(cfg_, g, *keys_);
  ASSERT_GE(w.run_until_whole(60.0), 0.0);
  const int v = 17;
  w.stop_node(v);
  w.run_for(5.0);
  // Its neighbours saw the reset: no link to it is left.
  EXPECT_EQ(w.links_missing(), 0) << "links to a stopped node are not counted as missing";
  for (int j : g[size_t(v)]) {
    const sim_search r = w.search(j, 3.0);
    EXPECT_EQ(r.answers.count(v), 0u);
  }
  w.start_node(v);
  // The neighbours' backoff after one failure, and the handshake.
  const double back = w.run_until_whole(120.0);
  EXPECT_GE(back, 0.0);
  const sim_search r = w.search(v, 3.0);
  EXPECT_EQ(r.missing, 0);
}

TEST_F(SimMesh, MeshGrownFromOneSeedHoldsItsLinksAndIsSearchedWhole) {
  constexpr int n = 30;
  cfg_.autoconnect = 4;
  sim_world w(cfg_, seed_star(n), *keys_);
  // Each node learns the others from the pings the seed relays.
  ASSERT_GE(w.run_until_links(4, 120.0), 0.0) << w.links_missing() << " links missing";
  w.run_for(10.0);
  w.adopt_links();
  const sim_graph& g = w.graph();
  for (int i = 0; i < n; i++) EXPECT_GE(g[size_t(i)].size(), 4u) << "h" << i;
  // Every node keeps its link to the seed.
  EXPECT_EQ(g[0].size(), size_t(n - 1));
  EXPECT_GT(edge_count(g), size_t(n - 1)) << "nothing but the seed's links";
  w.set_rule(1);
  for (int o : {0, 7, 29}) {
    const sim_search r = w.search(o, 3.0);
    EXPECT_EQ(r.want.size(), size_t(n)) << "search at h" << o;
    EXPECT_EQ(r.not_reached, 0) << "search at h" << o;
    EXPECT_EQ(r.missing, 0) << "search at h" << o;
    EXPECT_EQ(r.beyond, 0) << "search at h" << o;
  }
}

}  // namespace
