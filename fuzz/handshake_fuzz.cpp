// The link handshake as an unauthenticated caller reaches it: the input is
// what the peer sends on a fresh incoming link (hello, padding, session
// block, then the start of the encrypted stream), fed through a loopback
// socket to the node's side of the handshake. Byte 0 bit 0 selects stealth mode.
//
// The node's generator is reset for every input, so its hello is always
// the same and a recorded peer flight (fuzz/corpus/handshake/) completes
// the handshake; the fuzzer then mutates it. KESTA_FUZZ_RECORD=FILE runs
// one real exchange with a peer of its own at start-up and writes the
// peer's flight to FILE, to make such a seed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/keygen.h"
#include "crypto/keystore.h"
#include "crypto/random.h"
#include "crypto/sha1.h"
#include "fuzz/fuzz_util.h"
#include "net/connection.h"
#include "net/net_context.h"
#include "platform/file.h"
#include "platform/socket.h"

namespace {

rsa_private_key make_key(uint64_t x) {
  rsa_private_key k;
  keygen_random_source src = [&x](uint8_t* out, size_t len) {
    for (size_t j = 0; j < len; j++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[j] = uint8_t(x >> 32);
    }
    return true;
  };
  FUZZ_CHECK(rsa_generate_key(k, 1024, 65537, src));
  return k;
}

struct side {
  manual_clock clock;
  net_context ctx{clock};
  random_state start;  // the generator as every input finds it

  side(const rsa_private_key& own, const rsa_private_key& peer, uint8_t seed) {
    ctx.log.close();
    ctx.log.threshold = LOG_DEBUG;
    ctx.own_private_key = own;
    private_key_hash(own, ctx.own_key_hash);
    auto e = std::make_unique<public_key_entry>();
    e->key = rsa_public_part(peer);
    key_hash(e->key, e->key_hash);
    std::snprintf(e->name, sizeof e->name, "peer");
    ctx.trusted_keys.push_back(std::move(e));
    ctx.rng.bytes_needed = 0;
    for (size_t i = 0; i < sizeof ctx.rng.state; i++) ctx.rng.state[i] = uint8_t(seed + i * 37);
    start = ctx.rng;
  }
  void set_stealth(bool on) {
    static const char kName[] = "fuzzmesh";
    ctx.network_name_set = on;
    ctx.presharedkey = on ? 1 : 0;
    if (on) {
      sha1(kName, sizeof kName - 1, ctx.network_digest);
      ctx.network_cipher.set_key(ctx.network_digest, 20);
    }
  }
};

struct keys {
  rsa_private_key node = make_key(0x9E3779B97F4A7C15ull);
  rsa_private_key peer = make_key(0xD1B54A32D192ED03ull);
};
const keys& the_keys() {
  static keys* k = new keys();
  return *k;
}

// A loopback TCP connection: the accepted end for a connection object, the
// other end as a plain descriptor for the harness. Closed with a reset, so
// no port is left waiting.
int loopback_pair(socket_handle& accepted) {
  static socket_handle* listener = [] {
    auto* l = new socket_handle();
    FUZZ_CHECK(l->create_tcp() == 0 && l->set_reuse_address() == 0);
    FUZZ_CHECK(l->bind_address(htonl(INADDR_LOOPBACK), 0) == 0 && l->listen(16) == 0);
    return l;
  }();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  const linger lg{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener->local_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0);
  accept_result r = listener->accept();
  FUZZ_CHECK(r.status == ACCEPT_OK);
  accepted = std::move(r.sock);
  return fd;
}

void drain(int fd) {
  uint8_t buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// One real exchange: the node's side and a peer side, with the harness in
// the middle copying (and recording) what the peer sends.
void record_flight(const char* path, bool stealth) {
  side node(the_keys().node, the_keys().peer, 1), peer(the_keys().peer, the_keys().node, 2);
  node.set_stealth(stealth);
  peer.set_stealth(stealth);
  socket_handle ns, ps;
  const int a = loopback_pair(ns), b = loopback_pair(ps);  // node <-> harness <-> peer
  auto n = std::make_unique<connection>(node.ctx);
  auto p = std::make_unique<connection>(peer.ctx);
  n->open_incoming(std::move(ns), nullptr);
  p->open_incoming(std::move(ps), nullptr);
  // The peer plays the dialling side, which speaks first.
  p->may_send = 1;
  p->remote_port = 1337;
  std::string flight(1, stealth ? '\1' : '\0');
  uint8_t buf[4096];
  for (int i = 0; i < 200 && (n->handshake_stage() < 4 || p->handshake_stage() < 4); i++) {
    (void)n->run(-1, -1);
    (void)p->run(-1, -1);
    ssize_t k;
    while ((k = ::recv(a, buf, sizeof buf, MSG_DONTWAIT)) > 0) FUZZ_CHECK(::send(b, buf, size_t(k), 0) == k);
    while ((k = ::recv(b, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      flight.append(reinterpret_cast<char*>(buf), size_t(k));
      FUZZ_CHECK(::send(a, buf, size_t(k), 0) == k);
    }
  }
  FUZZ_CHECK(n->handshake_stage() == 4 && p->handshake_stage() == 4);
  FUZZ_CHECK(write_file_atomically(path, flight.data(), flight.size()) == 0);
  ::close(a);
  ::close(b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* path = std::getenv("KESTA_FUZZ_RECORD")) {
    record_flight(path, false);
    record_flight((std::string(path) + ".stealth").c_str(), true);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static side* node = new side(the_keys().node, the_keys().peer, 1);
  if (size == 0) return 0;
  node->set_stealth(data[0] & 1);
  node->ctx.rng = node->start;

  socket_handle s;
  const int peer_fd = loopback_pair(s);
  // The whole input fits the socket's buffer, so the peer side never waits.
  FUZZ_CHECK(::send(peer_fd, data + 1, size - 1, MSG_DONTWAIT) == ssize_t(size - 1));
  auto c = std::make_unique<connection>(node->ctx);
  const ipv4_sockaddr peer = make_ipv4_sockaddr(0x0100007Fu, 40000);
  c->open_incoming(std::move(s), &peer);
  uint8_t stream[RING_SIZE];
  for (int i = 0; i < 6; i++) {
    const int r = c->run(-1, -1);
    drain(peer_fd);
    if (r == RUN_DEAD || r == RUN_CLOSED) break;
    // Once the stream is up, what follows the handshake is read as a link
    // would read it.
    if (c->handshake_stage() == 4) {
      if (c->skip_peer_padding()) {
        const int n = c->bytes_readable();
        if (n > 0) FUZZ_CHECK(c->recv_bytes(stream, n) == n);
      }
    }
  }
  // The harness's end goes first, with a reset: the node's end then leaves
  // no connection waiting out its close, which would use up the ports.
  ::close(peer_fd);
  c.reset();
  return 0;
}
