// Helpers for tests that run whole nodes' links in one process: node
// contexts with a manual clock, a seeded generator and cached RSA keys,
// trust between nodes, log capture, loopback sockets and a loop that drives
// two connections until a condition holds.
//
// Header-only so that the test programs of higher layers can include it
// without a build change. Keys are generated once per process and size
// (deterministically, from the slot number) and cached; nodes that must not
// share a key take different slots.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/hex.h"
#include "crypto/keygen.h"
#include "crypto/keystore.h"
#include "crypto/sha1.h"
#include "net/connection.h"
#include "net/net_context.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/common/log_text.h"

namespace net_test {

// 127.0.0.1 in network order, host-independent.
inline uint32_t loopback_address() { return parse_dotted_address("127.0.0.1"); }

// A cached test key of `bits` bits. Slot n always yields the same key within
// a process (and across runs: the generator is seeded from bits and slot).
inline const rsa_private_key& test_key(unsigned bits = 1024, int slot = 0) {
  static std::map<std::pair<unsigned, int>, std::unique_ptr<rsa_private_key>> cache;
  auto& k = cache[{bits, slot}];
  if (!k) {
    k = std::make_unique<rsa_private_key>();
    std::mt19937_64 gen(uint64_t(bits) * 1000003u + uint64_t(slot));
    keygen_random_source src = [&gen](uint8_t* out, size_t len) {
      for (size_t i = 0; i < len; i++) out[i] = uint8_t(gen());
      return true;
    };
    if (!rsa_generate_key(*k, bits, 65537, src)) ADD_FAILURE() << "test key generation failed";
  }
  return *k;
}

// Makes key the node's own key and sets own_key_hash.
inline void set_own_key(net_context& ctx, const rsa_private_key& key) {
  ctx.own_private_key = key;
  private_key_hash(key, ctx.own_key_hash);
}

// Seeds the node's generator deterministically (it reads time through the
// node's clock, which is manual in tests, so a run repeats exactly).
inline void seed_rng(net_context& ctx, uint32_t seed) {
  uint8_t s[4];
  put_le32(s, seed);
  uint8_t d[20];
  sha1(s, sizeof s, d);
  ctx.rng.bytes_needed = 0;
  ctx.rng.output_available = 0;
  std::memset(ctx.rng.state, 0, sizeof ctx.rng.state);
  std::memcpy(ctx.rng.state, d, sizeof d);
}

// Puts a network name in force (empty: none) and sets presharedkey, as a
// profile load would: network_cipher keyed with SHA-1 of the name.
inline void set_network(net_context& ctx, const std::string& name, int32_t presharedkey) {
  ctx.network_cipher.wipe();
  ctx.network_name_set = !name.empty();
  ctx.presharedkey = presharedkey;
  std::memset(ctx.network_digest, 0, sizeof ctx.network_digest);
  if (!name.empty()) {
    sha1(name.data(), name.size(), ctx.network_digest);
    ctx.network_cipher.set_key(ctx.network_digest, sizeof ctx.network_digest);
  }
}

struct node_options {
  unsigned key_bits = 1024;
  int key_slot = 0;            // nodes that must have different keys use different slots
  uint32_t rng_seed = 1;
  std::string network_name{};  // empty: no network name in force
  int32_t presharedkey = 0;    // non-zero with a network name: stealth mode
  int32_t conspeed = 128;
  int log_threshold = 9;       // every line reaches the sink
};

// A node context for link tests: its own key from the cache, a seeded
// generator, the network settings, and a log that writes only to its sink
// (nothing on standard error). clock must outlive the node.
inline std::unique_ptr<net_context> make_test_node(manual_clock& clock, const node_options& o = {}) {
  auto ctx = std::make_unique<net_context>(clock);
  ctx->log.close();
  ctx->log.threshold = o.log_threshold;
  set_own_key(*ctx, test_key(o.key_bits, o.key_slot));
  seed_rng(*ctx, o.rng_seed);
  set_network(*ctx, o.network_name, o.presharedkey);
  ctx->prof.conspeed = o.conspeed;
  return ctx;
}

inline std::unique_ptr<public_key_entry> key_entry_of(const net_context& b, const char* name) {
  auto e = std::make_unique<public_key_entry>();  // value-initialised: all zero
  e->key = rsa_public_part(b.own_private_key);
  key_hash(e->key, e->key_hash);
  std::strncpy(e->name, name ? name : "", sizeof e->name - 1);
  return e;
}
// Adds b's key to a's trusted keys (a then accepts links from b).
inline void trust(net_context& a, const net_context& b, const char* name = "") {
  a.trusted_keys.push_back(key_entry_of(b, name));
}
// Adds b's key to a's pending keys (known, not trusted).
inline void add_pending(net_context& a, const net_context& b, const char* name = "") {
  a.pending_keys.push_back(key_entry_of(b, name));
}
inline void trust_each_other(net_context& a, net_context& b) {
  trust(a, b);
  trust(b, a);
}

inline std::string hash_hex(const uint8_t* hash20) { return hex_string(hash20, 20); }

// Collects a node's log lines (level and full text) while it lives.
class log_capture {
 public:
  explicit log_capture(net_context& ctx) : ctx_(ctx) {
    ctx_.log.sink = [this](int level, const std::string& line) { lines.emplace_back(level, line); };
  }
  ~log_capture() { ctx_.log.sink = nullptr; }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // Lines at this level whose message (after the time stamp) is exactly text.
  int count(int level, const std::string& text) const {
    int n = 0;
    for (const auto& [lv, line] : lines)
      if (lv == level && message_of(line) == text) n++;
    return n;
  }
  bool has(int level, const std::string& text) const { return count(level, text) > 0; }
  // Whether any line's message contains the fragment.
  bool contains(const std::string& fragment) const {
    for (const auto& l : lines)
      if (l.second.find(fragment) != std::string::npos) return true;
    return false;
  }
  std::string dump() const {
    std::string s;
    for (const auto& l : lines) s += l.second + "\n";
    return s;
  }
  // The text after "(n)Level   :<stamp> ".
  static std::string message_of(const std::string& line) { return log_message_of(line); }

  std::vector<std::pair<int, std::string>> lines;

 private:
  net_context& ctx_;
};

// A non-blocking listening socket on an ephemeral port.
struct loopback_listener {
  loopback_listener() {
    EXPECT_EQ(sock.create_tcp(), 0);
    EXPECT_EQ(sock.set_reuse_address(), 0);
    EXPECT_EQ(sock.bind_any(0), 0);
    EXPECT_EQ(sock.listen(16), 0);
    EXPECT_EQ(sock.set_nonblocking(), 0);
    port = sock.local_port();
  }
  // Waits (bounded, by polling) for one connection.
  accept_result accept_one(int max_polls = 100000) {
    for (int i = 0; i < max_polls; i++) {
      accept_result r = sock.accept();
      if (r.status == ACCEPT_OK) return r;
      if (r.status == ACCEPT_ERROR) break;
    }
    ADD_FAILURE() << "no connection to accept";
    return accept_result{};
  }
  socket_handle sock;
  uint16_t port = 0;
};

// A raw peer: connected (blocking connect) and then non-blocking.
inline socket_handle raw_connect(uint16_t port) {
  socket_handle s;
  EXPECT_EQ(s.create_tcp(), 0);
  connect_result c = s.connect(loopback_address(), port);
  EXPECT_EQ(c.status, CONNECT_DONE) << c.err;
  EXPECT_EQ(s.set_nonblocking(), 0);
  return s;
}

// A raw peer whose socket is bound to a source address of loopback
// ("127.0.0.2" ...), so one process can play callers from several hosts.
inline socket_handle raw_connect_from(const char* source, uint16_t port) {
  socket_handle s;
  EXPECT_EQ(s.create_tcp(), 0);
  EXPECT_EQ(s.bind_address(parse_dotted_address(source), 0), 0) << source;
  connect_result c = s.connect(loopback_address(), port);
  EXPECT_EQ(c.status, CONNECT_DONE) << c.err;
  EXPECT_EQ(s.set_nonblocking(), 0);
  return s;
}

// Sends all bytes on a non-blocking socket (bounded retries).
inline bool send_all(socket_handle& s, const uint8_t* data, size_t len) {
  size_t done = 0;
  for (int tries = 0; done < len && tries < 1000000; tries++) {
    io_result r = s.send(data + done, len - done);
    if (r.status == IO_OK) done += r.bytes;
    else if (r.status != IO_WOULD_BLOCK) return false;
  }
  return done == len;
}
inline bool send_all(socket_handle& s, const std::vector<uint8_t>& v) { return send_all(s, v.data(), v.size()); }

// Appends whatever the socket has now to out; returns false when the peer
// closed or the receive failed.
inline bool read_available(socket_handle& s, std::vector<uint8_t>& out) {
  uint8_t buf[8192];
  for (;;) {
    io_result r = s.recv(buf, sizeof buf);
    if (r.status == IO_OK) {
      out.insert(out.end(), buf, buf + r.bytes);
      continue;
    }
    return r.status == IO_WOULD_BLOCK;
  }
}

// Keeps calling run(-1, -1) on every connection until done() holds or
// max_rounds rounds have passed; returns done(). Loopback delivers at
// once, so this never waits on the wall clock.
template <class Done>
bool pump(std::initializer_list<connection*> links, Done done, int max_rounds = 20000) {
  for (int i = 0; i < max_rounds; i++) {
    if (done()) return true;
    for (connection* c : links) (void)c->run(-1, -1);
  }
  return done();
}

inline bool established(const connection& c) { return c.handshake_stage() == 4 && c.state == CONN_OPEN; }

// Two connections of one link: `out` opened by node a towards b's
// listener, `in` the accepted socket on b's side.
struct link_pair {
  std::unique_ptr<connection> out;
  std::unique_ptr<connection> in;
};

// Opens a -> b over loopback through l (b's listening socket). The
// outgoing side is driven until its connect completes.
inline link_pair open_link(net_context& a, net_context& b, loopback_listener& l) {
  link_pair p;
  p.out = std::make_unique<connection>(a);
  p.in = std::make_unique<connection>(b);
  p.out->open_outgoing("127.0.0.1", l.port, nullptr);
  for (int i = 0; i < 1000 && p.out->state != CONN_OPEN && p.out->state != CONN_DEAD; i++)
    (void)p.out->run(0, 0);
  EXPECT_EQ(p.out->state, CONN_OPEN);
  accept_result r = l.accept_one();
  ipv4_sockaddr peer = make_ipv4_sockaddr(r.address, r.port);
  p.in->open_incoming(std::move(r.sock), &peer);
  return p;
}

// Opens a link and drives both ends to the established stream.
inline link_pair establish(net_context& a, net_context& b, loopback_listener& l) {
  link_pair p = open_link(a, b, l);
  EXPECT_TRUE(pump({p.out.get(), p.in.get()}, [&] { return established(*p.out) && established(*p.in); }))
      << "stages " << p.out->handshake_stage() << "/" << p.in->handshake_stage() << " states " << p.out->state
      << "/" << p.in->state;
  return p;
}

// Moves len bytes from `from` to `to` over an established link, queueing
// within send_space and reading what is readable; returns what arrived.
inline std::vector<uint8_t> transfer(connection& from, connection& to, const std::vector<uint8_t>& data,
                                     int max_rounds = 200000) {
  std::vector<uint8_t> got;
  size_t queued = 0;
  std::vector<uint8_t> buf(RING_SIZE);
  for (int i = 0; i < max_rounds && got.size() < data.size(); i++) {
    int space = from.send_space();
    size_t n = std::min<size_t>(size_t(space), data.size() - queued);
    if (n > 0 && from.send_bytes(data.data() + queued, int(n)) == 0) queued += n;
    (void)from.run(-1, -1);
    (void)to.run(-1, -1);
    int r = to.bytes_readable();
    if (r > 0) {
      int m = to.recv_bytes(buf.data(), r);
      if (m > 0) got.insert(got.end(), buf.begin(), buf.begin() + m);
    }
  }
  return got;
}

}  // namespace net_test
