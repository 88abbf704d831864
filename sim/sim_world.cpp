/*
 * Runs a mesh of nodes in one process on virtual time. The constructor gives each node a model
 * host, a profile on disk and a first tick; run_for then takes events in time order, moves the
 * clock to each, and hands it to a node's main tick or to the network, whose wake hook can pull a
 * node's next tick forward. Index size() is the client, which the constructor does not start:
 * search restarts it, dials the origin, sends one request and compares the answers with the reach
 * worked out on graph_. mark_rates sets the baseline for the two rate functions.
 */
#include "sim/sim_world.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/bytes.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/settings.h"
#include "core/layer_steps.h"
#include "crypto/keystore.h"
#include "crypto/sha1.h"
#include "files/search_request.h"
#include "msg/header.h"
#include "msg/msg_counters.h"
#include "msg/queue.h"
#include "msg/queuelist.h"
#include "net/admission.h"
#include "net/connection.h"

namespace {

// The relay reach of a search a client hands its server: answered up to
// this many hops away.
constexpr int kReachHops = 5;
constexpr uint64_t kTickUs = uint64_t(NODE_TICK_MS) * 1000u;
// Nodes can share one port because each has its own address. write_profile spells the same number
// out in the connectto entries, so the two must change together.
constexpr uint16_t kPort = 1337;

// Nodes of a random graph sit in 10/8. A grown mesh needs public-style
// addresses (11/8, as the namespace bench's): a node takes its own address
// from the server it dialled only when it is not private, and announces
// none in its pings until then, so in 10/8 no address book would fill.
std::string address_text(int i, bool grown) {
  const uint32_t v = uint32_t(i) + 1u;
  return std::string(grown ? "11." : "10.") + std::to_string((v >> 16) & 255u) + "." + std::to_string((v >> 8) & 255u) + "." +
         std::to_string(v & 255u);
}

// Always 32 hex digits, the 16 bytes of a client id, with the index in the second group of eight:
// node 10 gets 5E1A7E00, 0000000A, then sixteen zeros. Replies are traced back to their node by
// this text.
std::string client_id_hex(int i) {
  char b[40];
  std::snprintf(b, sizeof b, "5E1A7E00%08X0000000000000000", unsigned(i));
  return b;
}

// Fills the generator from the SHA-1 of the seed's eight little-endian bytes, clearing the rest of
// the state and both counters first, so that equal seeds give equal generators.
void seed_generator(random_state& rng, uint64_t seed) {
  uint8_t s[8];
  put_le64(s, seed);
  uint8_t d[20];
  sha1(s, sizeof s, d);
  rng.bytes_needed = 0;
  rng.output_available = 0;
  std::memset(rng.state, 0, sizeof rng.state);
  std::memcpy(rng.state, d, sizeof d);
}

uint64_t broadcasts_of_class(const msg_counters& s, int route_class_wanted) {
  uint64_t n = 0;
  for (uint32_t t = 0; t < 256; t++)
    if (!msg_is_routed(t) && !msg_is_local(t) && route_class(t) == route_class_wanted) n += s.received[t];
  return n;
}

}  // namespace

// The second number in statm is the resident set in pages, hence the page size: 2500 pages of 4096
// bytes are 10240000 bytes. Returns 0 when the file cannot be opened or parsed.
uint64_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, rss = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &rss);
  std::fclose(f);
  return got == 2 ? uint64_t(rss) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

// There is one host more than the graph has nodes; the last is the client, so keys needs n + 1
// entries too. The listing draws and the tick phases come from the same generator in this order,
// so an extra draw between them changes the run for a given seed.
sim_world::sim_world(const sim_config& cfg, const sim_graph& g, const std::vector<rsa_private_key>& keys)
    : cfg_(cfg), graph_(g), keys_(keys), net_(clock_, events_, cfg.seed * 31u + 7u) {
  const int n = int(g.size());
  hosts_.resize(size_t(n) + 1);
  listed_.assign(size_t(n) + 1, {});
  side_.assign(size_t(n) + 1, 0);
  std::mt19937_64 rng(cfg.seed);
  // Who lists an edge in connectto: one side or, for some, both.
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // In a grown mesh each node but the first lists node 0 alone, and finds its other links by
  // itself.
  for (int a = 0; a < n && cfg_.autoconnect > 0; a++)
    if (a != 0) listed_[size_t(a)].push_back(0);
  for (int a = 0; a < n && cfg_.autoconnect <= 0; a++)
    for (int b : g[size_t(a)]) {
      if (b < a) continue;
      const double r = u(rng);
      // A quarter of the edges are listed at both ends, and three eighths at each single end, so
      // both sides may dial the same link.
      if (r < 0.25) {
        listed_[size_t(a)].push_back(b);
        listed_[size_t(b)].push_back(a);
      } else if (r < 0.625) {
        listed_[size_t(a)].push_back(b);
      } else {
        listed_[size_t(b)].push_back(a);
      }
    }
  for (int i = 0; i <= n; i++) {
    // Hosts are added in index order because the network's host number is used as the node's index
    // everywhere else.
    net_.add_host(parse_dotted_address(address_text(i, cfg_.autoconnect > 0).c_str()));
    by_client_id_[client_id_hex(i)] = i;
  }
  // Each link's two filters; a per-link factor for links that differ.
  net_.shape = [this](int from, int to, link_shape& there, link_shape& back) {
    // Ordering the pair makes the factor independent of who dials, and deriving it from the seed
    // gives the same factor after a reconnect. Nodes 3 and 7 yield 3 * 1000003 + 7 = 3000016 from
    // either side.
    const uint64_t pair = uint64_t(std::min(from, to)) * 1000003u + uint64_t(std::max(from, to));
    std::mt19937_64 r(cfg_.seed ^ (pair * 0x9E3779B97F4A7C15ull));
    std::uniform_real_distribution<double> f(1.0 - cfg_.spread, 1.0 + cfg_.spread);
    const double scale = cfg_.spread > 0 ? f(r) : 1.0;
    // The client runs beside its server (the bench's peer shares its
    // namespace): its link has no filter.
    if (from == size() || to == size()) {
      there = back = link_shape{100, 0, 0.0, 0};
      return;
    }
    for (link_shape* s : {&there, &back}) {
      // Each end's filter delays what passes, so one way costs two of them: an end delay of 10 ms
      // at scale 1 gives 20000 us.
      s->delay_us = uint32_t(2.0 * cfg_.end_delay_ms * 1000.0 * scale);
      // The sum of two uniform draws, kept as one of the same width.
      s->jitter_us = uint32_t(2.0 * cfg_.end_jitter_ms * 1000.0);
      s->loss = cfg_.loss_pct / 100.0;
      s->bytes_per_s = cfg_.band;
    }
  };
  // This hook, like the shape above and the callbacks set in build_node, captures this, so the
  // world must stay at one address for its whole life.
  net_.wake = [this](int host, uint64_t at) { wake(host, at); };
  // The one file every node shares: every search for it is answered by
  // every node it reaches.
  std::error_code ec;
  std::filesystem::create_directories(cfg_.work_dir + "/share", ec);
  if (FILE* f = std::fopen((cfg_.work_dir + "/share/meshfile.txt").c_str(), "w")) {
    std::fputs("mesh file\n", f);
    std::fclose(f);
  }
  std::uniform_int_distribution<uint64_t> phase(0, kTickUs - 1);
  for (int i = 0; i <= n; i++) {
    // A phase of its own spreads the nodes' ticks over the tick period; otherwise they would all
    // fall on the same instants.
    hosts_[size_t(i)].phase_us = phase(rng);
    hosts_[size_t(i)].dir = cfg_.work_dir + "/h" + std::to_string(i) + "/";
    write_profile(i);
  }
  for (int i = 0; i < n; i++) {
    build_node(i);
    schedule(i, 0);
  }
}

// The nodes are shut down here, in the body, while the network, clock and waiter they point to are
// still alive.
sim_world::~sim_world() {
  for (auto& h : hosts_)
    if (h.n) {
      node_shutdown(*h.n);
      h.n.reset();
    }
}

void sim_world::write_profile(int i) {
  const host& h = hosts_[size_t(i)];
  std::error_code ec;
  std::filesystem::create_directories(h.dir, ec);
  const std::string share = cfg_.work_dir + "/share";
  std::string text = "[profile]\nnick=h" + std::to_string(i) + "\nloglevel=2\nport=" + std::to_string(kPort) +
                     "\ndatabasepath=" + share + "\ndirectxfers_conn=0\ndirectxfers=0\nbcastkey=0\nclientid128=" +
                     client_id_hex(i) + "\n";
  std::string entries;
  for (int j : listed_[size_t(i)]) entries += (entries.empty() ? "" : ";") + address_text(j, cfg_.autoconnect > 0) + ":1337";
  text += "connectto=" + entries + "\n";
  if (cfg_.autoconnect > 0 && i < size()) {
    text += "autoconnect=" + std::to_string(cfg_.autoconnect) + "\n";
    // The seed only accepts links, so it learns no address of its own: it
    // is given it, or the mesh would not know how to dial it. Every node
    // keeps its link to it, so it takes them all.
    if (i == 0) text += "forceip_dynip_mo=1\nforceip_name=" + address_text(0, true) + "\nlimit_in_cons=0\n";
  }
  for (const auto& kv : cfg_.profile_keys) text += kv.first + "=" + kv.second + "\n";
  if (FILE* f = std::fopen((h.dir + "default.pr0").c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

// Wires up a fresh node: the log sink, paths, sockets and waiter go in before the profile is
// loaded and the services start, as those steps may use them. The node is stored in its host only
// at the end, so a wake during start-up is ignored; callers must schedule the first tick
// afterwards.
void sim_world::build_node(int i) {
  host& h = hosts_[size_t(i)];
  auto n = std::make_unique<node>(clock_);
  n->log.close();
  n->log.sink = [this, i](int level, const std::string& line) {
    if (level >= LOG_ERROR && level <= LOG_WARNING) warnings_++;
    if (level <= cfg_.echo_level) std::fprintf(stderr, "h%d: %s\n", i, line.c_str());
    if (tracing_) on_log(i, line);
  };
  n->program_dir = h.dir;
  n->profile_base = h.dir + "default";
  n->ini_path = h.dir + "kestasrv.ini";
  // The clock is part of the seed, so a node restarted later draws other numbers than in its first
  // life, yet the same run repeats. Seed 1, node 2 at time 0 gives 1000003 + 15838 = 1015841.
  seed_generator(n->rng, cfg_.seed * 1000003u + uint64_t(i) * 7919u + clock_.now_us());
  n->sockets = &net_.maker(i);
  n->waiter = &waiter_;
  const uint32_t own = net_.address_of(i);
  // The node sees one interface with its model address, in place of the machine's own. The mask
  // puts all nodes in one network.
  n->seams.list_interfaces = [own](std::vector<net_interface>& out) {
    out.clear();
    net_interface e;
    e.name = "sim0";
    e.up = true;
    e.address = own;
    e.netmask = parse_dotted_address("255.0.0.0");
    out.push_back(e);
    return 0;
  };
  n->started_at = n->clock.now_seconds();
  profile_load(*n);
  step_sharedb_startup(*n);
  n->own_private_key = keys_[size_t(i)];
  private_key_hash(n->own_private_key, n->own_key_hash);
  // A node trusts its neighbours and the client; the client trusts all.
  std::vector<int> trusted;
  // In a grown mesh any two nodes may come to link, so all must trust each other beforehand.
  if (i == size() || cfg_.autoconnect > 0) {
    for (int j = 0; j <= size(); j++)
      if (j != i) trusted.push_back(j);
  } else {
    trusted = graph_[size_t(i)];
    trusted.push_back(size());
  }
  for (int j : trusted) {
    auto e = std::make_unique<public_key_entry>();
    e->key = rsa_public_part(keys_[size_t(j)]);
    key_hash(e->key, e->key_hash);
    std::snprintf(e->name, sizeof e->name, "h%d", j);
    n->trusted_keys.push_back(std::move(e));
  }
  step_start_services(*n);
  // Collects answers during a search: only the client's hook gets past the first test, and only
  // while current_ is set. The length check guards the step back of 16 bytes from the payload's
  // end, where the answering node's client id is read.
  n->msg.observe = [this, i](msg_context&, const msg_header& m, queue&) {
    if (!current_ || i != size() || m.type != MSG_SEARCH_REPLY || !m.payload || m.length < 16) return;
    char g[33];
    hex_encode(m.guid, 16, g);
    if (current_->guid != g) return;
    char id[33];
    hex_encode(m.payload->data + m.length - 16, 16, id);
    auto it = by_client_id_.find(id);
    if (it == by_client_id_.end()) return;
    // emplace leaves an existing entry alone, so a node that answers twice keeps the time of its
    // first answer.
    current_->answers.emplace(it->second, now_s() - search_started_s_);
  };
  h.n = std::move(n);
  // Taken after start-up, so that what the services moved on the network does not make the first
  // tick look busy.
  h.activity_seen = net_.activity(i);
}

// Rounds a time up to the host's tick grid, strictly after its last tick. With a phase of 300 and
// a period of 1000, 1300 stays 1300 and 1500 becomes 2300; if the last tick ran at 1300, asking
// for 1300 gives 2300.
uint64_t sim_world::align(const host& h, uint64_t at) const {
  if (at <= h.last_tick_us) at = h.last_tick_us + 1;
  if (at <= h.phase_us) return h.phase_us;
  const uint64_t k = (at - h.phase_us + kTickUs - 1) / kTickUs;
  return h.phase_us + k * kTickUs;
}

void sim_world::wake(int i, uint64_t at) {
  host& h = hosts_[size_t(i)];
  if (!h.n) return;
  // While the node ticks, last_tick_us is still the previous tick's, so scheduling now could queue
  // a second tick at the same instant. The flag lets tick() arrange the next one when it is done.
  if (h.ticking) {
    h.woken_in_tick = true;
    return;
  }
  schedule(i, at);
}

// Keeps one valid tick per host, the earliest asked for. The queue cannot remove events, so moving
// a tick forward raises tick_seq instead: with a tick at 9300 under number 4, a wake for 2300
// queues number 5, and the event at 9300 is skipped when it comes up.
void sim_world::schedule(int i, uint64_t at) {
  host& h = hosts_[size_t(i)];
  const uint64_t t = align(h, at);
  if (t >= h.next_tick_us) return;
  h.next_tick_us = t;
  h.tick_seq++;
  events_.push(t, EV_TICK, uint32_t(i), h.tick_seq);
}

void sim_world::tick(int i, uint64_t seq) {
  host& h = hosts_[size_t(i)];
  if (!h.n || seq != h.tick_seq) return;
  const uint64_t now = clock_.now_us();
  // No tick is pending from here on; without this the schedule() at the end would find its time no
  // earlier and queue nothing.
  h.next_tick_us = UINT64_MAX;
  h.ticking = true;
  const auto t0 = std::chrono::steady_clock::now();
  main_tick(*h.n);
  tick_wall_s_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ticks_run_++;
  h.ticking = false;
  h.last_tick_us = now;
  // A busy node gets the next slot of its grid, since align() rounds now + 1 up; an idle one
  // sleeps for the heartbeat unless woken sooner.
  const bool busy = net_.activity(i) != h.activity_seen || h.woken_in_tick;
  h.activity_seen = net_.activity(i);
  h.woken_in_tick = false;
  schedule(i, busy ? now + 1 : now + uint64_t(cfg_.heartbeat_ms) * 1000u);
}

// Runs the events up to and including the end time; later ones stay queued for the next call. The
// clock moves before each event is handled, so handlers read its time as now, and moves to the end
// even if nothing was due.
void sim_world::run_for(double seconds) {
  const uint64_t end = clock_.now_us() + uint64_t(std::llround(seconds * 1e6));
  while (!events_.empty() && events_.top().at_us <= end) {
    const sim_event e = events_.pop();
    clock_.jump_to(e.at_us);
    events_run_++;
    if (e.kind == EV_TICK) tick(int(e.a), e.b);
    else net_.handle(e);
  }
  clock_.jump_to(end);
}

// Counts the links still to come. In a grown mesh it adds up each running node's shortfall, and a
// surplus at one node does not offset another's. Otherwise it looks for each edge of graph_ once,
// from its lower end, by the peer's address, leaving out edges to a stopped node or across a
// partition.
int sim_world::links_missing() const {
  int missing = 0;
  if (cfg_.autoconnect > 0) {
    for (int i = 0; i < size(); i++)
      if (hosts_[size_t(i)].n) missing += std::max(0, cfg_.autoconnect - links_up(i));
    return missing;
  }
  for (int i = 0; i < size(); i++) {
    const host& h = hosts_[size_t(i)];
    if (!h.n) continue;
    for (int j : graph_[size_t(i)]) {
      if (j < i || !hosts_[size_t(j)].n || side_[size_t(i)] != side_[size_t(j)]) continue;
      const uint32_t want = net_.address_of(j);
      bool found = false;
      for (int l = 0; l < h.n->links->link_count() && !found; l++) {
        const queue* q = h.n->links->link(l);
        found = q && q->conn() && q->conn()->remote_addr.address == want;
      }
      if (!found) missing++;
    }
  }
  return missing;
}

int sim_world::links_up(int i) const {
  const host& h = hosts_[size_t(i)];
  if (!h.n) return 0;
  int up = 0;
  for (int l = 0; l < h.n->links->link_count(); l++) {
    const queue* q = h.n->links->link(l);
    if (q && q->conn()) up++;
  }
  return up;
}

// Returns the simulated seconds until each running node has k links, or -1 past the limit. It
// looks once a second, so links complete after 4.2 s are reported as 5, and 0 means they were
// there at the call.
double sim_world::run_until_links(int k, double limit) {
  const double start = now_s();
  while (now_s() - start <= limit) {
    bool all = true;
    for (int i = 0; i < size() && all; i++) all = !hosts_[size_t(i)].n || links_up(i) >= k;
    if (all) return now_s() - start;
    run_for(1.0);
  }
  return -1.0;
}

// Replaces graph_ with the links held now. A link is entered at both ends whichever node reports
// it, and the duplicates that makes are removed after sorting. The client's address is not in the
// map, so its link stays out.
void sim_world::adopt_links() {
  std::map<uint32_t, int> by_address;
  for (int j = 0; j < size(); j++) by_address[net_.address_of(j)] = j;
  sim_graph g(static_cast<size_t>(size()));
  for (int i = 0; i < size(); i++) {
    const host& h = hosts_[size_t(i)];
    if (!h.n) continue;
    for (int l = 0; l < h.n->links->link_count(); l++) {
      const queue* q = h.n->links->link(l);
      if (!q || !q->conn()) continue;
      const auto it = by_address.find(q->conn()->remote_addr.address);
      if (it == by_address.end() || it->second == i) continue;
      g[size_t(i)].push_back(it->second);
      g[size_t(it->second)].push_back(i);
    }
  }
  for (auto& v : g) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }
  graph_ = std::move(g);
}

double sim_world::run_until_whole(double limit) {
  // A grown mesh has no fixed graph to come back to: it is whole when every
  // node holds its links again, wherever they go.
  if (cfg_.autoconnect > 0) return run_until_links(cfg_.autoconnect, limit);
  const double start = now_s();
  while (now_s() - start <= limit) {
    if (links_missing() == 0) return now_s() - start;
    run_for(1.0);
  }
  return -1.0;
}

// Sets the value in three places: the configuration for profiles written later, the files for
// nodes that restart, and the running nodes directly. The old key is removed first, so repeated
// calls leave one entry.
void sim_world::set_rule(int relayhigherttl) {
  cfg_.profile_keys.erase(std::remove_if(cfg_.profile_keys.begin(), cfg_.profile_keys.end(),
                                         [](const auto& kv) { return kv.first == "relayhigherttl"; }),
                          cfg_.profile_keys.end());
  cfg_.profile_keys.emplace_back("relayhigherttl", std::to_string(relayhigherttl));
  for (int i = 0; i < size(); i++) {
    write_profile(i);
    if (hosts_[size_t(i)].n) hosts_[size_t(i)].n->prof.relayhigherttl = relayhigherttl;
  }
}

void sim_world::on_log(int i, const std::string& line) {
  const std::string key = "broadcast " + trace_guid_ + " ";
  const size_t p = line.find(key);
  if (p == std::string::npos) return;
  // The count follows the last " to " in the line, and atoll stops at the first character that is
  // not a digit: a line ending in "to 4 links" adds 4.
  const size_t t = line.rfind(" to ");
  if (t == std::string::npos) return;
  trace_copies_[i] += std::atoll(line.c_str() + t + 4);
}

// Sends one search through the origin and reports who should have answered, who did and what it
// cost. Simulated time goes on for the whole mesh meanwhile, by the wait for the client's link
// plus window seconds. A stopped origin gives an empty result.
sim_search sim_world::search(int origin, double window) {
  sim_search r;
  r.origin = origin;
  if (!hosts_[size_t(origin)].n) return r;
  // Reach of a grown mesh is judged on the links it holds now: nodes that
  // stopped or lost a link have dialled others since.
  if (cfg_.autoconnect > 0) adopt_links();
  std::vector<char> allowed(size_t(size()), 0);
  for (int i = 0; i < size(); i++) allowed[size_t(i)] = hosts_[size_t(i)].n && side_[size_t(i)] == side_[size_t(origin)];
  const std::vector<int> d = hop_distances(graph_, origin, allowed);
  // Filled in ascending order, which the binary search at the end relies on.
  for (int i = 0; i < size(); i++)
    if (d[size_t(i)] >= 0 && d[size_t(i)] <= kReachHops) r.want.push_back(i);
  std::vector<int> saved(size_t(size()), 0);
  for (int i = 0; i < size(); i++)
    if (node* n = hosts_[size_t(i)].n.get()) {
      saved[size_t(i)] = n->log.threshold;
      // Tracing reaches on_log through the log, so the threshold must let those lines pass; max
      // keeps a node that already logs more as it is.
      n->log.threshold = std::max(n->log.threshold, int(LOG_INFORM));
      n->prof.tracebroadcasts = 1;
    }
  // The client dials the origin and waits for the link (bounded).
  // The client of the last search leaves only now, so late replies to it
  // still find their way.
  const int client = size();
  stop_node(client);
  net_.set_side(client, side_[size_t(origin)]);
  start_node(client);
  node& c = *hosts_[size_t(client)].n;
  {
    // Dialled as a client dials its server: a link of its own, whatever
    // the node's policy for direct links says.
    auto conn = std::make_unique<connection>(c);
    conn->open_outgoing(address_text(origin, cfg_.autoconnect > 0).c_str(), kPort, nullptr);
    (void)conn->send_bytes(LINK_CHECK_VALUE, int(LINK_CHECK_LEN));
    c.pending_links.push_back(std::move(conn));
  }
  schedule(client, clock_.now_us());
  // At most 600 steps of 0.05 s, 30 simulated seconds, and it ends at the first link.
  for (int k = 0; k < 600 && c.links->link_count() == 0; k++) run_for(0.05);
  msg_header h;
  h.type = MSG_SEARCH;
  h.payload = searchrequest_make(0, "meshfile");
  h.length = uint16_t(h.payload->length);
  current_ = &r;
  // The counters are read just before the send, so the differences taken later leave out traffic
  // from the wait for the link.
  const uint64_t full_before = dropped(DROP_QUEUE_FULL);
  std::vector<uint64_t> got_before(size_t(size()), 0);
  for (int i = 0; i < size(); i++)
    if (node* n = hosts_[size_t(i)].n.get()) got_before[size_t(i)] = n->msg_stats.received[MSG_SEARCH];
  search_started_s_ = now_s();
  trace_copies_.clear();
  (void)c.links->send(h);
  schedule(client, clock_.now_us());
  // No server ticks between the send and run_for, so setting the guid and starting the trace after
  // the send misses none of their lines.
  char g[33];
  hex_encode(h.guid, 16, g);
  r.guid = g;
  trace_guid_ = r.guid;
  tracing_ = true;
  run_for(window);
  tracing_ = false;
  // r is a local, so the pointer must be gone before it is returned: the client keeps running and
  // may still receive replies.
  current_ = nullptr;
  r.queue_full = dropped(DROP_QUEUE_FULL) - full_before;
  for (int i = 0; i < size(); i++)
    if (node* n = hosts_[size_t(i)].n.get()) {
      n->log.threshold = saved[size_t(i)];
      n->prof.tracebroadcasts = 0;
    }
  // Both start at 1 for the client's own message. An origin with 5 neighbours that sends 4 copies
  // brings copies to 5 and directed to 6.
  r.copies = 1;
  r.directed = 1;
  // As the namespace bench counts: every copy the servers sent, and the
  // client's one; each server that sent one has its directed edges.
  for (const auto& [i, k] : trace_copies_) {
    if (i == client) continue;
    r.copies += k;
    r.directed += int64_t(graph_[size_t(i)].size());
  }
  // missing counts the nodes without an answer, not_reached those whose count of received searches
  // did not move. A node that got the search but whose answer did not arrive is in the first
  // alone.
  for (int w : r.want) {
    if (!r.answers.count(w)) r.missing++;
    const node* n = hosts_[size_t(w)].n.get();
    if (!n || n->msg_stats.received[MSG_SEARCH] == got_before[size_t(w)]) r.not_reached++;
  }
  for (const auto& [i, t] : r.answers)
    if (!std::binary_search(r.want.begin(), r.want.end(), i)) r.beyond++;
  return r;
}

// The drop count is saved before the node goes, as its counters go with it. Raising tick_seq last
// makes any tick queued until then stale, and resetting next_tick_us lets start_node schedule
// anew. A node already stopped is left alone.
void sim_world::stop_node(int i) {
  host& h = hosts_[size_t(i)];
  if (!h.n) return;
  net_.set_host_up(i, false);
  h.no_route_before += h.n->msg_stats.dropped[DROP_NO_ROUTE];
  node_shutdown(*h.n);
  h.n.reset();
  h.tick_seq++;
  h.next_tick_us = UINT64_MAX;
}

void sim_world::start_node(int i) {
  host& h = hosts_[size_t(i)];
  if (h.n) return;
  net_.set_host_up(i, true);
  build_node(i);
  // The new node counts from zero, so old marks would hide its traffic until it passed them.
  for (int c = 0; c < 2; c++) h.class_mark[c] = 0;
  h.first_mark = 0;
  schedule(i, clock_.now_us());
}

// side needs an entry for each server. The client is not moved here; search puts it on the
// origin's side.
void sim_world::set_sides(const std::vector<int>& side) {
  for (int i = 0; i < size(); i++) {
    side_[size_t(i)] = side[size_t(i)];
    net_.set_side(i, side[size_t(i)]);
  }
}

// Includes the earlier lives of restarted nodes, unlike dropped(), which sums the running nodes'
// current counters.
uint64_t sim_world::no_route_drops() const {
  uint64_t n = 0;
  for (const auto& h : hosts_) n += h.no_route_before + (h.n ? h.n->msg_stats.dropped[DROP_NO_ROUTE] : 0);
  return n;
}

uint64_t sim_world::dropped(int reason) const {
  uint64_t n = 0;
  for (const auto& h : hosts_)
    if (h.n) n += h.n->msg_stats.dropped[reason];
  return n;
}

uint64_t sim_world::class_count(int i, int c) const {
  const host& h = hosts_[size_t(i)];
  return h.n ? broadcasts_of_class(h.n->msg_stats, c) : 0;
}

namespace {

// Broadcasts of the three classes less the repeated copies: 10 received with 3 repeats are 7 first
// arrivals. The result stops at 0, as an unsigned difference would wrap.
uint64_t first_arrivals(const node* n) {
  if (!n) return 0;
  const uint64_t all = broadcasts_of_class(n->msg_stats, 0) + broadcasts_of_class(n->msg_stats, 1) +
                       broadcasts_of_class(n->msg_stats, 2);
  // A later copy is dropped, or relayed once more under relayhigherttl:
  // neither is an insertion.
  const uint64_t dup = n->msg_stats.dropped[DROP_DUPLICATE] + n->msg_stats.relayed_again;
  return all > dup ? all - dup : 0;
}

}  // namespace

// Starts a measuring span; both rate functions divide by the time since this call. Marks are kept
// for classes 0 and 1, so those are the values max_class_rate accepts.
void sim_world::mark_rates() {
  for (int i = 0; i < size(); i++) {
    for (int c = 0; c < 2; c++) hosts_[size_t(i)].class_mark[c] = class_count(i, c);
    hosts_[size_t(i)].first_mark = first_arrivals(hosts_[size_t(i)].n.get());
  }
  rates_mark_us_ = clock_.now_us();
}

// The rate of the busiest node, not an average: if it gained 600 first arrivals in 60 s, the
// result is 10. A node stopped since the mark counts 0 now, and the comparison keeps that from
// wrapping. With no time passed the rate is 0.
double sim_world::max_first_rate() const {
  const double span = double(clock_.now_us() - rates_mark_us_) / 1e6;
  if (span <= 0) return 0.0;
  uint64_t most = 0;
  for (int i = 0; i < size(); i++) {
    const uint64_t now = first_arrivals(hosts_[size_t(i)].n.get()), mark = hosts_[size_t(i)].first_mark;
    if (now > mark) most = std::max(most, now - mark);
  }
  return double(most) / span;
}

// The same measure for all received broadcasts of one class, repeats included.
double sim_world::max_class_rate(int c) const {
  const double span = double(clock_.now_us() - rates_mark_us_) / 1e6;
  if (span <= 0) return 0.0;
  uint64_t most = 0;
  for (int i = 0; i < size(); i++) {
    const uint64_t now = class_count(i, c), mark = hosts_[size_t(i)].class_mark[c];
    if (now > mark) most = std::max(most, now - mark);
  }
  return double(most) / span;
}
