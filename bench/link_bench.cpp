// Link hot paths over loopback: whole handshakes between two in-process
// connections (two private-key operations each, one per side) for 1024-,
// 2048- and 4096-bit keys, and the encrypted stream of one established link,
// beside the Blowfish cumulative-chaining passes the stream is made of.
// bench/compare_link_openssl.sh sets the handshake rate against
// `openssl speed rsaN` and the stream against the cipher pass.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "crypto/keygen.h"
#include "crypto/keystore.h"
#include "crypto/rsa.h"
#include "crypto/sha1.h"
#include "net/connection.h"
#include "net/net_context.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/crypto/splitmix_source.h"

namespace {

const rsa_private_key& bench_key(unsigned bits, int slot) {
  static rsa_private_key keys[3][2];
  const int b = bits == 1024 ? 0 : bits == 2048 ? 1 : 2;
  rsa_private_key& k = keys[b][slot];
  if (k.bits == 0) {
    splitmix_source src{0xC0FFEE0000000000ull + bits * 16 + unsigned(slot)};
    if (!rsa_generate_key(k, bits, 65537, src)) std::abort();
  }
  return k;
}

// A node with its own clock, key and seeded generator; the log is silent.
struct bench_node {
  bench_node(unsigned bits, int slot, uint8_t seed) : ctx(clock) {
    ctx.log.close();
    ctx.log.threshold = 0;
    ctx.own_private_key = bench_key(bits, slot);
    private_key_hash(ctx.own_private_key, ctx.own_key_hash);
    ctx.rng.bytes_needed = 0;
    for (int i = 0; i < 32; i++) ctx.rng.state[i] = uint8_t(seed * 37 + i);
    ctx.prof.conspeed = 30000;  // the full 32 KB send window
  }
  manual_clock clock;
  net_context ctx;
};

void trust(bench_node& a, const bench_node& b) {
  auto e = std::make_unique<public_key_entry>();
  e->key = rsa_public_part(b.ctx.own_private_key);
  key_hash(e->key, e->key_hash);
  a.ctx.trusted_keys.push_back(std::move(e));
}

struct listener {
  listener() {
    if (sock.create_tcp() || sock.set_reuse_address() || sock.bind_any(0) || sock.listen(16) ||
        sock.set_nonblocking())
      std::abort();
    port = sock.local_port();
  }
  socket_handle sock;
  uint16_t port = 0;
};

bool established(const connection& c) { return c.handshake_stage() == 4 && c.state == CONN_OPEN; }

// Opens a -> b and drives both ends until the stream is up.
bool link_up(connection& out, connection& in, listener& l) {
  out.open_outgoing("127.0.0.1", l.port, nullptr);
  for (int i = 0; i < 100000 && out.state != CONN_OPEN; i++)
    if (out.run(0, 0) == RUN_DEAD) return false;
  accept_result r;
  for (int i = 0; i < 100000 && r.status != ACCEPT_OK; i++) r = l.sock.accept();
  if (r.status != ACCEPT_OK) return false;
  ipv4_sockaddr peer = make_ipv4_sockaddr(r.address, r.port);
  in.open_incoming(std::move(r.sock), &peer);
  for (int i = 0; i < 1000000; i++) {
    if (established(out) && established(in)) return true;
    (void)out.run(-1, -1);
    (void)in.run(-1, -1);
    if (out.state != CONN_OPEN || in.state != CONN_OPEN) return false;
  }
  return false;
}

void BM_link_handshake(benchmark::State& state) {
  const unsigned bits = unsigned(state.range(0));
  bench_node a(bits, 0, 1), b(bits, 1, 2);
  trust(a, b);
  trust(b, a);
  listener l;
  for (auto _ : state) {
    connection out(a.ctx), in(b.ctx);
    if (!link_up(out, in, l)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["handshakes_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_link_handshake)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// The cipher passes the stream does per byte: one encryption at the
// sender, one decryption at the receiver.
void BM_bf_cumulative(benchmark::State& state) {
  const bool both = state.range(0) != 0;
  std::vector<uint8_t> buf(RING_SIZE, 0x5A);
  C_Blowfish e, d;
  e.set_key(reinterpret_cast<const uint8_t*>("bench session key 0123456789abcdef0123456789abcdef012"), 56);
  d = e;
  for (auto _ : state) {
    e.encrypt_cumulative(buf.data(), buf.size());
    if (both) d.decrypt_cumulative(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * RING_SIZE);
}
BENCHMARK(BM_bf_cumulative)->Arg(0)->Arg(1)->ArgNames({"decrypt_too"});

struct stream_link {
  stream_link() : a(1024, 0, 3), b(1024, 1, 4), out(a.ctx), in(b.ctx) {
    trust(a, b);
    trust(b, a);
    if (!link_up(out, in, l)) std::abort();
    out.peer_max_chunk = in.peer_max_chunk = RING_SIZE;
  }
  bench_node a, b;
  listener l;
  connection out, in;
};

constexpr int kStreamBatch = 4 << 20;  // bytes per timed iteration

// Queues up to the window on the sender and runs it; returns bytes queued.
int feed(connection& out, const uint8_t* src, int left) {
  int n = out.send_space();
  if (n > left) n = left & ~7;
  if (n > 0 && out.send_bytes(src, n) != 0) n = 0;
  (void)out.run(0, -1);
  return n > 0 ? n : 0;
}

// Both ends driven by one thread: every byte is encrypted and decrypted
// here (compare with BM_bf_cumulative/decrypt_too:1).
void BM_link_stream_one_thread(benchmark::State& state) {
  stream_link s;
  std::vector<uint8_t> src(RING_SIZE, 0xA5), dst(RING_SIZE);
  for (auto _ : state) {
    int queued = 0, got = 0;
    while (got < kStreamBatch) {
      if (queued < kStreamBatch) queued += feed(s.out, src.data(), kStreamBatch - queued);
      (void)s.in.run(-1, 0);
      const int r = s.in.bytes_readable();
      if (r > 0) got += s.in.recv_bytes(dst.data(), r);
      if (s.in.state != CONN_OPEN || s.out.state != CONN_OPEN) {
        state.SkipWithError("link closed");
        return;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kStreamBatch);
}
BENCHMARK(BM_link_stream_one_thread)->Unit(benchmark::kMillisecond);

// Sender and receiver on their own threads (each connection stays on one
// thread): the link as one node sees it, compared with one cipher pass
// (BM_bf_cumulative/decrypt_too:0).
void BM_link_stream_two_threads(benchmark::State& state) {
  stream_link s;
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> dst(RING_SIZE);
    while (!stop.load(std::memory_order_relaxed)) {
      (void)s.in.run(-1, 0);
      const int r = s.in.bytes_readable();
      if (r > 0) received.fetch_add(s.in.recv_bytes(dst.data(), r), std::memory_order_release);
      if (s.in.state != CONN_OPEN) break;
    }
  });
  std::vector<uint8_t> src(RING_SIZE, 0xA5);
  int64_t total = 0;
  for (auto _ : state) {
    int queued = 0;
    while (queued < kStreamBatch) queued += feed(s.out, src.data(), kStreamBatch - queued);
    total += kStreamBatch;
    while (s.out.tx_pending > 0) (void)s.out.run(0, -1);
    while (received.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
  stop = true;
  reader.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * kStreamBatch);
}
BENCHMARK(BM_link_stream_two_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
