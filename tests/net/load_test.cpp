// A listening node under bad input: hundreds of connections that stay
// silent, send noise, forge a hello for a trusted key, or hang up at every
// point of the handshake. The node must admit none of them, keep its
// pending list within bounds, close every socket it accepted, free every
// slot after the 20-second limit (on the manual clock), and not grow.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/blowfish.h"
#include "net/admission.h"
#include "tests/net/admission_test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTA_TEST_SANITIZED 1
#endif
#endif

namespace {

using admission_test::forged_hello;
using admission_test::open_fds;
using admission_test::random_bytes;
using admission_test::test_node;

// Resident memory in pages (0 when it cannot be read).
long resident_pages() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident;
}

enum attack {
  SILENT,             // connects and sends nothing
  NOISE,              // random bytes, 1 to 3000 of them
  HELLO_THEN_NOISE,   // a forged hello for a trusted key, then random bytes
  HELLO_THEN_CLOSE,   // a forged hello, then hangs up
  PART_HELLO_CLOSE,   // 1 to 39 bytes of a hello, then hangs up
  CLOSE_AT_ONCE,      // connects and hangs up
  REAL_PEER_CLOSES,   // a trusted node's real link, closed at one stage of the handshake
  CANNOT_DECRYPT,     // forged hello, reads the reply, answers with a bogus session block
  ATTACKS,
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<test_node>(clock, opts(0, 7));
    peer = std::make_unique<test_node>(clock, opts(1, 8));
    net_test::trust_each_other(*server->ctx, *peer->ctx);
    server->listen();
    // Every attacker here comes from 127.0.0.1; the per-address cap would
    // turn most of them away before the handshake this test is about.
    server->set("limit_pending_ho", 0);
  }
  static net_test::node_options opts(int slot, uint32_t seed) {
    net_test::node_options o;
    o.key_slot = slot;
    o.rng_seed = seed;
    o.log_threshold = 5;  // keep the capture small; refusals log at 3 to 5
    return o;
  }
  void step() {
    admission_step(*server->ctx);
    if (server->pending() > peak_pending) peak_pending = server->pending();
    ASSERT_EQ(server->admitted(), 0u) << server->log.dump();
  }
  uint16_t port() const { return server->ctx->listen_port; }

  // Reads what the server has sent until at least n bytes are there.
  bool read_reply(socket_handle& s, std::vector<uint8_t>& got, size_t n) {
    for (int i = 0; i < 2000 && got.size() < n; ++i) {
      step();
      if (!net_test::read_available(s, got)) return got.size() >= n;
    }
    return got.size() >= n;
  }

  // A trusted node's real link, closed once its handshake has the flags of
  // `stage_mask` (0: right after the connect).
  void real_peer_closes(uint32_t stage_mask) {
    auto c = std::make_unique<connection>(*peer->ctx);
    c->open_outgoing("127.0.0.1", port(), nullptr);
    for (int i = 0; i < 2000; ++i) {
      (void)c->run(-1, -1);
      step();
      if (c->state == CONN_OPEN && (c->hs_flags & stage_mask) == stage_mask) break;
      if (c->state != CONN_OPEN && c->state != CONN_CONNECTING && c->state != CONN_RESOLVING) break;
    }
    c->close(true);
  }

  void run_attack(int i, std::vector<socket_handle>& held) {
    attack kind = attack(i % ATTACKS);
    const uint8_t* trusted = peer->ctx->own_key_hash;
    switch (kind) {
      case SILENT:
        held.push_back(net_test::raw_connect(port()));
        break;
      case NOISE: {
        socket_handle s = net_test::raw_connect(port());
        (void)net_test::send_all(s, random_bytes(gen, 1 + gen() % 3000));
        held.push_back(std::move(s));
        break;
      }
      case HELLO_THEN_NOISE: {
        socket_handle s = net_test::raw_connect(port());
        std::vector<uint8_t> b = forged_hello(trusted, gen);
        std::vector<uint8_t> noise = random_bytes(gen, 512 + gen() % 1500);
        b.insert(b.end(), noise.begin(), noise.end());
        (void)net_test::send_all(s, b);
        held.push_back(std::move(s));
        break;
      }
      case HELLO_THEN_CLOSE: {
        socket_handle s = net_test::raw_connect(port());
        (void)net_test::send_all(s, forged_hello(trusted, gen));
        step();
        break;  // s closes here
      }
      case PART_HELLO_CLOSE: {
        socket_handle s = net_test::raw_connect(port());
        std::vector<uint8_t> h = forged_hello(trusted, gen);
        h.resize(1 + gen() % (HS_HELLO_LEN - 1));
        (void)net_test::send_all(s, h);
        step();
        break;
      }
      case CLOSE_AT_ONCE: {
        socket_handle s = net_test::raw_connect(port());
        break;
      }
      case REAL_PEER_CLOSES: {
        static const uint32_t stages[] = {0, HS_HELLO_SENT, HS_HELLO_RECEIVED, HS_KEYBLOCK_RECEIVED,
                                          HS_HANDSHAKE_SENT, HS_STREAM_ENCRYPTED};
        real_peer_closes(stages[(i / ATTACKS) % 6]);
        break;
      }
      case CANNOT_DECRYPT: {
        socket_handle s = net_test::raw_connect(port());
        (void)net_test::send_all(s, forged_hello(trusted, gen));
        std::vector<uint8_t> reply;
        EXPECT_TRUE(read_reply(s, reply, HS_BASE_LEN)) << "the forged hello was not answered";
        (void)net_test::send_all(s, random_bytes(gen, HS_SESSION_BLOCK_LEN));
        held.push_back(std::move(s));
        break;
      }
      case ATTACKS:
        break;
    }
    step();
    clock.advance_ms(20);
  }

  // 200 attacks, then the limit passes and every socket is let go.
  void round() {
    std::vector<socket_handle> held;
    for (int i = 0; i < 200; ++i) {
      run_attack(i, held);
      if (HasFatalFailure()) return;
    }
    for (int i = 0; i < 50; ++i) step();
    // Silent and stalled peers are still connected: only the limit frees them.
    clock.advance_ms(CONN_HANDSHAKE_LIMIT_MS + 1);
    step();
    EXPECT_EQ(server->pending(), 0u);
    held.clear();
    for (int i = 0; i < 20; ++i) step();  // accept and drop anything left in the backlog
    clock.advance_ms(CONN_HANDSHAKE_LIMIT_MS + 1);
    step();
    EXPECT_EQ(server->pending(), 0u);
  }

  manual_clock clock;
  std::unique_ptr<test_node> server;
  std::unique_ptr<test_node> peer;
  std::mt19937 gen{12345};
  size_t peak_pending = 0;
};

TEST_F(LoadTest, SurvivesTwoHundredBadConnectionsPerRoundWithoutLeaks) {
  const int fds_before = open_fds();
  round();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(open_fds(), fds_before);
  const long pages_after_first = resident_pages();
  for (int r = 0; r < 2; ++r) {
    round();
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_EQ(open_fds(), fds_before);
  EXPECT_LE(peak_pending, PENDING_LINKS_MAX);
  EXPECT_GT(peak_pending, 0u);
  // Every kind of attack was refused the way the handshake refuses it.
  EXPECT_TRUE(server->log.contains("Initial connect: Unknown Pubkey hash: "));
  EXPECT_TRUE(server->log.contains("connection: error decrypting session key"));
  EXPECT_TRUE(server->log.contains("Could not connect to host: failed connect to 127.0.0.1!"));
#ifndef KESTA_TEST_SANITIZED
  // Two more rounds reuse what the first one freed: about 70 KB per
  // connection, some 3,400 pages per round, would show if kept. The bound
  // leaves room for the heap that earlier tests of the same process left
  // behind (run together, about 530 pages come and go with them).
  EXPECT_LT(resident_pages() - pages_after_first, 1024) << "resident memory grew";
#else
  (void)pages_after_first;
#endif
}

TEST_F(LoadTest, FloodOfSilentConnectionsStaysAtTheLimit) {
  const int fds_before = open_fds();
  std::vector<socket_handle> held;
  for (int i = 0; i < 200; ++i) {
    held.push_back(net_test::raw_connect(port()));
    step();
    ASSERT_FALSE(HasFatalFailure());
    if (i + 1 == int(PENDING_LINKS_MAX)) clock.advance_ms(PENDING_GRACE_MS);
  }
  // Each newcomer takes the place of the oldest silent caller past its
  // grace; once only newcomers in theirs are left, the rest are refused.
  EXPECT_EQ(server->pending(), PENDING_LINKS_MAX);
  EXPECT_EQ(server->log.count(LOG_WARNING,
                              "Dropped pending link from 127.0.0.1, 0 bytes in 100 ms, to make room for 127.0.0.1"),
            int(PENDING_LINKS_MAX));
  EXPECT_EQ(server->log.count(LOG_ERROR, "Denied connection from 127.0.0.1 due to heavy load (Dos-Attack?)!"),
            200 - 2 * int(PENDING_LINKS_MAX));
  clock.advance_ms(CONN_HANDSHAKE_LIMIT_MS);
  step();
  EXPECT_EQ(server->pending(), PENDING_LINKS_MAX) << "a slot was freed before its limit";
  clock.advance_ms(1);
  step();
  EXPECT_EQ(server->pending(), 0u);
  held.clear();
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(LoadTest, ClaimedTrustedKeyWithoutThePrivateKeyIsDropped) {
  const int fds_before = open_fds();
  {
    socket_handle s = net_test::raw_connect(port());
    ASSERT_TRUE(net_test::send_all(s, forged_hello(peer->ctx->own_key_hash, gen)));
    // The server believes the hello and answers with its own handshake,
    // whose session block only the real key holder could open.
    std::vector<uint8_t> reply;
    ASSERT_TRUE(read_reply(s, reply, HS_BASE_LEN));
    EXPECT_EQ(reply.size(), size_t(HS_BASE_LEN));
    ASSERT_TRUE(net_test::send_all(s, random_bytes(gen, HS_SESSION_BLOCK_LEN)));
    for (int i = 0; i < 50 && server->pending() > 0; ++i) step();
    EXPECT_EQ(server->pending(), 0u);
    EXPECT_TRUE(server->log.contains("connection: error decrypting session key")) << server->log.dump();
    EXPECT_TRUE(server->log.has(LOG_WARNING, "Could not connect to host: failed connect to 127.0.0.1!"));
    // The server closed its end: the socket reads end of stream (or a reset).
    std::vector<uint8_t> more;
    bool open = true;
    for (int i = 0; i < 1000 && open; ++i) open = net_test::read_available(s, more);
    EXPECT_FALSE(open);
  }
  EXPECT_EQ(open_fds(), fds_before);
}

}  // namespace
