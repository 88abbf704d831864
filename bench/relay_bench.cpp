// The relaying node's work: three nodes in a line A - B - C over real
// loopback links in one thread, no sleeping between passes. B relays
// A's broadcasts to C, or C's replies back to A, and only B's runs are
// timed for the per-message figure. The cipher and digest that B cannot
// avoid (decrypting and re-encrypting every block, checking the MD5) are
// timed on their own so the routing share can be read off. A last
// benchmark measures the memory of idle admitted links.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/blowfish.h"
#include "crypto/md5.h"
#include "msg/header.h"
#include "msg/queuelist.h"
#include "net/connection.h"
// The loopback mesh the messaging tests use.
#include "tests/msg/msg_test_util.cpp"

namespace {

using clk = std::chrono::steady_clock;
constexpr int kPayload = 2048;
constexpr int kBatch = 64;  // messages in flight per iteration (queues hold 256)

// A line A - B - C whose links run at the given send window (the own chunk
// of `conspeed`, as granted by the peer's link settings). Without `cipher`
// every stream runs in the clear (an unkeyed session cipher passes blocks
// through), which leaves exactly the relaying work beyond the cipher.
struct line3 {
  line3(int conspeed, bool cipher, bool fast) : m(3) {
    if (!m.link(0, 1) || !m.link(1, 2)) std::abort();
    for (int i = 0; i < 3; i++) {
      msg_context& c = *m.node(i).ctx;
      c.prof.conspeed = conspeed;
      c.prof.fastlinks = fast ? 1 : 0;
      m.node(i).recording = false;
      for (int l = 0; l < c.links->link_count(); l++) {
        connection& k = *c.links->link(l)->conn();
        k.peer_max_chunk = 32768;
        if (!cipher) k.cipher_session.wipe();
      }
    }
  }
  // Runs passes until `target` has dispatched `want` more messages; B's
  // time is added to b_time.
  void run_until(int target, uint64_t want, clk::duration& b_time) {
    const uint64_t goal = m.node(target).dispatch_count + want;
    for (int pass = 0; m.node(target).dispatch_count < goal; pass++) {
      if (pass > 1000000) std::abort();
      m.node(0).ctx->links->run(1, true, &looks);
      clk::time_point t0 = clk::now();
      m.node(1).ctx->links->run(1, true, &looks);
      b_time += clk::now() - t0;
      b_passes++;
      m.node(2).ctx->links->run(1, true, &looks);
    }
  }
  msgtest::mesh m;
  // As a node runs its passes: one look at the link sockets first.
  poll_socket_waiter looks;
  int64_t b_passes = 0;
};

msg_header message(uint32_t type, const uint8_t* guid) {
  msg_header h;
  h.type = type;
  h.length = kPayload;
  h.payload = payload_ref::create(kPayload);
  std::memset(h.payload->data, 0x5A, kPayload);
  if (guid) std::memcpy(h.guid, guid, 16);
  return h;
}

void report(benchmark::State& state, clk::duration b_time, int64_t relayed, int64_t passes) {
  state.SetItemsProcessed(relayed);
  // Each of B's passes makes about three socket calls (a receive on both
  // links and a send on the busy one), whatever it carries.
  state.counters["relay_node_passes_per_msg"] = double(passes) / double(relayed);
  state.counters["relay_node_ns_per_msg"] =
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(b_time).count()) / double(relayed);
}

void BM_RelayBroadcast(benchmark::State& state) {
  line3 l(int(state.range(0)), state.range(1) != 0, state.range(2) != 0);
  clk::duration b_time{};
  int64_t relayed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      msg_header h = message(MSG_SEARCH, nullptr);
      l.m.node(0).ctx->links->send(h);
    }
    l.run_until(2, kBatch, b_time);
    relayed += kBatch;
  }
  report(state, b_time, relayed, l.b_passes);
}
// Args: conspeed (128: the default 2048-byte window; 30000: 32 KB), cipher
// on, fastlinks (how its sockets are driven; the passes here run back to
// back either way).
#define RELAY_ARGS                                                                                    \
  ->Args({128, 1, 0})->Args({30000, 1, 0})->Args({30000, 1, 1})->Args({128, 0, 0})->Args({30000, 0, 0}) \
      ->Args({30000, 0, 1})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_RelayBroadcast) RELAY_ARGS;

void BM_RelayReply(benchmark::State& state) {
  line3 l(int(state.range(0)), state.range(1) != 0, state.range(2) != 0);
  // A's broadcasts leave their routes at B (towards A) and at C (towards B).
  std::vector<std::array<uint8_t, 16>> guids;
  clk::duration unused{};
  for (int round = 0; round < 4096 / kBatch; round++) {
    for (int i = 0; i < kBatch; i++) {
      msg_header h = message(MSG_SEARCH, nullptr);
      h.length = 8;
      l.m.node(0).ctx->links->send(h);
      std::array<uint8_t, 16> g;
      std::memcpy(g.data(), h.guid, 16);
      guids.push_back(g);
    }
    l.run_until(2, kBatch, unused);
  }
  clk::duration b_time{};
  int64_t relayed = 0;
  size_t next = 0;
  l.b_passes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      msg_header r = message(MSG_SEARCH_REPLY, guids[next].data());
      next = (next + 1) % guids.size();
      l.m.node(2).ctx->links->send(r);
    }
    l.run_until(0, kBatch, b_time);
    relayed += kBatch;
  }
  report(state, b_time, relayed, l.b_passes);
}
BENCHMARK(BM_RelayReply) RELAY_ARGS;

// What B must spend on every relayed message whatever the routing costs:
// decrypting its 2088 bytes, checking the digest, encrypting them again.
void BM_RelayCipherShare(benchmark::State& state) {
  C_Blowfish rx, tx;
  const uint8_t key[16] = {1, 2, 3};
  rx.set_key(key, 16);
  tx.set_key(key, 16);
  std::vector<uint8_t> buf(40 + kPayload, 0x33);
  msg_header h = message(MSG_SEARCH, nullptr);
  for (auto _ : state) {
    rx.decrypt_cumulative(buf.data(), buf.size());
    benchmark::DoNotOptimize(msg_md5_ok(h));
    tx.encrypt_cumulative(buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RelayCipherShare);

void BM_RelayBlowfishOnly(benchmark::State& state) {
  C_Blowfish rx, tx;
  const uint8_t key[16] = {1, 2, 3};
  rx.set_key(key, 16);
  tx.set_key(key, 16);
  std::vector<uint8_t> buf(40 + kPayload, 0x33);
  for (auto _ : state) {
    rx.decrypt_cumulative(buf.data(), buf.size());
    tx.encrypt_cumulative(buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RelayBlowfishOnly);

void BM_RelayDigestOnly(benchmark::State& state) {
  msg_header h = message(MSG_SEARCH, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(msg_md5_ok(h));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RelayDigestOnly);

// The price of one socket call here: a receive that finds nothing, on a
// connected loopback socket (B makes one per link and pass).
void BM_SocketRecvEmpty(benchmark::State& state) {
  socket_handle listener;
  if (listener.create_tcp() != 0 || listener.bind_any(0) != 0 || listener.listen(1) != 0) std::abort();
  socket_handle client;
  if (client.create_tcp() != 0) std::abort();
  (void)client.connect(parse_dotted_address("127.0.0.1"), listener.local_port());
  accept_result a = listener.accept();
  if (a.status != ACCEPT_OK || a.sock.set_nonblocking() != 0) std::abort();
  uint8_t buf[64];
  for (auto _ : state) benchmark::DoNotOptimize(a.sock.recv(buf, sizeof buf));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SocketRecvEmpty);

// Resident set size in bytes, from the kernel's account of this process.
long resident_bytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * 4096;
}

// One hub with N idle admitted links to N peers, all in this process: the
// growth of the resident set divided by the 2N link ends (every link has a
// queue and a connection at both ends).
void BM_IdleLinkMemory(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    msgtest::mesh m(n + 1);
    const long before = resident_bytes();
    for (int i = 1; i <= n; i++)
      if (!m.link(i, 0)) std::abort();
    m.settle();
    const long after = resident_bytes();
    state.counters["links"] = n;
    state.counters["rss_growth_MB"] = double(after - before) / 1048576.0;
    state.counters["MB_per_link_end"] = n ? double(after - before) / (2.0 * n) / 1048576.0 : 0.0;
  }
  state.counters["queue_object_KB"] =
      (3.0 * double(QUEUE_ROUTETABLE_SIZE) * (16 + 4) + double(QUEUE_LINK_CAPACITY) * double(sizeof(msg_header)) +
       double(sizeof(queue))) / 1024.0;
  state.counters["connection_object_KB"] = sizeof(connection) / 1024.0;
}
BENCHMARK(BM_IdleLinkMemory)->Arg(0)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
