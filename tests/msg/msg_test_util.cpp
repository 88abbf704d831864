#include "tests/msg/msg_test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "crypto/keygen.h"
#include "crypto/keystore.h"
#include "crypto/random.h"
#include "net/admission.h"
#include "net/listen.h"
#include "net/net_context.h"
#include "net/ring.h"
#include "platform/socket.h"
#include "tests/common/log_text.h"

namespace msgtest {

namespace {

// Node keys are costly to make; every test of the program shares them.
const rsa_private_key& node_key(int i) {
  // Filled in index order and seeded by position, so key i is the same in each run whichever test
  // asks first. Holding pointers keeps returned references valid when the vector grows.
  static std::vector<std::unique_ptr<rsa_private_key>> keys;
  while (int(keys.size()) <= i) {
    auto k = std::make_unique<rsa_private_key>();
    std::mt19937_64 gen(0x6b657374u + keys.size());
    keygen_random_source src = [&gen](uint8_t* out, size_t len) {
      for (size_t j = 0; j < len; j++) out[j] = uint8_t(gen());
      return true;
    };
    if (!rsa_generate_key(*k, 1024, 65537, src)) std::abort();
    keys.push_back(std::move(k));
  }
  return *keys[size_t(i)];
}

}  // namespace

std::unique_ptr<msg_context> make_context(clock_source& clock, uint32_t seed) {
  auto ctx = std::make_unique<msg_context>(clock);
  ctx->log.close();
  ctx->log.threshold = 9;
  ctx->rng.bytes_needed = 0;
  std::mt19937 gen(seed);
  for (auto& b : ctx->rng.state) b = uint8_t(gen());
  return ctx;
}

test_node::test_node(clock_source& clock, uint32_t seed, const char* n) : name(n), ctx(make_context(clock, seed)) {
  ctx->log.sink = [this](int level, const std::string& line) { lines.push_back({level, log_message_of(line)}); };
}

// Members are destroyed in reverse order of declaration, which would take lines and got away while
// ctx still exists.
test_node::~test_node() {
  // Links and their connections go before the recording state they log into.
  ctx.reset();
}

void test_node::make_link_list(int max_ttl) {
  ctx->links = std::make_unique<queuelist>(
      *ctx,
      [this](msg_context& c, const msg_header& m, queue& arriving) {
        dispatch_count++;
        if (!recording) {
          if (on_dispatch) on_dispatch(c, m, arriving);
          return;
        }
        // Recorded before on_dispatch runs, so a message which that handler causes to be
        // dispatched lands later in got. Guid and payload are copied because the record outlives
        // this call.
        dispatched d;
        d.type = m.type;
        d.ttl = m.ttl;
        std::memcpy(d.guid, m.guid, 16);
        if (m.payload) d.payload.assign(reinterpret_cast<const char*>(m.payload->data), m.length);
        d.link_index = -1;
        for (int i = 0; i < c.links->link_count(); i++)
          if (c.links->link(i) == &arriving) d.link_index = i;
        got.push_back(d);
        if (on_dispatch) on_dispatch(c, m, arriving);
      },
      max_ttl);
}

int test_node::count_lines(const std::string& text, int level) const {
  int n = 0;
  for (const auto& l : lines)
    if (l.text == text && (level == 0 || l.level == level)) n++;
  return n;
}

int test_node::count_dispatched(const uint8_t guid[16]) const {
  int n = 0;
  for (const auto& d : got)
    if (std::memcmp(d.guid, guid, 16) == 0) n++;
  return n;
}

void make_established(connection& c, const uint8_t key[16]) {
  c.hs_flags = HS_HELLO_RECEIVED | HS_HELLO_SENT | HS_PAD1_SKIPPED | HS_KEYBLOCK_RECEIVED | HS_HANDSHAKE_SENT |
               HS_STREAM_ENCRYPTED;
  c.state = CONN_OPEN;
  c.may_send = 1;
  c.tx_pos = c.tx_pending = 0;
  c.rx_wpos = c.rx_unread = 0;
  c.cipher_session.set_key(key, 16);
}

stream_pair::stream_pair(net_context& a_ctx, net_context& b_ctx)
    : a(std::make_unique<connection>(a_ctx)), b(std::make_unique<connection>(b_ctx)) {
  // Both ends need the same key, or the receiver could not decrypt what pump() copies still
  // encrypted.
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  make_established(*a, key);
  make_established(*b, key);
}

int stream_pair::pump(connection& from, connection& to, int max) {
  int moved = 0;
  while (from.tx_pending > 0 && moved < max) {
    // A step is bounded by the bytes pending, the stretch up to the end of the send ring, the room
    // in the receive ring and what is left of max. With 300 bytes pending and 100 before the
    // ring's end, it copies 100 and then 200.
    int n = std::min({from.tx_pending, RING_SIZE - from.tx_pos, RING_SIZE - to.rx_unread, max - moved});
    // A full receive ring gives 0; leaving here keeps the loop from spinning, and the rest stays
    // pending for a later call.
    if (n <= 0) break;
    ring_write(to.rx_ring, to.rx_wpos, from.tx_ring + from.tx_pos, n);
    to.rx_wpos = ring_advance(to.rx_wpos, n);
    to.rx_unread += n;
    to.total_recv += uint32_t(n);
    from.tx_pos = ring_advance(from.tx_pos, n);
    from.tx_pending -= n;
    from.total_sent += uint32_t(n);
    moved += n;
  }
  return moved;
}

msg_header make_message(uint32_t type, const std::string& payload, uint8_t ttl, int priority, uint8_t guid_seed) {
  msg_header h;
  h.type = type;
  h.priority = priority < 0 ? msg_priority(type) : uint8_t(priority);
  h.ttl = ttl;
  h.length = uint16_t(payload.size());
  // Seed 1 gives bytes 17 to 32, seed 2 gives 34 to 49; the type plays no part, so equal seeds
  // mean equal GUIDs.
  for (int i = 0; i < 16; i++) h.guid[i] = uint8_t(guid_seed * 17 + i);
  h.payload = payload_ref::create(int(payload.size()));
  if (!payload.empty()) std::memcpy(h.payload->data, payload.data(), payload.size());
  msg_set_md5(h);
  return h;
}

mesh::mesh(int nodes, int max_ttl) {
  for (int i = 0; i < nodes; i++) {
    std::string n(1, char('A' + i));
    nodes_.push_back(std::make_unique<test_node>(clock, 1000u + uint32_t(i), n.c_str()));
    msg_context& c = *nodes_.back()->ctx;
    c.own_private_key = node_key(i);
    private_key_hash(c.own_private_key, c.own_key_hash);
    nodes_.back()->make_link_list(max_ttl);
  }
  for (int i = 0; i < nodes; i++) {
    for (int j = 0; j < nodes; j++) {
      if (i == j) continue;
      auto e = std::make_unique<public_key_entry>();
      e->key = rsa_public_part(node_key(j));
      key_hash(e->key, e->key_hash);
      std::snprintf(e->name, sizeof e->name, "node%c", char('A' + j));
      nodes_[size_t(i)]->ctx->trusted_keys.push_back(std::move(e));
    }
  }
}

mesh::~mesh() = default;

bool mesh::link(int a, int b) {
  msg_context& A = *nodes_[size_t(a)]->ctx;
  msg_context& B = *nodes_[size_t(b)]->ctx;
  // The listener is made at the first link to this node and kept for later ones; port 0 lets the
  // system pick a free port, which is read back for dialling.
  if (!B.listener) B.listener = std::make_unique<C_Listen>(B, 0);
  if (!B.listener->listening()) return false;
  const int a_links = A.links->link_count(), b_links = B.links->link_count();
  // The dialling side as admission's direct links start: check value queued
  // behind the handshake, then pending until the peer's arrives.
  auto c = std::make_unique<connection>(A);
  c->open_outgoing("127.0.0.1", B.listener->bound_port(), nullptr);
  (void)c->send_bytes(LINK_CHECK_VALUE, int(LINK_CHECK_LEN));
  A.pending_links.push_back(std::move(c));
  // Both ends are stepped in turn since neither can finish its handshake alone. Success needs a
  // new link on both sides; after 5000 rounds, five seconds of manual time, it gives up.
  for (int i = 0; i < 5000; i++) {
    admission_step(A);
    admission_step(B);
    if (A.links->link_count() > a_links && B.links->link_count() > b_links) return true;
    clock.advance_ms(1);
  }
  return false;
}

void mesh::run(int passes) {
  for (int p = 0; p < passes; p++) {
    for (auto& n : nodes_) n->ctx->links->run(n->ctx->prof.route, true, waiter);
    clock.advance_ms(1);
  }
}

bool mesh::quiet() const {
  for (const auto& n : nodes_) {
    const queuelist& l = *n->ctx->links;
    for (int i = 0; i < l.link_count(); i++) {
      const queue& q = *l.link(i);
      if (q.count() || q.send_pos() >= 0 || q.rx_pos() >= 0 || q.rx_ahead() || q.conn()->tx_pending ||
          q.conn()->rx_unread)
        return false;
      // Bytes a node sent in this pass to one that ran before it wait in
      // the receiver's socket: a reply hopping against the node order would
      // otherwise look quiet after every hop.
      if (q.conn()->sock.readable()) return false;
    }
  }
  return true;
}

// Three quiet passes in a row are needed, because quiet() does not see bytes still inside a socket
// and they may turn up in the next pass; a busy pass restarts the count. Reaching max_passes ends
// the loop without telling the caller.
void mesh::settle(int max_passes) {
  int quiet_passes = 0;
  for (int p = 0; p < max_passes && quiet_passes < 3; p++) {
    run(1);
    quiet_passes = quiet() ? quiet_passes + 1 : 0;
  }
}

}  // namespace msgtest
