// The connection's state machine, rings and stream operations over real
// loopback sockets, with time from a manual clock.
#include "net/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/blowfish.h"
#include "net/address_policy.h"
#include "net/net_context.h"
#include "net/resolver.h"
#include "net/ring.h"
#include "tests/net/net_test_util.h"
#include "tests/platform/os_traits.h"

namespace {

using namespace net_test;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed * 31 + i * 13 + (i >> 9));
  return v;
}

// ---------------------------------------------------------------- ring helpers

// A cipher pass applied in place across the ring's end, from any start
// offset, equals the same pass over the bytes laid out linearly.
TEST(Ring, BlocksAcrossTheWrapEqualLinearPass) {
  C_Blowfish key;
  key.set_key(reinterpret_cast<const uint8_t*>("ring test key"), 13);
  for (int start = RING_SIZE - 24; start < RING_SIZE; start++) {
    for (int len : {8, 16, 21, 40, 64}) {
      std::vector<uint8_t> ring(RING_SIZE);
      for (int i = 0; i < RING_SIZE; i++) ring[size_t(i)] = uint8_t(i * 7 + 3);
      std::vector<uint8_t> linear(static_cast<size_t>(len));
      ring_read(ring.data(), start, linear.data(), len);

      C_Blowfish a = key, b = key;
      ring_blocks(ring.data(), start, len, [&](uint8_t* p, int n) { a.encrypt_cumulative(p, size_t(n)); });
      b.encrypt_cumulative(linear.data(), size_t(len));

      std::vector<uint8_t> back(static_cast<size_t>(len));
      ring_read(ring.data(), start, back.data(), len);
      ASSERT_EQ(back, linear) << "start " << start << " len " << len;
      ASSERT_EQ(std::memcmp(a.send_chain, b.send_chain, 8), 0);
      // Bytes outside the range are untouched.
      const int after = ring_advance(start, len);
      ASSERT_EQ(ring[size_t(after)], uint8_t(after * 7 + 3));
    }
  }
}

// The out-of-place passes give what a copy followed by the in-place pass
// gives, from any start offset, with or without a tail, in both directions.
TEST(Ring, OutOfPlaceBlocksEqualCopyThenPass) {
  C_Blowfish key;
  key.set_key(reinterpret_cast<const uint8_t*>("ring test key"), 13);
  for (int start : {0, 8, 100, RING_SIZE - 40, RING_SIZE - 21, RING_SIZE - 16, RING_SIZE - 3, RING_SIZE - 1}) {
    for (int len : {5, 8, 16, 21, 40, 64, 2088}) {
      std::vector<uint8_t> ring(RING_SIZE);
      for (int i = 0; i < RING_SIZE; i++) ring[size_t(i)] = uint8_t(i * 7 + 3);
      // Out of the ring: decrypt into a linear buffer.
      std::vector<uint8_t> want(static_cast<size_t>(len)), got(static_cast<size_t>(len));
      C_Blowfish a = key, b = key;
      ring_read(ring.data(), start, want.data(), len);
      b.decrypt_cumulative(want.data(), size_t(len));
      ring_blocks_from(ring.data(), start, got.data(), len,
                       [&](const uint8_t* in, uint8_t* out, int n) { a.decrypt_cumulative_to(in, out, size_t(n)); });
      ASSERT_EQ(got, want) << "from: start " << start << " len " << len;
      ASSERT_EQ(std::memcmp(a.recv_chain, b.recv_chain, 8), 0);

      // Into the ring: encrypt from a linear buffer.
      const std::vector<uint8_t> src = pattern(size_t(len), uint8_t(len));
      std::vector<uint8_t> ring2 = ring;
      ring_write(ring2.data(), start, src.data(), len);
      ring_blocks(ring2.data(), start, len, [&](uint8_t* p, int n) { b.encrypt_cumulative(p, size_t(n)); });
      ring_blocks_into(ring.data(), start, src.data(), len,
                       [&](const uint8_t* in, uint8_t* out, int n) { a.encrypt_cumulative_to(in, out, size_t(n)); });
      ASSERT_EQ(ring, ring2) << "into: start " << start << " len " << len;
      ASSERT_EQ(std::memcmp(a.send_chain, b.send_chain, 8), 0);
    }
  }
}

// ---------------------------------------------------------------- fixture

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = make_test_node(clock, {.key_slot = 1, .rng_seed = 101});
    b = make_test_node(clock, {.key_slot = 2, .rng_seed = 102});
    trust_each_other(*a, *b);
  }
  manual_clock clock;
  std::unique_ptr<net_context> a, b;
  loopback_listener l;
};

// ---------------------------------------------------------------- resolving and connecting

TEST_F(ConnectionTest, DottedAddressNeedsNoResolver) {
  log_capture log(*a);
  connection c(*a);
  c.open_outgoing("127.0.0.1", l.port, nullptr);
  EXPECT_EQ(c.state, CONN_RESOLVING);
  EXPECT_EQ(c.remote_port, l.port);
  EXPECT_EQ(c.remote_addr.address, loopback_address());
  EXPECT_EQ(ipv4_port_host(c.remote_addr), l.port);
  const int r = c.run(-1, -1);
  EXPECT_TRUE(r == RUN_CONNECTING || r == CONN_OPEN) << r;
  EXPECT_TRUE(log.lines.empty()) << log.dump();
  EXPECT_NE(c.local_address(), 0u);
}

TEST_F(ConnectionTest, NameWithoutResolverFails) {
  log_capture log(*a);
  connection c(*a);
  c.open_outgoing("peer.example", l.port, nullptr);
  EXPECT_EQ(c.remote_addr.address, IPV4_NONE);
  EXPECT_EQ(c.run(-1, -1), RUN_DEAD);
  EXPECT_EQ(c.state, CONN_DEAD);
  EXPECT_TRUE(log.has(LOG_WARNING, "connection: error resolving hostname")) << log.dump();
  EXPECT_EQ(c.close_reason, CLOSE_CANNOT_RESOLVE);
}

TEST_F(ConnectionTest, EmptyHostIsDead) {
  connection c(*a);
  c.open_outgoing("", l.port, nullptr);
  EXPECT_EQ(c.run(-1, -1), RUN_DEAD);
  EXPECT_EQ(c.state, CONN_DEAD);
}

// A name waits in the resolver (result 1) until its look-up is done, then
// the link connects to the address it gave.
TEST_F(ConnectionTest, NamePendingThenResolvedAndConnected) {
  std::atomic<bool> release{false};
  C_NameResolver resolver(clock, 4, [&](const char*, uint32_t& addr) {
    while (!release.load()) std::this_thread::yield();
    addr = loopback_address();
    return 0;
  });
  connection c(*a);
  c.open_outgoing("peer.example", l.port, &resolver);
  for (int i = 0; i < 5; i++) EXPECT_EQ(c.run(-1, -1), RUN_RESOLVING);
  release = true;
  int r = RUN_RESOLVING;
  for (int i = 0; i < 1000000 && r == RUN_RESOLVING; i++) {
    r = c.run(-1, -1);
    if (r == RUN_RESOLVING) std::this_thread::yield();
  }
  EXPECT_TRUE(r == RUN_CONNECTING || r == CONN_OPEN) << r;
  EXPECT_EQ(c.remote_addr.address, loopback_address());
  EXPECT_EQ(l.accept_one().status, ACCEPT_OK);
}

// The resolver's look-up never finishes: the 20 s limit covers resolving.
TEST_F(ConnectionTest, ResolvingEndsAtTimeLimit) {
  C_NameResolver resolver(clock, 4, {}, [](std::thread&, std::function<void()>) { return false; });
  connection c(*a);
  c.open_outgoing("peer.example", l.port, &resolver);
  EXPECT_EQ(c.run(-1, -1), RUN_RESOLVING);
  clock.advance_ms(20000);
  EXPECT_EQ(c.run(-1, -1), RUN_RESOLVING);
  clock.advance_ms(1);
  EXPECT_EQ(c.run(-1, -1), RUN_DEAD);
  EXPECT_EQ(c.state, CONN_DEAD);
}

TEST_F(ConnectionTest, AccessListDenies) {
  a->prof.ac_use = 1;
  access_entry deny;
  ASSERT_TRUE(parse_access_entry("D127.0.0.0/8", deny));
  a->access_list.push_back(deny);
  connection c(*a);
  c.open_outgoing("127.0.0.1", l.port, nullptr);
  EXPECT_EQ(c.run(-1, -1), RUN_DENIED);
  EXPECT_EQ(c.state, CONN_DENIED);
  EXPECT_EQ(c.run(-1, -1), RUN_DENIED);
}

// A refused connect fails asynchronously (Linux reports loopback refusals
// after EINPROGRESS): the poll's error condition or pending socket error
// ends the link.
TEST_F(ConnectionTest, RefusedConnectIsDead) {
  uint16_t closed_port;
  {
    loopback_listener gone;
    closed_port = gone.port;
  }
  log_capture log(*a);
  connection c(*a);
  c.open_outgoing("127.0.0.1", closed_port, nullptr);
  EXPECT_EQ(c.run(-1, -1), RUN_CONNECTING);
  int r = RUN_CONNECTING;
  for (int i = 0; i < 100000 && r == RUN_CONNECTING; i++) r = c.run(-1, -1);
  EXPECT_EQ(r, RUN_DEAD);
  EXPECT_EQ(c.state, CONN_DEAD);
  EXPECT_TRUE(log.has(LOG_ERROR, "connection::run: select() notified of error")) << log.dump();
}

// ---------------------------------------------------------------- time limit

// A caller that connects and says nothing hears nothing and is dropped
// once more than 20 s have passed, also across the tick's wrap.
TEST_F(ConnectionTest, SilentCallerDiesAfterTwentySeconds) {
  clock.set_tick(0xFFFFF000u);
  connection c(*b);
  socket_handle raw = raw_connect(l.port);
  c.open_incoming(l.accept_one().sock, nullptr);
  EXPECT_EQ(c.remote_port, 0);
  EXPECT_EQ(c.run(-1, -1), RUN_IDLE);
  clock.advance_ms(20000);
  EXPECT_EQ(c.run(-1, -1), RUN_IDLE);
  clock.advance_ms(1);
  EXPECT_EQ(c.run(-1, -1), RUN_DEAD);
  EXPECT_EQ(c.state, CONN_DEAD);
  EXPECT_EQ(c.total_sent, 0u);
  std::vector<uint8_t> heard;
  EXPECT_TRUE(read_available(raw, heard));
  EXPECT_TRUE(heard.empty());
}

TEST_F(ConnectionTest, EstablishedLinkOutlivesTheLimit) {
  link_pair p = establish(*a, *b, l);
  clock.advance_seconds(3600);
  EXPECT_EQ(p.out->run(-1, -1), RUN_IDLE);
  EXPECT_EQ(p.in->run(-1, -1), RUN_IDLE);
}

// Both ends of a link get the profile's user time-out; 0 (or less) leaves
// the system's own, as a fresh socket has it.
TEST_F(ConnectionTest, LinkSocketsGetTheUserTimeout) {
  SKIP_WITHOUT_USER_TIMEOUT();
  socket_handle fresh;
  ASSERT_EQ(0, fresh.create_tcp());
  uint32_t system_ms = 0;
  ASSERT_EQ(0, fresh.user_timeout(system_ms));
  const struct {
    int32_t seconds;
    uint32_t ms;
  } cases[] = {{LINK_USER_TIMEOUT_DEFAULT_S, 120000}, {7, 7000}, {0, system_ms}, {-5, system_ms},
               {LINK_USER_TIMEOUT_MAX_S + 1, uint32_t(LINK_USER_TIMEOUT_MAX_S) * 1000}};
  for (const auto& c : cases) {
    a->prof.linkusertimeout = b->prof.linkusertimeout = c.seconds;
    link_pair p = open_link(*a, *b, l);
    for (const connection* end : {p.out.get(), p.in.get()}) {
      uint32_t got = 1;
      ASSERT_EQ(0, end->sock.user_timeout(got)) << c.seconds;
      EXPECT_EQ(got, c.ms) << c.seconds << (end == p.out.get() ? " outgoing" : " incoming");
    }
  }
}

// ---------------------------------------------------------------- stream

TEST_F(ConnectionTest, NothingReadableBeforeStageFour) {
  connection c(*b);
  socket_handle raw = raw_connect(l.port);
  c.open_incoming(l.accept_one().sock, nullptr);
  uint8_t buf[32] = {};
  EXPECT_EQ(c.recv_bytes(buf, 16), -1);
  ASSERT_TRUE(send_all(raw, buf, 30));  // less than a hello
  ASSERT_TRUE(pump({&c}, [&] { return c.rx_unread == 30; }));
  EXPECT_EQ(c.handshake_stage(), 1);
  EXPECT_EQ(c.bytes_readable(), 0);
  EXPECT_EQ(c.recv_bytes(buf, 16), -1);
  EXPECT_EQ(c.rx_unread, 30);
}

TEST_F(ConnectionTest, RunWithZeroLimitsMovesNothing) {
  link_pair p = establish(*a, *b, l);
  auto data = pattern(256, 1);
  ASSERT_EQ(p.out->send_bytes(data.data(), 256), 0);
  const uint32_t sent = p.out->total_sent, recv = p.out->total_recv;
  for (int i = 0; i < 10; i++) EXPECT_EQ(p.out->run(0, 0), RUN_IDLE);
  EXPECT_EQ(p.out->total_sent, sent);
  EXPECT_EQ(p.out->total_recv, recv);
  EXPECT_EQ(p.out->tx_pending, 256);
  // A send limit below the pending amount is a full call.
  EXPECT_EQ(p.out->run(0, 100), RUN_BUSY);
  EXPECT_EQ(p.out->tx_pending, 156);
}

TEST_F(ConnectionTest, GracefulCloseFlushesThenCloses) {
  link_pair p = establish(*a, *b, l);
  auto data = pattern(104, 2);
  ASSERT_EQ(p.out->send_bytes(data.data(), 104), 0);
  p.out->close(false);
  EXPECT_EQ(p.out->state, CONN_CLOSING);
  EXPECT_EQ(p.out->run(0, 0), RUN_CLOSING);
  EXPECT_EQ(p.out->run(-1, 0), RUN_CLOSING);
  EXPECT_EQ(p.out->run(-1, -1), RUN_CLOSED);
  EXPECT_EQ(p.out->state, CONN_CLOSED);
  EXPECT_EQ(p.out->run(-1, -1), RUN_CLOSED);
  std::vector<uint8_t> got(104);
  ASSERT_TRUE(pump({p.in.get()}, [&] { return p.in->bytes_readable() >= 104; }))
      << p.in->state << " " << p.in->rx_unread << " " << p.in->total_recv << " " << p.out->total_sent;
  EXPECT_EQ(p.in->recv_bytes(got.data(), 104), 104);
  EXPECT_EQ(got, data);
}

TEST_F(ConnectionTest, PeerCloseEndsTheLink) {
  link_pair p = establish(*a, *b, l);
  p.in.reset();
  ASSERT_TRUE(pump({p.out.get()}, [&] { return p.out->state != CONN_OPEN; }));
  EXPECT_EQ(p.out->state, CONN_CLOSED);
  EXPECT_EQ(p.out->run(-1, -1), RUN_CLOSED);
}

struct close_case {
  int32_t from;
  bool immediate;
  int32_t to;
};

TEST(ConnectionClose, Transitions) {
  const close_case cases[] = {
      {CONN_RESOLVING, false, CONN_CLOSED}, {CONN_CONNECTING, false, CONN_CLOSED}, {CONN_DEAD, true, CONN_DEAD},
      {CONN_CLOSED, false, CONN_CLOSED},    {CONN_DENIED, true, CONN_CLOSED},      {CONN_OPEN, true, CONN_CLOSED},
      {CONN_OPEN, false, CONN_CLOSING},     {CONN_CLOSING, true, CONN_CLOSED},
  };
  manual_clock clock;
  auto n = make_test_node(clock);
  for (const close_case& cc : cases) {
    connection c(*n);
    c.state = cc.from;
    c.close(cc.immediate);
    EXPECT_EQ(c.state, cc.to) << "from " << cc.from << " immediate " << cc.immediate;
  }
}

// With every limit opened up the rings wrap many times in both directions;
// in stealth mode the stream starts at an arbitrary offset, so blocks
// straddle the ring's end as well. Fast links send across the wrap at once.
class RingWrap : public ::testing::TestWithParam<int32_t> {};

TEST_P(RingWrap, LargeTransfersBothWays) {
  for (int fast : {0, 1}) {
    SCOPED_TRACE(fast ? "fastlinks" : "default");
    manual_clock clock;
    auto a = make_test_node(clock, {.key_slot = 1, .rng_seed = 7, .network_name = "mesh", .presharedkey = GetParam(),
                                    .conspeed = 30000});
    auto b = make_test_node(clock, {.key_slot = 2, .rng_seed = 8, .network_name = "mesh", .presharedkey = GetParam(),
                                    .conspeed = 30000});
    trust_each_other(*a, *b);
    a->prof.fastlinks = b->prof.fastlinks = fast;
    loopback_listener l;
    link_pair p = establish(*a, *b, l);
    for (connection* c : {p.out.get(), p.in.get()}) {
      ASSERT_TRUE(pump({p.out.get(), p.in.get()}, [&] { return c->skip_peer_padding(); }));
      c->peer_max_chunk = 32768;
    }
    if (GetParam()) {
      // The seeds give both directions a stream start off the 8-byte grid.
      EXPECT_NE(p.out->own_handshake_len() % 8, 0);
      EXPECT_NE(p.in->own_handshake_len() % 8, 0);
    }
    auto ab = pattern(300000, 3), ba = pattern(200000, 4);
    EXPECT_EQ(transfer(*p.out, *p.in, ab), ab);
    EXPECT_EQ(transfer(*p.in, *p.out, ba), ba);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, RingWrap, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "stealth" : "plain"; });

// A send that reaches the ring's end stops there; the wrapped rest goes in
// the next call. A fast link sends both parts in one call.
TEST_F(ConnectionTest, SendAtRingEnd) {
  for (int fast : {0, 1}) {
    SCOPED_TRACE(fast ? "fastlinks" : "default");
    a->prof.conspeed = b->prof.conspeed = 30000;
    a->prof.fastlinks = fast;
    link_pair p = establish(*a, *b, l);
    connection& out = *p.out;
    connection& in = *p.in;
    out.peer_max_chunk = 32768;
    // Move tx_pos to 40 bytes before the end.
    const int filler = (RING_SIZE - 40 - out.tx_pos - out.tx_pending) & ~7;
    auto fill = pattern(size_t(filler), 5);
    ASSERT_EQ(transfer(out, in, fill), fill);
    ASSERT_EQ(out.tx_pending, 0);
    const int before_end = RING_SIZE - out.tx_pos;
    ASSERT_GE(before_end, 40);
    ASSERT_LT(before_end, 48);
    auto data = pattern(200, 6);
    ASSERT_EQ(out.send_bytes(data.data(), 200), 0);
    EXPECT_EQ(out.run(0, -1), RUN_BUSY);
    if (!fast) {
      EXPECT_EQ(out.tx_pos, 0);
      EXPECT_EQ(out.tx_pending, 200 - before_end);
      EXPECT_EQ(out.run(0, -1), RUN_BUSY);
    }
    EXPECT_EQ(out.tx_pending, 0);
    EXPECT_EQ(out.tx_pos, 200 - before_end);
    std::vector<uint8_t> got(200);
    ASSERT_TRUE(pump({&in}, [&] { return in.bytes_readable() >= 200; }));
    EXPECT_EQ(in.recv_bytes(got.data(), 200), 200);
    EXPECT_EQ(got, data);
  }
}

TEST_F(ConnectionTest, SendBytesRefusesToOverrunTheRing) {
  connection c(*a);
  c.open_outgoing("127.0.0.1", l.port, nullptr);
  std::vector<uint8_t> big(RING_SIZE);
  const int free_part = RING_SIZE - c.tx_pending;
  EXPECT_EQ(c.send_bytes(big.data(), free_part + 8), -1);
  EXPECT_EQ(c.send_bytes(big.data(), -8), -1);
  EXPECT_EQ(c.send_bytes(big.data(), 0), 0);
  EXPECT_EQ(c.tx_pending, 552);
  EXPECT_EQ(c.send_bytes(big.data(), free_part), 0);
  EXPECT_EQ(c.tx_pending, RING_SIZE);
}

// Lengths off the block grid are logged and only whole blocks change.
TEST_F(ConnectionTest, PartialBlocksAreLoggedAndLeftAlone) {
  log_capture log(*a);
  connection c(*a);
  c.cipher_session.set_key(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
  uint8_t buf[13];
  for (int i = 0; i < 13; i++) buf[i] = uint8_t(i);
  c.encrypt_buffer(buf, 13);
  EXPECT_TRUE(log.has(LOG_CRITICAL, "connection::encrypt_buffer(): len=13 (&7)")) << log.dump();
  for (int i = 8; i < 13; i++) EXPECT_EQ(buf[i], i);
  c.decrypt_buffer(buf, 13);
  EXPECT_TRUE(log.has(LOG_CRITICAL, "connection::decrypt_buffer(): len=13 (&7)")) << log.dump();
  for (int i = 0; i < 13; i++) EXPECT_EQ(buf[i], i);
}

TEST_F(ConnectionTest, DestroyWipesEverything) {
  link_pair p = establish(*a, *b, l);
  connection& c = *p.out;
  ASSERT_TRUE(c.cipher_session.keyed);
  c.destroy();
  EXPECT_FALSE(c.sock.valid());
  EXPECT_FALSE(c.cipher_session.keyed);
  EXPECT_FALSE(c.cipher_own_hello.keyed);
  EXPECT_FALSE(c.cipher_peer_hello.keyed);
  for (uint32_t w : c.cipher_session.P) EXPECT_EQ(w, 0u);
  EXPECT_EQ(c.run(-1, -1), RUN_DEAD);
  c.destroy();  // twice is harmless
}

// ---------------------------------------------------------------- send window

struct window_case {
  int32_t conspeed;
  int32_t peer_max_chunk;  // 0: the default grant after reset
  int window;
};

TEST(SendWindow, ByConspeedAndGrant) {
  const window_case cases[] = {
      {0, 32768, 512},      {63, 32768, 512},       {64, 32768, 2048},     {383, 32768, 2048},
      {384, 32768, 4096},   {1599, 32768, 4096},    {1600, 32768, 8192},   {19999, 32768, 8192},
      {20000, 32768, 32768}, {128, 8192, 2048},     {30000, 0, 2048},      {30000, 64, 64},
      {-5, 32768, 512},
  };
  manual_clock clock;
  auto n = make_test_node(clock);
  for (const window_case& wc : cases) {
    n->prof.conspeed = wc.conspeed;
    connection c(*n);
    c.open_outgoing("127.0.0.1", 9, nullptr);
    if (wc.peer_max_chunk) c.peer_max_chunk = wc.peer_max_chunk;
    EXPECT_EQ(c.send_window(), wc.window) << "conspeed " << wc.conspeed << " grant " << wc.peer_max_chunk;
  }
}

// send_space is what is left of the window after the pending bytes (the
// whole reserved handshake counts), on the 8-byte grid, never negative.
TEST(SendWindow, SpaceAfterPending) {
  struct space_case {
    int32_t conspeed;
    int32_t psk;
    int queued;
  };
  const space_case cases[] = {{128, 0, 0}, {128, 0, 100}, {30, 0, 0}, {128, 1, 0}, {30000, 1, 13}};
  manual_clock clock;
  for (const space_case& sc : cases) {
    auto n = make_test_node(clock, {.rng_seed = 9, .network_name = "mesh", .presharedkey = sc.psk,
                                    .conspeed = sc.conspeed});
    connection c(*n);
    c.open_outgoing("127.0.0.1", 9, nullptr);
    std::vector<uint8_t> q(size_t(sc.queued) + 1);
    ASSERT_EQ(c.send_bytes(q.data(), sc.queued), 0);
    int expect = c.send_window() - c.own_handshake_len() - sc.queued;
    expect = expect < 0 ? 0 : expect & ~7;
    EXPECT_EQ(c.send_space(), expect) << sc.conspeed << "/" << sc.psk << "/" << sc.queued;
    EXPECT_EQ(c.send_space() % 8, 0);
  }
}

// ---------------------------------------------------------------- rates

class Rates : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set_tick(0xFFFFFF00u);  // the samples straddle the tick's wrap
    n = make_test_node(clock);
    c = std::make_unique<connection>(*n);
    c->open_outgoing("127.0.0.1", 9, nullptr);
  }
  std::pair<int32_t, int32_t> rates() {
    int32_t s = -1, r = -1;
    c->update_rates(&s, &r);
    EXPECT_EQ(s, c->send_rate);
    EXPECT_EQ(r, c->recv_rate);
    return {s, r};
  }
  manual_clock clock;
  std::unique_ptr<net_context> n;
  std::unique_ptr<connection> c;
};

TEST_F(Rates, NoTrafficIsZero) {
  EXPECT_EQ(rates(), std::make_pair(0, 0));
  clock.advance_ms(500);
  EXPECT_EQ(rates(), std::make_pair(0, 0));
  c->update_rates(nullptr, nullptr);  // outputs are optional
}

TEST_F(Rates, AverageSinceOldestSampleRounded) {
  clock.advance_ms(3);
  c->total_sent = 2;
  c->total_recv = 1;
  EXPECT_EQ(rates(), std::make_pair(667, 333));  // 666.7 and 333.3 per second
  EXPECT_EQ(c->rate_pos, 0);                     // 3 ms after reset: no sample yet
}

TEST_F(Rates, OneSamplePerHundredMilliseconds) {
  clock.advance_ms(100);
  c->total_sent = 1000;
  EXPECT_EQ(rates().first, 10000);
  EXPECT_EQ(c->rate_pos, 1);
  clock.advance_ms(50);
  c->total_sent = 1500;
  EXPECT_EQ(rates().first, 10000);  // 1500 bytes over 150 ms, from the reset sample
  EXPECT_EQ(c->rate_pos, 1);        // 50 ms after the newest: not recorded
  clock.advance_ms(50);
  (void)rates();
  EXPECT_EQ(c->rate_pos, 2);
}

// The average covers the last 30 samples: after a burst, 30 quiet samples
// bring the rate back to zero.
TEST_F(Rates, WindowOfThirtySamples) {
  for (int i = 0; i < 30; i++) {
    clock.advance_ms(100);
    c->total_sent += 100;
    (void)rates();
  }
  EXPECT_EQ(c->rate_pos, 0);
  EXPECT_EQ(c->send_rate, 1000);
  for (int i = 0; i < 29; i++) {
    clock.advance_ms(100);
    (void)rates();
  }
  EXPECT_GT(c->send_rate, 0);
  clock.advance_ms(100);
  EXPECT_EQ(rates().first, 0);
}

}  // namespace
