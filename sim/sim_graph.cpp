/*
 * Builds, reads, writes and measures undirected graphs held as neighbour lists. An edge is stored
 * at both of its ends, so a change to one list must be matched in the other. Building and parsing
 * append edges in any order and sort the lists at the end; distances come from a breadth-first
 * walk.
 */
#include "sim/sim_graph.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <sstream>

namespace {

// Refuses a loop or a repeat. Looking in a's list is enough because an edge is written to both
// lists together.
bool add_edge(sim_graph& g, int a, int b) {
  if (a == b || std::find(g[size_t(a)].begin(), g[size_t(a)].end(), b) != g[size_t(a)].end()) return false;
  g[size_t(a)].push_back(b);
  g[size_t(b)].push_back(a);
  return true;
}

}  // namespace

sim_graph random_graph(int n, int degree, uint64_t seed) {
  sim_graph g(size_t(n > 0 ? n : 0));
  if (n < 2) return g;
  std::mt19937_64 rng(seed);
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  // The ring keeps the graph connected, so it stands even when degree is below 2. For n = 2 the
  // second step meets the same pair again and add_edge refuses it.
  for (int k = 0; k < n; k++) add_edge(g, order[size_t(k)], order[size_t((k + 1) % n)]);
  // Stubs of the nodes short of the degree, paired at random; a pair that
  // would loop or repeat is drawn again a bounded number of times.
  for (int round = 0; round < 50; round++) {
    std::vector<int> stubs;
    for (int i = 0; i < n; i++)
      for (size_t k = g[size_t(i)].size(); k < size_t(degree); k++) stubs.push_back(i);
    if (stubs.size() < 2) break;
    std::shuffle(stubs.begin(), stubs.end(), rng);
    bool added = false;
    for (size_t k = 0; k + 1 < stubs.size(); k += 2) {
      const int a = stubs[k], b = stubs[k + 1];
      if (g[size_t(a)].size() < size_t(degree) && g[size_t(b)].size() < size_t(degree) && add_edge(g, a, b))
        added = true;
    }
    // Rounds 0 to 5 may add nothing and still be followed by another shuffle; from round 6 on, an
    // empty round ends the work.
    if (!added && round > 5) break;
  }
  for (auto& v : g) std::sort(v.begin(), v.end());
  return g;
}

bool parse_graph(const std::string& text, sim_graph& out) {
  std::istringstream in(text);
  long n = 0;
  if (!(in >> n) || n < 1 || n > 1000000) return false;
  out.assign(size_t(n), {});
  long a, b;
  while (in >> a >> b) {
    if (a < 0 || b < 0 || a >= n || b >= n) return false;
    add_edge(out, int(a), int(b));
  }
  // Text that is not a number also stops the loop, short of the end, and fails the parse with out
  // already overwritten.
  if (!in.eof()) return false;
  for (auto& v : out) std::sort(v.begin(), v.end());
  return true;
}

std::string format_graph(const sim_graph& g) {
  std::string s = std::to_string(g.size()) + "\n";
  for (size_t a = 0; a < g.size(); a++)
    for (int b : g[a])
      if (size_t(b) > a) s += std::to_string(a) + " " + std::to_string(b) + "\n";
  return s;
}

std::vector<int> hop_distances(const sim_graph& g, int src, const std::vector<char>& allowed) {
  std::vector<int> d(g.size(), -1);
  if (src < 0 || size_t(src) >= g.size()) return d;
  std::vector<int> frontier{src};
  d[size_t(src)] = 0;
  // frontier is the queue itself: k walks it while newly found nodes are appended. src gets 0
  // without being looked up in allowed.
  for (size_t k = 0; k < frontier.size(); k++) {
    const int v = frontier[k];
    for (int w : g[size_t(v)]) {
      if (d[size_t(w)] >= 0 || (!allowed.empty() && !allowed[size_t(w)])) continue;
      d[size_t(w)] = d[size_t(v)] + 1;
      frontier.push_back(w);
    }
  }
  return d;
}

size_t edge_count(const sim_graph& g) {
  size_t e = 0;
  for (const auto& v : g) e += v.size();
  return e / 2;
}

int graph_diameter(const sim_graph& g) {
  int most = 0;
  for (size_t src = 0; src < g.size(); src++)
    for (int d : hop_distances(g, int(src), {})) {
      if (d < 0) return -1;
      most = std::max(most, d);
    }
  return most;
}

sim_graph seed_star(int n) {
  sim_graph g(size_t(std::max(n, 0)));
  for (int i = 1; i < n; i++) {
    g[0].push_back(i);
    g[size_t(i)].push_back(0);
  }
  return g;
}
