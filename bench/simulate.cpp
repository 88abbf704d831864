// The mesh at scale with the node's own code: N nodes in one process over
// the model network and a virtual clock (sim/). Builds the nodes on a
// random graph of a given degree (or a graph file, or grows it from one
// seed with autoconnect), then runs the
// scenarios and prints their figures: reach and messages per search with
// both duplicate rules, search latency, an hour (or --quiet seconds) of
// the quiet mesh's pings, routetable turnover, churn and a partition.
//   simulate --nodes 2000 --degree 4 [--quiet 3600] [--churn 2] [--partition]
//   simulate --nodes 200 --grow 4 --quiet 0
// Keys are 768-bit and cached in --keys (made on first use).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "msg/header.h"
#include "msg/queue.h"
#include "sim/key_cache.h"
#include "sim/sim_graph.h"
#include "sim/sim_world.h"

namespace {

using wall = std::chrono::steady_clock;
// The handshake's session block is 80 bytes under PKCS#1 padding, which
// needs a modulus of 91 bytes at least: 768 bits is the shortest size in
// steps of 256 that carries it. The work of each handshake is real, but
// cheaper than with the keys a node should use.
constexpr unsigned kKeyBits = 768;

struct options {
  int nodes = 200;
  int degree = 4;
  uint64_t seed = 1;
  std::string graph_file;
  int grow = 0;  // > 0: grown from node 0 with autoconnect=grow
  std::string keys;
  std::string work;
  sim_config cfg;
  int searches = 20;
  double window = 5.0;
  double quiet = 3600.0;
  double churn_per_min = 0.0;
  double churn_down = 60.0;
  double churn_seconds = 600.0;
  bool partition = false;
  int threads = 4;
  std::string rules = "0,1";
  std::vector<int> origins;  // given: these, else --searches drawn at random
  bool json = false;
};

double seconds_since(wall::time_point t) { return std::chrono::duration<double>(wall::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t k = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
  return v[k];
}

bool read_file(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: simulate [--nodes N] [--degree D | --grow K | --graph FILE] [--seed S] [--keys FILE] [--work DIR]\n"
               "  [--delay MS] [--jitter MS] [--loss PCT] [--band BYTES/S] [--spread F] [--heartbeat MS]\n"
               "  [--searches K | --origins A,B,..] [--window S] [--rules 0,1] [--quiet S] [--churn PER_MIN] [--churn-down S]\n"
               "  [--churn-seconds S] [--partition] [--threads T] [--set KEY=VALUE] [--echo LEVEL] [--json]\n");
  return 2;
}

bool parse(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto next = [&](const char*& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "--json") o.json = true;
    else if (a == "--partition") o.partition = true;
    else if (!next(v)) return false;
    else if (a == "--nodes") o.nodes = std::atoi(v);
    else if (a == "--degree") o.degree = std::atoi(v);
    else if (a == "--seed") o.seed = std::strtoull(v, nullptr, 10);
    else if (a == "--graph") o.graph_file = v;
    else if (a == "--grow") o.grow = std::atoi(v);
    else if (a == "--keys") o.keys = v;
    else if (a == "--work") o.work = v;
    else if (a == "--delay") o.cfg.end_delay_ms = std::atof(v);
    else if (a == "--jitter") o.cfg.end_jitter_ms = std::atof(v);
    else if (a == "--loss") o.cfg.loss_pct = std::atof(v);
    else if (a == "--band") o.cfg.band = std::strtoull(v, nullptr, 10);
    else if (a == "--spread") o.cfg.spread = std::atof(v);
    else if (a == "--heartbeat") o.cfg.heartbeat_ms = uint32_t(std::atoi(v));
    else if (a == "--searches") o.searches = std::atoi(v);
    else if (a == "--window") o.window = std::atof(v);
    else if (a == "--rules") o.rules = v;
    else if (a == "--origins") {
      for (const char* p = v; *p;) {
        o.origins.push_back(std::atoi(p));
        while (*p && *p != ',') p++;
        if (*p == ',') p++;
      }
    }
    else if (a == "--quiet") o.quiet = std::atof(v);
    else if (a == "--churn") o.churn_per_min = std::atof(v);
    else if (a == "--churn-down") o.churn_down = std::atof(v);
    else if (a == "--churn-seconds") o.churn_seconds = std::atof(v);
    else if (a == "--threads") o.threads = std::atoi(v);
    else if (a == "--echo") o.cfg.echo_level = std::atoi(v);
    else if (a == "--set") {
      const char* eq = std::strchr(v, '=');
      if (!eq) return false;
      o.cfg.profile_keys.emplace_back(std::string(v, size_t(eq - v)), std::string(eq + 1));
    } else return false;
  }
  if (o.grow > 0 && !o.graph_file.empty()) return false;
  return o.nodes >= 2 && o.degree >= 1 && o.grow >= 0 && o.searches >= 0 && o.window > 0;
}

struct search_summary {
  int64_t want = 0, missing = 0, beyond = 0, not_reached = 0;
  uint64_t queue_full = 0;
  double ratio_max = 0.0, ratio_mean = 0.0;
  std::vector<double> all_times, last_times;
  std::vector<double> ratios;
};

search_summary summarise(const std::vector<sim_search>& rs) {
  search_summary s;
  for (const auto& r : rs) {
    s.want += int64_t(r.want.size());
    s.missing += r.missing;
    s.beyond += r.beyond;
    s.not_reached += r.not_reached;
    s.queue_full += r.queue_full;
    const double ratio = r.directed ? double(r.copies) / double(r.directed) : 0.0;
    s.ratios.push_back(ratio);
    s.ratio_max = std::max(s.ratio_max, ratio);
    s.ratio_mean += ratio / double(rs.size());
    double last = 0.0;
    for (const auto& [i, t] : r.answers) {
      s.all_times.push_back(t);
      last = std::max(last, t);
    }
    if (!r.answers.empty()) s.last_times.push_back(last);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) return usage();
  // Each figure as soon as it is there: a large run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  o.cfg.seed = o.seed;
  const auto t_start = wall::now();

  sim_graph g;
  if (!o.graph_file.empty()) {
    std::string text;
    if (!read_file(o.graph_file, text) || !parse_graph(text, g)) {
      std::fprintf(stderr, "simulate: cannot read the graph %s\n", o.graph_file.c_str());
      return 1;
    }
  } else if (o.grow > 0) {
    g = seed_star(o.nodes);
  } else {
    g = random_graph(o.nodes, o.degree, o.seed);
  }
  o.cfg.autoconnect = o.grow;
  const int n = int(g.size());
  if (o.keys.empty()) {
    const char* home = std::getenv("HOME");
    std::string dir = std::string(home ? home : "/tmp") + "/.cache/kestasrv";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    o.keys = dir + "/sim-keys-" + std::to_string(kKeyBits) + ".bin";
  }
  std::vector<rsa_private_key> keys;
  const auto t_keys = wall::now();
  if (!load_or_make_keys(o.keys, kKeyBits, size_t(n) + 1, o.threads, keys)) {
    std::fprintf(stderr, "simulate: cannot make keys\n");
    return 1;
  }
  const double keys_s = seconds_since(t_keys);
  bool own_work = false;
  if (o.work.empty()) {
    char tmpl[] = "/tmp/kesta-sim-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    o.work = tmpl;
    own_work = true;
  }
  o.cfg.work_dir = o.work;

  std::printf("simulate: %d nodes, %zu edges (%zu directed), degree %s, seed %llu; links %.1f+-%.1f ms at each end, "
              "loss %.2f%%, band %llu B/s; %u-bit keys (%.1f s to load or make)\n",
              n, edge_count(g), 2 * edge_count(g),
              o.grow > 0 ? "grown (the seed's links at the start)"
              : o.graph_file.empty() ? std::to_string(o.degree).c_str() : "from file",
              (unsigned long long)o.seed, o.cfg.end_delay_ms, o.cfg.end_jitter_ms, o.cfg.loss_pct,
              (unsigned long long)o.cfg.band, kKeyBits, keys_s);
  const uint64_t rss0 = resident_bytes();
  const auto t_build = wall::now();
  int status = 0;
  {
    sim_world w(o.cfg, g, keys);
    const double build_s = seconds_since(t_build);
    // A grown mesh: every node dials the seed, learns the others from the
    // pings and dials them until it holds o.grow links.
    const double whole = o.grow > 0 ? w.run_until_links(o.grow, 600.0 + 0.5 * n) : w.run_until_whole(120.0 + 0.05 * n);
    if (whole < 0) status = 1;
    const uint64_t rss1 = resident_bytes();
    // Every new link carries a user search whose node entries come back
    // while links are still being replaced: the routed messages dropped
    // then are counted apart from those of the scenarios.
    w.run_for(30.0);
    const uint64_t startup_no_route = w.no_route_drops();
    std::printf("built in %.1f s wall; %s after %.1f s simulated (%d links missing); memory %.0f KiB a node "
                "(%.2f GiB in all)\n",
                build_s, o.grow > 0 ? "every node at its links" : "whole", whole, w.links_missing(),
                double(rss1 - rss0) / 1024.0 / n, double(rss1) / (1 << 30));
    if (o.grow > 0) {
      // Judged on the links held 30 s later, when the last dials are done.
      w.adopt_links();
      const sim_graph& lg = w.graph();
      std::vector<size_t> deg;
      for (const auto& v : lg) deg.push_back(v.size());
      std::sort(deg.begin(), deg.end());
      std::printf("grown from h0 with autoconnect=%d: %zu links (%zu directed), links a node min %zu p50 %zu max %zu "
                  "(the seed %zu), diameter %d\n",
                  o.grow, edge_count(lg), 2 * edge_count(lg), deg.front(), deg[deg.size() / 2], deg.back(),
                  lg[0].size(), graph_diameter(lg));
    }

    // Searches with each duplicate rule, from the same origins.
    std::mt19937_64 rng(o.seed * 17u + 3u);
    std::vector<int> origins;
    for (int k = 0; k < o.searches; k++) origins.push_back(int(rng() % uint64_t(n)));
    if (!o.origins.empty()) origins = o.origins;
    for (int x : origins)
      if (x < 0 || x >= n) return usage();
    std::vector<int> rules;
    for (const char* p = o.rules.c_str(); *p; p++)
      if (*p == '0' || *p == '1') rules.push_back(*p - '0');
    std::string json = "{\"nodes\": " + std::to_string(n) + ", \"rules\": {";
    w.mark_rates();
    const double search_t0 = w.now_s();
    for (int rule : rules) {
      w.set_rule(rule);
      w.run_for(2.0);
      std::vector<sim_search> rs;
      for (int origin : origins) rs.push_back(w.search(origin, o.window));
      const search_summary s = summarise(rs);
      std::printf("relayhigherttl=%d: %d searches; not reached within reach %lld of %lld (reach %.4f); answers "
                  "missing at the client %lld; beyond "
                  "reach %lld; messages dropped at full queues %llu; messages per search / directed edges max %.3f mean "
                  "%.3f; answer latency p50 %.3f s p95 %.3f s; last answer p50 %.3f s p95 %.3f s\n",
                  rule, int(rs.size()), (long long)s.not_reached, (long long)s.want,
                  s.want ? 1.0 - double(s.not_reached) / double(s.want) : 0.0, (long long)s.missing, (long long)s.beyond,
                  (unsigned long long)s.queue_full, s.ratio_max,
                  s.ratio_mean, percentile(s.all_times, 50), percentile(s.all_times, 95),
                  percentile(s.last_times, 50), percentile(s.last_times, 95));
      if (rule != rules.front()) json += ", ";
      json += "\"" + std::to_string(rule) + "\": {\"missing\": " + std::to_string(s.missing) +
              ", \"not_reached\": " + std::to_string(s.not_reached) +
              ", \"want\": " + std::to_string(s.want) + ", \"beyond\": " + std::to_string(s.beyond) +
              ", \"ratio_max\": " + std::to_string(s.ratio_max) + ", \"ratio_mean\": " + std::to_string(s.ratio_mean) +
              ", \"ratios\": [";
      for (size_t k = 0; k < s.ratios.size(); k++) json += (k ? ", " : "") + std::to_string(s.ratios[k]);
      json += "], \"origins\": [";
      for (size_t k = 0; k < rs.size(); k++)
        json += (k ? ", " : "") + std::string("[") + std::to_string(rs[k].origin) + ", " +
                std::to_string(rs[k].want.size() - size_t(rs[k].missing)) + ", " + std::to_string(rs[k].want.size()) +
                "]";
      json += "]}";
    }
    json += "}";
    const double search_rate = w.max_class_rate(0);
    const double search_span = w.now_s() - search_t0;

    // The quiet mesh: pings every 30 s and nothing else.
    if (o.quiet > 0) {
      w.mark_rates();
      const uint64_t ev0 = w.events(), tk0 = w.ticks();
      const double cpu0 = w.tick_seconds();
      const auto t_quiet = wall::now();
      w.run_for(o.quiet);
      const double wall_s = seconds_since(t_quiet);
      const double ping_rate = w.max_first_rate();
      std::printf("quiet mesh: %.0f s simulated in %.1f s wall (%.0f x); %.0f events/s, %.0f node ticks/s; node CPU "
                  "%.1f us per simulated second a node; memory %.0f KiB a node\n",
                  o.quiet, wall_s, o.quiet / wall_s, double(w.events() - ev0) / wall_s,
                  double(w.ticks() - tk0) / wall_s, (w.tick_seconds() - cpu0) * 1e6 / o.quiet / n,
                  double(resident_bytes() - rss0) / 1024.0 / n);
      // A GUID is forgotten QUEUE_ROUTETABLE_SIZE insertions into its
      // link's table later; a node's busiest link takes at most what the
      // node takes in, so these are lower bounds.
      std::printf("routetables (%d GUIDs a link and class): pings: at most %.2f new a second into a node, so a ping "
                  "GUID stays >= %.0f s; searches: at most %.2f a second into a node over %.0f s of searching, so a "
                  "search GUID stays >= %.0f s; replies dropped for a forgotten or missing route: %llu\n",
                  int(QUEUE_ROUTETABLE_SIZE), ping_rate, ping_rate > 0 ? double(QUEUE_ROUTETABLE_SIZE) / ping_rate : 0.0,
                  search_rate, search_span, search_rate > 0 ? double(QUEUE_ROUTETABLE_SIZE) / search_rate : 0.0,
                  (unsigned long long)(w.no_route_drops() - startup_no_route));
      json += ", \"quiet_wall_s\": " + std::to_string(wall_s) + ", \"ping_rate\": " + std::to_string(ping_rate);
    }

    if (o.churn_per_min > 0) {
      // Nodes stop at random at the given rate and start again churn_down
      // seconds later; a search every 10 s is judged against the nodes up
      // and within reach over live nodes.
      std::vector<std::pair<double, int>> back;
      const double every = 60.0 / o.churn_per_min;
      const double end = w.now_s() + o.churn_seconds;
      double next_stop = w.now_s() + every, next_search = w.now_s() + 10.0;
      std::vector<sim_search> rs;
      int stops = 0;
      const uint64_t nr0 = w.no_route_drops();
      while (w.now_s() < end) {
        const double step = std::min({next_stop, next_search, back.empty() ? end : back.front().first, end});
        // The clock moves in whole microseconds: always at least one.
        w.run_for(std::max(step - w.now_s(), 1e-6));
        while (!back.empty() && back.front().first <= w.now_s() + 1e-6) {
          w.start_node(back.front().second);
          back.erase(back.begin());
        }
        if (w.now_s() + 1e-6 >= next_stop) {
          const int v = int(rng() % uint64_t(n));
          if (w.node_up(v)) {
            w.stop_node(v);
            back.emplace_back(w.now_s() + o.churn_down, v);
            stops++;
          }
          next_stop += every;
        }
        if (w.now_s() + 1e-6 >= next_search) {
          int origin = int(rng() % uint64_t(n));
          if (w.node_up(origin)) rs.push_back(w.search(origin, o.window));
          next_search = w.now_s() + 10.0;
        }
      }
      for (const auto& b : back) w.start_node(b.second);
      const search_summary s = summarise(rs);
      std::printf("churn: %d stops in %.0f s (%.1f a minute, each down %.0f s); %d searches: answers missing within "
                  "reach of live nodes %lld of %lld, beyond %lld; replies without a route %llu\n",
                  stops, o.churn_seconds, o.churn_per_min, o.churn_down, int(rs.size()), (long long)s.missing,
                  (long long)s.want, (long long)s.beyond, (unsigned long long)(w.no_route_drops() - nr0));
      const double healed = w.run_until_whole(600.0);
      std::printf("  whole again %.1f s after the churn ended\n", healed);
    }

    if (o.partition) {
      std::vector<int> side(size_t(n), 0);
      std::vector<int> order(static_cast<size_t>(n));
      for (int i = 0; i < n; i++) order[size_t(i)] = i;
      std::shuffle(order.begin(), order.end(), rng);
      for (int k = 0; k < n / 2; k++) side[size_t(order[size_t(k)])] = 1;
      w.set_sides(side);
      w.run_for(30.0);
      std::vector<sim_search> rs;
      for (int k = 0; k < 10; k++) rs.push_back(w.search(order[size_t(k * (n / 10))], o.window));
      const search_summary s = summarise(rs);
      std::printf("partition: two random halves; %d searches: answers from across the cut %lld, missing within "
                  "reach on the own side %lld of %lld\n",
                  int(rs.size()), (long long)s.beyond, (long long)s.missing, (long long)s.want);
      if (s.beyond != 0) status = 1;
      w.set_sides(std::vector<int>(size_t(n), 0));
      const double healed = w.run_until_whole(900.0);
      std::printf("  healed: whole again after %.1f s simulated\n", healed);
    }
    std::printf("totals: %.0f s simulated, %llu events, %llu node ticks, %.1f s wall; error and warning lines %llu; "
                "routed messages without a route %llu while the links came up, %llu after\n",
                w.now_s(), (unsigned long long)w.events(), (unsigned long long)w.ticks(), seconds_since(t_start),
                (unsigned long long)w.warnings(), (unsigned long long)startup_no_route,
                (unsigned long long)(w.no_route_drops() - startup_no_route));
    json += ", \"no_route\": " + std::to_string(w.no_route_drops() - startup_no_route) + "}";
    if (o.json) std::printf("JSON %s\n", json.c_str());
  }
  if (own_work) {
    std::error_code ec;
    std::filesystem::remove_all(o.work, ec);
  }
  return status;
}
