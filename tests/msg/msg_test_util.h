// Helpers for messaging tests: node contexts with a seeded generator and
// captured log lines, a socket-free byte pipe between two established
// connections, and several nodes linked over real loopback TCP in one
// process, driven from one thread with a manual clock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msg/header.h"
#include "msg/msg_context.h"
#include "msg/queue.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/socket_wait.h"

namespace msgtest {

// One log line with the level and the text after the time stamp.
struct log_line {
  int level;
  std::string text;
};

// One call of the dispatcher as a test node records it.
struct dispatched {
  uint32_t type;
  uint8_t ttl;
  uint8_t guid[16];
  std::string payload;
  int link_index;  // index of the arriving queue in the node's link list, -1 if none
};

// A node context for tests: the generator seeded from `seed`, the log
// silenced on the stream but captured (threshold 9), profile values at
// their defaults (route 1).
std::unique_ptr<msg_context> make_context(clock_source& clock, uint32_t seed);

// A context plus what it logged and what its dispatcher saw.
class test_node {
 public:
  test_node(clock_source& clock, uint32_t seed, const char* name = "");
  ~test_node();
  test_node(const test_node&) = delete;
  test_node& operator=(const test_node&) = delete;

  // Creates ctx.links with a recording dispatcher and the given TTL cap.
  void make_link_list(int max_ttl = QUEUELIST_MAX_TTL);
  // Log lines at the given level (0: all) whose text equals `text`.
  int count_lines(const std::string& text, int level = 0) const;
  // Dispatches of a GUID.
  int count_dispatched(const uint8_t guid[16]) const;

  std::string name;
  std::unique_ptr<msg_context> ctx;
  std::vector<log_line> lines;
  std::vector<dispatched> got;
  // Every dispatcher call; with `recording` off only this is kept (benchmarks).
  uint64_t dispatch_count = 0;
  bool recording = true;
  // Extra work for the dispatcher to do after recording (replies, tests of
  // re-entry); may be empty.
  dispatch_fn on_dispatch;
};

// Puts a connection without socket straight into the established stream
// state, keyed with `key` (both chains zero), as if its handshake had run.
void make_established(connection& c, const uint8_t key[16]);

// Two established connections whose streams meet in memory: pump() moves
// every pending byte of one side's send ring into the other's receive ring,
// exactly as connection::run would over a socket (encrypted, in order).
struct stream_pair {
  stream_pair(net_context& a_ctx, net_context& b_ctx);
  std::unique_ptr<connection> a, b;
  // Moves at most max bytes from from.tx_ring to to.rx_ring; returns bytes moved.
  static int pump(connection& from, connection& to, int max = 1 << 30);
};

// A message with a payload of the given bytes and a fixed GUID, its digest
// computed; priority msg_priority(type) unless given.
msg_header make_message(uint32_t type, const std::string& payload, uint8_t ttl = 96, int priority = -1,
                        uint8_t guid_seed = 1);

// Loopback mesh: nodes sharing one manual clock, each with its own RSA key
// (1024 bits, made once per test program) trusting all the others, linked
// pairwise over real TCP connections that ran their handshake. The links
// skip admission's check value exchange: both ends are wrapped in queues
// as soon as the stream is established.
class mesh {
 public:
  explicit mesh(int nodes, int max_ttl = QUEUELIST_MAX_TTL);
  ~mesh();
  // Links node a and b (a dials b). Returns false when the handshake did
  // not complete.
  [[nodiscard]] bool link(int a, int b);
  // Runs every node's link list once, in node order, `passes` times; each
  // pass advances the clock by 1 ms.
  void run(int passes = 1);
  // Runs until no node has queued or unsent bytes and nothing more arrives
  // for a few passes (at most max_passes).
  void settle(int max_passes = 2000);

  test_node& node(int i) { return *nodes_[size_t(i)]; }
  int size() const { return int(nodes_.size()); }
  manual_clock clock;
  // Handed to every pass when set: the links look at their sockets first.
  socket_waiter* waiter = nullptr;

 private:
  bool quiet() const;
  std::vector<std::unique_ptr<test_node>> nodes_;
};

}  // namespace msgtest
