// Many whole nodes in one process over the model network and one virtual
// clock. Each node is built as start-up builds it (its profile read from a
// .pr0 file, the share scanned, the services started) except that its key
// comes from the key cache and it trusts its neighbours' keys. A node is
// ticked on the grid of its own 33 ms ticks, but only on the ticks where
// something can happen: when bytes or a connection arrived for it, in the
// ticks after one that moved something, and at least once a heartbeat so
// its timers run. Skipped ticks are those that would have found nothing.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/node.h"
#include "crypto/rsa.h"
#include "sim/model_net.h"
#include "sim/sim_clock.h"
#include "sim/sim_events.h"
#include "sim/sim_graph.h"

struct sim_config {
  uint64_t seed = 1;
  // A filter at each end of every link, as the namespace bench puts one on
  // each host: a link's one-way delay is the sum of two draws of
  // end_delay_ms +- end_jitter_ms; loss_pct is the chance per segment for
  // the whole link, band the bytes a second of each direction (0: none).
  double end_delay_ms = 10.0;
  double end_jitter_ms = 2.0;
  double loss_pct = 0.0;
  uint64_t band = 0;
  // Differences of the links between them: each link's delay is scaled by
  // a factor drawn once per link from [1 - spread, 1 + spread].
  double spread = 0.0;
  uint32_t heartbeat_ms = 1000;
  // Grown from one seed: node 0 is the seed; every other node lists only
  // it in connectto, all keep `autoconnect` links and trust every key, and
  // the graph given is replaced by the links they hold (adopt_links, at
  // each search).
  // The nodes then sit in 11/8 (a private address is neither learned as
  // a node's own nor taken into a book without autoconnectprivate); the
  // seed is given its address (forceip_dynip_mo=1) and takes every
  // dialler (limit_in_cons=0), or one it refused would never be heard of.
  int autoconnect = 0;
  // Profile keys every node gets beside those the simulation needs.
  std::vector<std::pair<std::string, std::string>> profile_keys;
  std::string work_dir;  // the nodes' folders and the share; must exist
  // Lines at this level or below from every node go to stderr (0: none).
  int echo_level = 0;
};

// What one search found.
struct sim_search {
  int origin = -1;
  std::string guid;  // hex
  std::vector<int> want;          // nodes within reach of the origin (itself too)
  std::map<int, double> answers;  // answering node -> seconds to its first answer
  int missing = 0;                // of want: no answer came back to the client
  int not_reached = 0;            // of want: the search never arrived there
  int beyond = 0;                 // answers from outside want
  int64_t copies = 0;             // copies the mesh sent (origin's too)
  int64_t directed = 0;           // directed edges of the nodes that sent a copy, + 1
  uint64_t queue_full = 0;        // messages any node dropped at a full queue meanwhile
};

class sim_world {
 public:
  // The nodes are built and started; nothing runs until run_for.
  // keys: one for each node and one more for the client.
  sim_world(const sim_config& cfg, const sim_graph& g, const std::vector<rsa_private_key>& keys);
  ~sim_world();
  sim_world(const sim_world&) = delete;
  sim_world& operator=(const sim_world&) = delete;

  // The mesh's nodes; the client that searches is one more host beyond them.
  int size() const { return int(graph_.size()); }
  double now_s() const { return double(clock_.now_us()) / 1e6; }
  // Runs every event up to now + seconds; the clock ends there.
  void run_for(double seconds);
  // Runs until every live node holds a link to each live neighbour it can
  // reach (grown: at least `autoconnect` links), at most `limit` seconds;
  // the seconds it took, or -1.
  double run_until_whole(double limit);
  // Links short of that.
  int links_missing() const;
  // Links of live node i that are up (the client's included).
  int links_up(int i) const;
  // Runs until every live node holds at least k links, at most `limit`
  // seconds; the seconds it took, or -1.
  double run_until_links(int k, double limit);
  // The graph becomes the links the nodes hold now (a pair once, whoever
  // dialled), the client's left out: what a grown mesh is judged on.
  void adopt_links();

  // A search for the keyword every node shares, as a client linked to
  // origin makes it (kestapeer in the namespace bench): the client node
  // dials origin, sends the search, waits `window` seconds and leaves.
  // Reach is counted from origin.
  sim_search search(int origin, double window);
  // The duplicate rule of every node (relayhigherttl).
  void set_rule(int relayhigherttl);

  // Takes node i down (its connections reset, then the node shut down) or
  // starts it again from its folder with the same key.
  void stop_node(int i);
  void start_node(int i);
  bool node_up(int i) const { return hosts_[size_t(i)].n != nullptr; }
  // Nodes with side[i] != side[j] cannot reach each other; all 0 heals.
  void set_sides(const std::vector<int>& side);

  node& at(int i) { return *hosts_[size_t(i)].n; }
  const sim_graph& graph() const { return graph_; }
  model_net& net() { return net_; }
  // Totals for the figures.
  uint64_t events() const { return events_run_; }
  uint64_t ticks() const { return ticks_run_; }
  double tick_seconds() const { return tick_wall_s_; }
  // Messages dropped for want of a route, over every node ever run.
  uint64_t no_route_drops() const;
  // Messages of every live node dropped for one reason (drop_reason).
  uint64_t dropped(int reason) const;
  // The most broadcasts of a route class (0: searches and the like, 1:
  // pings) any one node took in per simulated second since mark_rates,
  // copies that were duplicates included.
  double max_class_rate(int route_class) const;
  // The most broadcasts of any class a node took in first (not as a
  // duplicate) per simulated second since mark_rates: the insertions
  // into its routetables, all links together.
  double max_first_rate() const;
  void mark_rates();
  // Error and warning lines of every node.
  uint64_t warnings() const { return warnings_; }

 private:
  struct host {
    std::unique_ptr<node> n;
    std::string dir;
    uint64_t phase_us = 0;
    uint64_t last_tick_us = 0;
    uint64_t next_tick_us = UINT64_MAX;
    uint64_t tick_seq = 0;
    uint64_t activity_seen = 0;
    bool ticking = false;
    bool woken_in_tick = false;
    // Counters of earlier runs of this node (stopped ones), and a mark.
    uint64_t no_route_before = 0;
    uint64_t class_mark[2] = {};
    uint64_t first_mark = 0;
  };
  void build_node(int i);
  void write_profile(int i);
  void wake(int i, uint64_t at_us);
  void schedule(int i, uint64_t at_us);
  uint64_t align(const host& h, uint64_t at_us) const;
  void tick(int i, uint64_t seq);
  uint64_t class_count(int i, int route_class) const;
  void on_log(int i, const std::string& line);

  sim_config cfg_;
  sim_graph graph_;
  const std::vector<rsa_private_key>& keys_;
  sim_clock clock_;
  sim_events events_;
  model_net net_;
  model_socket_waiter waiter_;
  std::vector<host> hosts_;
  std::vector<std::vector<int>> listed_;  // connectto entries of each node
  std::vector<int> side_;
  std::map<std::string, int> by_client_id_;
  uint64_t events_run_ = 0, ticks_run_ = 0;
  double tick_wall_s_ = 0.0;
  uint64_t warnings_ = 0;
  uint64_t rates_mark_us_ = 0;
  // The search being traced: its guid and per node the copies it logged.
  bool tracing_ = false;
  std::string trace_guid_;
  std::map<int, int64_t> trace_copies_;
  sim_search* current_ = nullptr;
  double search_started_s_ = 0.0;
};

// Resident memory of this process in bytes (0 when unknown).
uint64_t resident_bytes();
