// The link handshake over real loopback sockets: two nodes completing it in
// each mode, nodes refusing each other, and a scripted peer that builds its
// half of the handshake by hand to send what an honest node never would.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/log.h"
#include "crypto/blowfish.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "net/connection.h"
#include "net/net_context.h"
#include "tests/net/net_test_util.h"

namespace {

using namespace net_test;

const uint8_t CHECK_A[16] = {'c', 'h', 'e', 'c', 'k', '-', 'f', 'r', 'o', 'm', '-', 'A', '.', '.', '.', '!'};
const uint8_t CHECK_B[16] = {'c', 'h', 'e', 'c', 'k', '-', 'f', 'r', 'o', 'm', '-', 'B', '?', '?', '?', '!'};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// ---------------------------------------------------------------- complete

struct mode_case {
  const char* name;
  const char* network_a;
  int32_t psk_a;
  const char* network_b;
  int32_t psk_b;
  unsigned bits_a;
  unsigned bits_b;
  bool same_session;  // false: the check value arrives garbled (different network names)
};

class HandshakeModes : public ::testing::TestWithParam<mode_case> {};

TEST_P(HandshakeModes, CompletesAndQueuedBytesComeFirst) {
  const mode_case& m = GetParam();
  manual_clock clock;
  auto a = make_test_node(clock, {.key_bits = m.bits_a, .key_slot = 1, .rng_seed = 11,
                                  .network_name = m.network_a, .presharedkey = m.psk_a});
  auto b = make_test_node(clock, {.key_bits = m.bits_b, .key_slot = 2, .rng_seed = 22,
                                  .network_name = m.network_b, .presharedkey = m.psk_b});
  trust_each_other(*a, *b);
  log_capture log_a(*a), log_b(*b);
  loopback_listener l;

  link_pair p = open_link(*a, *b, l);
  // Queued during the handshake, as admission does with the check value.
  ASSERT_EQ(p.out->send_bytes(CHECK_A, 16), 0);
  ASSERT_EQ(p.in->send_bytes(CHECK_B, 16), 0);
  ASSERT_TRUE(pump({p.out.get(), p.in.get()}, [&] { return established(*p.out) && established(*p.in); }))
      << log_a.dump() << log_b.dump();

  connection& ca = *p.out;
  connection& cb = *p.in;
  const bool stealth = m.psk_a && *m.network_a;
  if (!stealth) {
    EXPECT_EQ(ca.own_handshake_len(), 552);
    EXPECT_EQ(cb.own_handshake_len(), 552);
    EXPECT_EQ(ca.own_pad3, 0);
  } else {
    EXPECT_EQ(ca.mac_len, 16);
    EXPECT_EQ(cb.peer_pad1, ca.own_pad1);
    EXPECT_EQ(cb.peer_pad2, ca.own_pad2);
    EXPECT_EQ(cb.peer_pad3, ca.own_pad3);
    EXPECT_EQ(ca.peer_pad3, cb.own_pad3);
  }

  // Handshake material is gone once the session cipher is keyed.
  for (connection* c : {&ca, &cb}) {
    EXPECT_TRUE(c->cipher_session.keyed);
    EXPECT_FALSE(c->cipher_own_hello.keyed);
    EXPECT_FALSE(c->cipher_peer_hello.keyed);
    EXPECT_TRUE(all_zero(c->session_random, 64));
    EXPECT_TRUE(all_zero(c->peer_hello_random, 16));
    EXPECT_TRUE(all_zero(c->hello_random, 16));
  }

  // Each stream starts with what its owner queued, then the owner's pad3.
  const int need_b = 16 + (ca.own_pad3 & ~7);
  const int need_a = 16 + (cb.own_pad3 & ~7);
  ASSERT_TRUE(pump({&ca, &cb}, [&] { return cb.bytes_readable() >= need_b && ca.bytes_readable() >= need_a; }));
  EXPECT_EQ(cb.bytes_readable(), need_b);
  EXPECT_EQ(ca.total_sent, uint32_t(ca.own_handshake_len() + need_b));
  EXPECT_EQ(cb.total_recv, ca.total_sent);
  EXPECT_EQ(ca.total_recv, cb.total_sent);

  uint8_t got_b[16], got_a[16];
  ASSERT_EQ(cb.recv_bytes(got_b, 16), 16);
  ASSERT_EQ(ca.recv_bytes(got_a, 16), 16);
  EXPECT_EQ(std::memcmp(got_b, CHECK_A, 16) == 0, m.same_session);
  EXPECT_EQ(std::memcmp(got_a, CHECK_B, 16) == 0, m.same_session);
  EXPECT_TRUE(cb.skip_peer_padding());
  EXPECT_TRUE(ca.skip_peer_padding());
  EXPECT_EQ(cb.bytes_readable(), 0);

  if (m.same_session) {
    // The stream goes on in both directions under the agreed key.
    auto ab = pattern(5000, 1), ba = pattern(3000, 2);
    EXPECT_EQ(transfer(ca, cb, ab), ab);
    EXPECT_EQ(transfer(cb, ca, ba), ba);
  }
  EXPECT_FALSE(log_a.contains("connection")) << log_a.dump();
  EXPECT_FALSE(log_b.contains("connection")) << log_b.dump();

  ca.destroy();
  EXPECT_FALSE(ca.cipher_session.keyed);
  EXPECT_FALSE(ca.sock.valid());
}

INSTANTIATE_TEST_SUITE_P(
    Links, HandshakeModes,
    ::testing::Values(mode_case{"plain", "", 0, "", 0, 1024, 1024, true},
                      mode_case{"named", "mesh", 0, "mesh", 0, 1024, 1024, true},
                      mode_case{"stealth", "mesh", 1, "mesh", 1, 1024, 1024, true},
                      mode_case{"plain_mixed_keys", "", 0, "", 0, 1024, 2048, true},
                      mode_case{"stealth_mixed_keys", "mesh", 1, "mesh", 1, 2048, 1024, true},
                      // The handshake completes, but the keys differ: the
                      // check value one layer up is what catches it.
                      mode_case{"different_names_no_psk", "alpha", 0, "beta", 0, 1024, 1024, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Handshake, OwnKeyIsAcceptedWithoutTrust) {
  manual_clock clock;
  auto a = make_test_node(clock, {.key_slot = 3, .rng_seed = 5});
  auto b = make_test_node(clock, {.key_slot = 3, .rng_seed = 6});
  loopback_listener l;
  link_pair p = establish(*a, *b, l);
  EXPECT_TRUE(established(*p.out));
}

// ---------------------------------------------------------------- refusals

enum class setup { untrusted, pending, stealth_to_plain, plain_to_stealth, stealth_names_differ };

struct refusal_case {
  const char* name;
  setup kind;
  bool exact_hash;  // the logged hash is A's own (else a scrambled one)
};

class HandshakeRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(HandshakeRefusal, ListenerLogsClosesAndSendsNothing) {
  const refusal_case& rc = GetParam();
  manual_clock clock;
  node_options oa{.key_slot = 1, .rng_seed = 31}, ob{.key_slot = 2, .rng_seed = 32};
  switch (rc.kind) {
    case setup::stealth_to_plain: oa.network_name = "mesh", oa.presharedkey = 1; break;
    case setup::plain_to_stealth: ob.network_name = "mesh", ob.presharedkey = 1; break;
    case setup::stealth_names_differ:
      oa.network_name = "alpha", oa.presharedkey = 1;
      ob.network_name = "beta", ob.presharedkey = 1;
      break;
    default: break;
  }
  auto a = make_test_node(clock, oa);
  auto b = make_test_node(clock, ob);
  trust(*a, *b);
  if (rc.kind == setup::pending) add_pending(*b, *a);
  else if (rc.kind != setup::untrusted) trust(*b, *a);
  log_capture log_b(*b);
  loopback_listener l;

  link_pair p = open_link(*a, *b, l);
  ASSERT_TRUE(pump({p.out.get(), p.in.get()}, [&] { return p.in->state != CONN_OPEN; }));
  EXPECT_EQ(p.in->state, CONN_CLOSED);
  EXPECT_EQ(p.in->run(-1, -1), RUN_CLOSED);
  EXPECT_EQ(p.in->total_sent, 0u);  // nothing is said to a refused caller

  const std::string prefix = "Initial connect: Unknown Pubkey hash: ";
  ASSERT_EQ(log_b.lines.size(), 1u) << log_b.dump();
  EXPECT_EQ(log_b.lines[0].first, LOG_INFORM);
  const std::string msg = log_capture::message_of(log_b.lines[0].second);
  ASSERT_EQ(msg.size(), prefix.size() + 40) << msg;
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix);
  EXPECT_EQ(msg.substr(prefix.size()) == hash_hex(a->own_key_hash), rc.exact_hash) << msg;

  // Once the refusing side is gone the caller sees the close.
  p.in.reset();
  ASSERT_TRUE(pump({p.out.get()}, [&] { return p.out->state != CONN_OPEN; }));
  EXPECT_EQ(p.out->state, CONN_CLOSED);
  EXPECT_EQ(p.out->total_recv, 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, HandshakeRefusal,
                         ::testing::Values(refusal_case{"untrusted", setup::untrusted, true},
                                           refusal_case{"pending_only", setup::pending, true},
                                           refusal_case{"stealth_caller_plain_listener", setup::stealth_to_plain, false},
                                           refusal_case{"plain_caller_stealth_listener", setup::plain_to_stealth, false},
                                           refusal_case{"stealth_names_differ", setup::stealth_names_differ, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that echoes the caller's first 40 bytes is caught before any key
// lookup, in both modes.
class HandshakeEcho : public ::testing::TestWithParam<int32_t> {};

TEST_P(HandshakeEcho, EchoedHelloIsFeedback) {
  manual_clock clock;
  auto a = make_test_node(clock, {.key_slot = 1, .network_name = "mesh", .presharedkey = GetParam()});
  log_capture log_a(*a);
  loopback_listener l;
  connection c(*a);
  c.open_outgoing("127.0.0.1", l.port, nullptr);
  ASSERT_TRUE(pump({&c}, [&] { return c.state == CONN_OPEN; }));
  socket_handle raw = l.accept_one().sock;
  ASSERT_EQ(raw.set_nonblocking(), 0);
  std::vector<uint8_t> seen;
  ASSERT_TRUE(pump({&c}, [&] { return read_available(raw, seen) && seen.size() >= 40; }));
  ASSERT_TRUE(send_all(raw, seen.data(), 40));
  ASSERT_TRUE(pump({&c}, [&] { return c.state != CONN_OPEN; }));
  EXPECT_EQ(c.state, CONN_CLOSED);
  EXPECT_EQ(c.run(-1, -1), RUN_CLOSED);
  EXPECT_TRUE(log_a.has(LOG_ERROR, "connection: got what looks like feedback on bfpubkey.")) << log_a.dump();
  EXPECT_FALSE(log_a.contains("Unknown Pubkey"));
}

INSTANTIATE_TEST_SUITE_P(Links, HandshakeEcho, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "stealth" : "plain"; });

// ---------------------------------------------------------------- scripted peer

// Builds one direction of the handshake by hand, from the node context it
// speaks for (its key, generator and network cipher).
struct scripted_peer {
  explicit scripted_peer(net_context& c) : ctx(c) {
    stealth = ctx.stealth();
    EXPECT_EQ(random_whitened(ctx.rng, r, 16), 0);
    EXPECT_EQ(random_whitened(ctx.rng, x, 64), 0);
  }

  int pad(int i) const { return stealth ? (r[2 * i] + 256 * r[2 * i + 1]) % 4096 : 0; }

  std::vector<uint8_t> hello() {
    std::vector<uint8_t> h(40 + size_t(pad(0)));
    std::memcpy(h.data(), r, 16);
    std::memcpy(h.data() + 16, ctx.own_key_hash, 20);
    random_fill_tail(ctx.rng, h.size(), 36, h.data());
    C_Blowfish own;
    own.set_key(r, 16);
    own.encrypt_ecb(h.data() + 16, 24);
    if (stealth) {
      ctx.network_cipher.encrypt_ecb(h.data(), 16);
      ctx.network_cipher.encrypt_ecb(h.data() + 16, 24);
    }
    return h;
  }

  // The receiver's R from the first 16 bytes of its hello on the wire.
  void learn_peer_r(const uint8_t* wire16) {
    std::memcpy(peer_r, wire16, 16);
    if (stealth) ctx.network_cipher.decrypt_ecb(peer_r, 16);
  }

  // Session block, MAC and pad2 for the receiver. m is the 80-byte RSA
  // message before network binding (normally X || R'); block_net is the
  // cipher used for the stealth layer of block and MAC.
  std::vector<uint8_t> session_part(const rsa_public_key& to, std::vector<uint8_t> m, C_Blowfish& block_net) {
    if (ctx.network_name_set && m.size() >= 64) ctx.network_cipher.encrypt_ecb(m.data(), 64);
    const size_t mac = stealth ? 16 : 0;
    std::vector<uint8_t> out(512 + mac + size_t(pad(1)));
    int k = 0;
    EXPECT_EQ(rsa_public_encrypt(out.data(), &k, m.data(), int(m.size()), to, ctx.rng), 0);
    random_fill_tail(ctx.rng, 512, size_t(k), out.data());
    if (stealth) {
      block_net.encrypt_ecb(out.data(), 512);
      for (int i = 0; i < 16; i++) out[512 + i] = uint8_t(~peer_r[i]);
      block_net.encrypt_ecb(out.data() + 512, 16);
    }
    C_Blowfish own;
    own.set_key(r, 16);
    own.encrypt_cumulative(out.data(), 512 + mac);
    return out;
  }

  std::vector<uint8_t> normal_message() const {
    std::vector<uint8_t> m(80);
    std::memcpy(m.data(), x, 64);
    std::memcpy(m.data() + 64, peer_r, 16);
    return m;
  }

  net_context& ctx;
  bool stealth = false;
  uint8_t r[16];
  uint8_t x[64];
  uint8_t peer_r[16] = {};
};

// The node under test listens; the scripted peer calls it.
struct scripted_link {
  scripted_link(net_context& listener_node, net_context& peer_node)
      : node(listener_node), peer(peer_node), conn(listener_node) {
    raw = raw_connect(l.port);
    accept_result a = l.accept_one();
    ipv4_sockaddr pa = make_ipv4_sockaddr(a.address, a.port);
    conn.open_incoming(std::move(a.sock), &pa);
  }
  // Sends the peer's hello and collects the node's whole hello in reply.
  bool exchange_hellos() {
    if (!send_all(raw, peer.hello())) return false;
    if (!pump({&conn}, [&] { return read_available(raw, wire) && wire.size() >= 16; })) return false;
    peer.learn_peer_r(wire.data());
    return pump({&conn}, [&] { return read_available(raw, wire) && int(wire.size()) >= conn.own_hello_len(); });
  }
  // Drives the node until its handshake ended one way or the other.
  bool finish() {
    return pump({&conn}, [&] { return conn.state != CONN_OPEN || conn.handshake_stage() == 4; });
  }

  net_context& node;
  scripted_peer peer;
  loopback_listener l;
  socket_handle raw;
  connection conn;
  std::vector<uint8_t> wire;
};

enum class block_fault { none, zero_block, ff_block, flipped_byte, short_message, stale_echo, same_x, same_chain,
                         mac_other_network };

struct block_case {
  const char* name;
  int32_t psk;  // with network name "mesh"; 0 = named, not stealth
  block_fault fault;
  int level;          // 0: the handshake completes
  const char* line;
};

class SessionBlockFaults : public ::testing::TestWithParam<block_case> {};

TEST_P(SessionBlockFaults, EachFaultHasItsLine) {
  const block_case& bc = GetParam();
  manual_clock clock;
  auto node = make_test_node(clock, {.key_slot = 2, .rng_seed = 41, .network_name = "mesh", .presharedkey = bc.psk});
  auto peer = make_test_node(clock, {.key_slot = 1, .rng_seed = 42, .network_name = "mesh", .presharedkey = bc.psk});
  trust(*node, *peer);
  log_capture log(*node);
  scripted_link s(*node, *peer);
  ASSERT_TRUE(s.exchange_hellos()) << log.dump();
  ASSERT_EQ(s.conn.state, CONN_OPEN) << log.dump();

  const rsa_public_key to = rsa_public_part(node->own_private_key);
  std::vector<uint8_t> m = s.peer.normal_message();
  C_Blowfish other_net;
  other_net.set_key(reinterpret_cast<const uint8_t*>("another network!!!!!"), 20);
  C_Blowfish* block_net = &peer->network_cipher;
  switch (bc.fault) {
    case block_fault::short_message: m.resize(79); break;
    case block_fault::stale_echo: m[70] ^= 0x01; break;
    case block_fault::same_x: std::memcpy(m.data(), s.conn.session_random, 64); break;
    case block_fault::same_chain: std::memcpy(m.data() + 56, s.conn.session_random + 56, 8); break;
    case block_fault::mac_other_network: block_net = &other_net; break;
    default: break;
  }
  std::vector<uint8_t> part = s.peer.session_part(to, m, *block_net);
  const size_t k = (to.bits + 7) / 8;
  if (bc.fault == block_fault::zero_block || bc.fault == block_fault::ff_block ||
      bc.fault == block_fault::flipped_byte) {
    // Replace what the node will see after taking off the hello cipher.
    C_Blowfish own;
    own.set_key(s.peer.r, 16);
    own.decrypt_cumulative(part.data(), 512 + (s.peer.stealth ? 16 : 0));
    if (s.peer.stealth) peer->network_cipher.decrypt_ecb(part.data(), 528);
    if (bc.fault == block_fault::zero_block) std::memset(part.data(), 0, k);
    if (bc.fault == block_fault::ff_block) std::memset(part.data(), 0xFF, k);  // not below the modulus
    if (bc.fault == block_fault::flipped_byte) part[k / 2] ^= 0x40;
    if (s.peer.stealth) peer->network_cipher.encrypt_ecb(part.data(), 528);
    own.set_key(s.peer.r, 16);
    own.encrypt_cumulative(part.data(), 512 + (s.peer.stealth ? 16 : 0));
  }
  ASSERT_TRUE(send_all(s.raw, part));
  ASSERT_TRUE(s.finish()) << log.dump();

  if (bc.level == 0) {
    EXPECT_EQ(s.conn.handshake_stage(), 4) << log.dump();
    EXPECT_TRUE(log.lines.empty()) << log.dump();
    return;
  }
  EXPECT_EQ(s.conn.state, CONN_CLOSED);
  EXPECT_EQ(s.conn.run(-1, -1), RUN_CLOSED);
  ASSERT_EQ(log.lines.size(), 1u) << log.dump();
  EXPECT_TRUE(log.has(bc.level, bc.line)) << log.dump();
  // The handshake was abandoned before the session key was set.
  EXPECT_FALSE(s.conn.cipher_session.keyed);
}

INSTANTIATE_TEST_SUITE_P(
    Links, SessionBlockFaults,
    ::testing::Values(
        // Positive controls: the scripted peer speaks the protocol correctly.
        block_case{"named_ok", 0, block_fault::none, 0, ""},
        block_case{"stealth_ok", 1, block_fault::none, 0, ""},
        block_case{"zero_block", 0, block_fault::zero_block, LOG_WARNING,
                   "connection: error decrypting session key with my own private key (1025,0)"},
        block_case{"block_above_modulus", 0, block_fault::ff_block, LOG_WARNING,
                   "connection: error decrypting session key with my own private key (1025,0)"},
        block_case{"corrupted_block", 0, block_fault::flipped_byte, LOG_WARNING,
                   "connection: error decrypting session key with my own private key (1025,0)"},
        block_case{"stealth_zero_block_passes_mac", 1, block_fault::zero_block, LOG_WARNING,
                   "connection: error decrypting session key with my own private key (1025,0)"},
        block_case{"short_message", 0, block_fault::short_message, LOG_WARNING,
                   "connection: error decrypting session key with my own private key (0,79)"},
        block_case{"stale_echo", 0, block_fault::stale_echo, LOG_ERROR,
                   "connection: error decrypting session key (signature is wrong, being hacked?)"},
        block_case{"same_x_zero_key", 0, block_fault::same_x, LOG_ERROR, "connection: zero session key, aborting."},
        block_case{"same_chain", 1, block_fault::same_chain, LOG_ERROR, "connection: CBC IVs are equal, being hacked?"},
        block_case{"mac_other_network", 1, block_fault::mac_other_network, LOG_ERROR,
                   "connection: stealth mode fast MAC failed!!! DOS-Attack warning!"}),
    [](const auto& info) { return std::string(info.param.name); });

// A session block recorded from an earlier link fails on a new one: the
// listener's R is fresh on every link.
class HandshakeReplay : public ::testing::TestWithParam<int32_t> {};

TEST_P(HandshakeReplay, RecordedHandshakeIsRefused) {
  const int32_t psk = GetParam();
  manual_clock clock;
  auto a = make_test_node(clock, {.key_slot = 1, .rng_seed = 51, .network_name = "mesh", .presharedkey = psk});
  auto b = make_test_node(clock, {.key_slot = 2, .rng_seed = 52, .network_name = "mesh", .presharedkey = psk});
  trust_each_other(*a, *b);
  loopback_listener l;
  std::vector<uint8_t> recorded;
  {
    link_pair first = establish(*a, *b, l);
    // A's tx_ring still holds its handshake as it went out.
    recorded.assign(first.out->tx_ring, first.out->tx_ring + first.out->own_handshake_len());
  }
  log_capture log_b(*b);
  socket_handle raw = raw_connect(l.port);
  accept_result acc = l.accept_one();
  connection c(*b);
  c.open_incoming(std::move(acc.sock), nullptr);
  ASSERT_TRUE(send_all(raw, recorded));
  ASSERT_TRUE(pump({&c}, [&] { return c.state != CONN_OPEN; })) << log_b.dump();
  ASSERT_EQ(log_b.lines.size(), 1u) << log_b.dump();
  // In stealth mode the fast MAC (also bound to the listener's R) fails first.
  EXPECT_TRUE(psk ? log_b.has(LOG_ERROR, "connection: stealth mode fast MAC failed!!! DOS-Attack warning!")
                  : log_b.has(LOG_ERROR, "connection: error decrypting session key (signature is wrong, being hacked?)"))
      << log_b.dump();
}

INSTANTIATE_TEST_SUITE_P(Links, HandshakeReplay, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "stealth" : "named"; });

// The three filler lengths come from the peer's R, low byte first, mod 4096.
struct pad_case {
  uint8_t r[6];
  int32_t pad1, pad2, pad3;
};

class HelloPadLengths : public ::testing::TestWithParam<pad_case> {};

TEST_P(HelloPadLengths, ReadFromPeerR) {
  const pad_case& pc = GetParam();
  manual_clock clock;
  auto node = make_test_node(clock, {.key_slot = 2, .rng_seed = 61, .network_name = "mesh", .presharedkey = 1});
  auto peer = make_test_node(clock, {.key_slot = 1, .rng_seed = 62, .network_name = "mesh", .presharedkey = 1});
  trust(*node, *peer);
  log_capture log(*node);
  scripted_link s(*node, *peer);
  std::memcpy(s.peer.r, pc.r, 6);
  ASSERT_TRUE(send_all(s.raw, s.peer.hello()));
  ASSERT_TRUE(pump({&s.conn}, [&] { return (s.conn.hs_flags & HS_HELLO_RECEIVED) != 0; }));
  EXPECT_EQ(s.conn.state, CONN_OPEN) << log.dump();
  EXPECT_EQ(s.conn.peer_pad1, pc.pad1);
  EXPECT_EQ(s.conn.peer_pad2, pc.pad2);
  EXPECT_EQ(s.conn.peer_pad3, pc.pad3);
  // The key hash decrypted under the chosen R as well.
  EXPECT_EQ(std::memcmp(s.conn.peer_key_hash, peer->own_key_hash, 20), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, HelloPadLengths,
                         ::testing::Values(pad_case{{0xFF, 0x0F, 0xFF, 0xFF, 0x00, 0x10}, 4095, 4095, 0},
                                           pad_case{{0x01, 0x00, 0x00, 0x01, 0x34, 0x12}, 1, 256, 0x234}));

// ---------------------------------------------------------------- node's bytes by hand

// The scripted peer takes the node's whole outgoing direction apart with
// nothing but the wire layout: hello, session block, MAC and pads, then
// derives the session key and chains itself and reads the check value and
// pad3 from the stream; and it writes its own stream the same way for the
// node to read. A self-consistent misreading of the layout fails here.
class NodeBytesByHand : public ::testing::TestWithParam<int> {};

TEST_P(NodeBytesByHand, HelloBlockAndStreamDecodeFromTheLayout) {
  const int mode = GetParam();  // 0 plain, 1 named, 2 stealth
  const char* net = mode ? "mesh" : "";
  const int32_t psk = mode == 2 ? 1 : 0;
  manual_clock clock;
  auto node = make_test_node(clock, {.key_slot = 2, .rng_seed = 91, .network_name = net, .presharedkey = psk});
  auto peer = make_test_node(clock, {.key_slot = 1, .rng_seed = 92, .network_name = net, .presharedkey = psk});
  trust(*node, *peer);
  log_capture log(*node);
  scripted_link s(*node, *peer);
  ASSERT_EQ(s.conn.send_bytes(CHECK_B, 16), 0);
  ASSERT_TRUE(s.exchange_hellos()) << log.dump();
  ASSERT_TRUE(send_all(s.raw, s.peer.session_part(rsa_public_part(node->own_private_key), s.peer.normal_message(),
                                                  peer->network_cipher)));
  ASSERT_TRUE(s.finish()) << log.dump();
  ASSERT_EQ(s.conn.handshake_stage(), 4) << log.dump();

  const bool stealth = mode == 2;
  C_Blowfish& netc = peer->network_cipher;
  std::vector<uint8_t>& w = s.wire;

  // Hello: offsets 0 (R) and 16 (key hash and 4 random bytes).
  ASSERT_TRUE(pump({&s.conn}, [&] { return read_available(s.raw, w) && w.size() >= 40; }));
  uint8_t r[16], hash[24];
  std::memcpy(r, w.data(), 16);
  std::memcpy(hash, w.data() + 16, 24);
  if (stealth) {
    netc.decrypt_ecb(r, 16);
    netc.decrypt_ecb(hash, 24);
  }
  C_Blowfish rc;
  rc.set_key(r, 16);
  rc.decrypt_ecb(hash, 24);
  EXPECT_EQ(hash_hex(hash), hash_hex(node->own_key_hash));
  const int pad1 = stealth ? (r[0] | r[1] << 8) % 4096 : 0;
  const int pad2 = stealth ? (r[2] | r[3] << 8) % 4096 : 0;
  const int pad3 = stealth ? (r[4] | r[5] << 8) % 4096 : 0;
  const int mac = stealth ? 16 : 0;
  const size_t hs_len = 552 + size_t(pad1 + pad2 + mac);
  const size_t total = hs_len + 16 + size_t(pad3 & ~7);
  ASSERT_TRUE(pump({&s.conn}, [&] { return read_available(s.raw, w) && w.size() >= total; }));
  EXPECT_EQ(w.size(), total);

  // Session block at 40 + pad1, then the MAC in the same chain under R.
  std::vector<uint8_t> blk(w.begin() + 40 + pad1, w.begin() + 40 + pad1 + 512 + mac);
  rc.decrypt_cumulative(blk.data(), blk.size());  // chains are zero after set_key
  if (stealth) {
    netc.decrypt_ecb(blk.data(), blk.size());
    for (int i = 0; i < 16; i++) EXPECT_EQ(uint8_t(~blk[512 + i]), s.peer.r[i]) << "MAC byte " << i;
  }
  const rsa_private_key& pk = peer->own_private_key;
  uint8_t m[512];
  int mlen = 0;
  ASSERT_EQ(rsa_private_decrypt(m, &mlen, blk.data(), int((pk.bits + 7) / 8), pk, peer->rng), 0);
  ASSERT_EQ(mlen, 80);
  EXPECT_EQ(0, std::memcmp(m + 64, s.peer.r, 16));  // R' of the receiver
  if (mode) netc.decrypt_ecb(m, 64);
  uint8_t key[56];
  for (int i = 0; i < 56; i++) key[i] = uint8_t(m[i] ^ s.peer.x[i]);

  // The node's stream: check value first, then pad3 rounded down to 8.
  C_Blowfish sess;
  sess.set_key(key, 56);
  std::memcpy(sess.recv_chain, m + 56, 8);    // the node's own X[56..63] is its send chain
  std::memcpy(sess.send_chain, s.peer.x + 56, 8);
  std::vector<uint8_t> stream(w.begin() + std::ptrdiff_t(hs_len), w.end());
  sess.decrypt_cumulative(stream.data(), stream.size());
  EXPECT_EQ(0, std::memcmp(stream.data(), CHECK_B, 16));

  // And the other way: the peer's check value, its pad3, then data.
  const int peer_pad3 = stealth ? (s.peer.r[4] | s.peer.r[5] << 8) % 4096 : 0;
  EXPECT_EQ(s.conn.peer_pad3, peer_pad3);
  std::vector<uint8_t> out(CHECK_A, CHECK_A + 16);
  out.resize(16 + size_t(peer_pad3 & ~7), 0x5A);
  for (uint8_t b : pattern(24, 3)) out.push_back(b);
  sess.encrypt_cumulative(out.data(), out.size());
  ASSERT_TRUE(send_all(s.raw, out));
  ASSERT_TRUE(pump({&s.conn}, [&] { return s.conn.bytes_readable() >= int(out.size()); }));
  uint8_t got[16];
  ASSERT_EQ(s.conn.recv_bytes(got, 16), 16);
  EXPECT_EQ(0, std::memcmp(got, CHECK_A, 16));
  EXPECT_TRUE(s.conn.skip_peer_padding());
  uint8_t data[24];
  ASSERT_EQ(s.conn.recv_bytes(data, 24), 24);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 24), pattern(24, 3));
  EXPECT_TRUE(log.lines.empty()) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Links, NodeBytesByHand, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "plain" : info.param == 1 ? "named" : "stealth");
});

// ---------------------------------------------------------------- send limits

// Towards a listener that never answers, the caller sends its hello and
// pad1 and nothing more, however much is queued.
TEST(HandshakeSendLimits, CallerSendsOnlyItsHelloUntilAnswered) {
  for (int32_t psk : {0, 1}) {
    manual_clock clock;
    auto a = make_test_node(clock, {.key_slot = 1, .rng_seed = 71, .network_name = "mesh", .presharedkey = psk});
    loopback_listener l;
    connection c(*a);
    c.open_outgoing("127.0.0.1", l.port, nullptr);
    ASSERT_EQ(c.send_bytes(CHECK_A, 16), 0);
    ASSERT_TRUE(pump({&c}, [&] { return c.state == CONN_OPEN; }));
    socket_handle raw = l.accept_one().sock;
    ASSERT_EQ(raw.set_nonblocking(), 0);
    std::vector<uint8_t> seen;
    for (int i = 0; i < 2000; i++) {
      (void)c.run(-1, -1);
      ASSERT_TRUE(read_available(raw, seen));
    }
    EXPECT_EQ(int(seen.size()), c.own_hello_len()) << "psk " << psk;
    EXPECT_EQ(c.handshake_stage(), 1);
  }
}

// The listener says nothing to a silent caller; after an accepted hello it
// sends its whole handshake but none of the bytes queued behind it until
// the caller's session block has arrived.
TEST(HandshakeSendLimits, ListenerHoldsBackUntilStage) {
  for (int32_t psk : {0, 1}) {
    manual_clock clock;
    auto node = make_test_node(clock, {.key_slot = 2, .rng_seed = 81, .network_name = "mesh", .presharedkey = psk});
    auto peer = make_test_node(clock, {.key_slot = 1, .rng_seed = 82, .network_name = "mesh", .presharedkey = psk});
    trust(*node, *peer);
    scripted_link s(*node, *peer);
    ASSERT_EQ(s.conn.send_bytes(CHECK_B, 16), 0);
    for (int i = 0; i < 500; i++) {
      (void)s.conn.run(-1, -1);
      ASSERT_TRUE(read_available(s.raw, s.wire));
    }
    EXPECT_TRUE(s.wire.empty());
    ASSERT_TRUE(send_all(s.raw, s.peer.hello()));
    for (int i = 0; i < 2000; i++) {
      (void)s.conn.run(-1, -1);
      ASSERT_TRUE(read_available(s.raw, s.wire));
    }
    EXPECT_EQ(int(s.wire.size()), s.conn.own_handshake_len()) << "psk " << psk;
    EXPECT_EQ(s.conn.handshake_stage(), 2);
    EXPECT_EQ(s.conn.tx_pending, 16);
  }
}

}  // namespace
