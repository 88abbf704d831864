/*
 * Tests a simulated network in which time moves only when a test moves it. The two_hosts fixture
 * owns the clock, the event queue and the network built on both; connect makes an accepted pair of
 * sockets, and run_until then takes the due events, so a test can look at the far end at an exact
 * microsecond. Most cases write on one side, advance the clock and check what the other side reads
 * or which error it gets. The last test is apart from the network: it encodes keys to a byte
 * string and decodes them again.
 */
#include "sim/model_net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/key_cache.h"

namespace {

// Two hosts on the model network, driven by hand: run_until takes every
// event up to a time, and wakes are recorded.
struct two_hosts {
  explicit two_hosts(link_shape s = {}) : net(clock, events, 5) {
    a = net.add_host(0x0100000Au);
    b = net.add_host(0x0200000Au);
    // Both directions get the same shape, so a test's delays hold whichever host writes.
    net.shape = [s](int, int, link_shape& there, link_shape& back) { there = back = s; };
    net.wake = [this](int h, uint64_t at) { wakes.push_back({h, at}); };
  }
  void run_until(uint64_t us) {
    // Looks at the head before popping, so an event later than us stays queued. Events added while
    // handling are taken in the same call if they are due by us.
    while (!events.empty() && events.top().at_us <= us) {
      const sim_event e = events.pop();
      // The clock stands at the event's own time while it is handled; moving it afterwards would
      // let the handler see a stale time.
      clock.jump_to(e.at_us);
      net.handle(e);
    }
    // Ends exactly at us even when no event was due, which the tests rely on when they add offsets
    // to now_us().
    clock.jump_to(us);
  }
  // A listener on b and a connection from a, accepted: {client, server}.
  bool connect(socket_handle& client, socket_handle& server) {
    // Frees port 1337 when connect is called again on the same fixture.
    if (listener.valid()) listener.close();
    if (net.maker(b).create_tcp(listener) != 0 || listener.bind_any(1337) != 0 || listener.listen(8) != 0) return false;
    if (net.maker(a).create_tcp(client) != 0) return false;
    if (client.connect(net.address_of(b), 1337).status != CONNECT_IN_PROGRESS) return false;
    // At most 100 steps of 10 ms, so a handshake that takes over one simulated second fails at the
    // accept or at the last poll.
    for (int k = 0; k < 100 && client.poll_connect().status == POLL_CONNECT_NOT_YET; k++)
      run_until(clock.now_us() + 10000);
    accept_result r = listener.accept();
    if (r.status != ACCEPT_OK || r.address != net.address_of(a)) return false;
    server = std::move(r.sock);
    return client.poll_connect().status == POLL_CONNECT_WRITABLE;
  }
  // Stops at the first result that is not IO_OK, so would-block, closed and error look alike here;
  // a test that cares calls recv once more.
  std::string read_all(socket_handle& s) {
    std::string out;
    char buf[4096];
    for (;;) {
      io_result r = s.recv(buf, sizeof buf);
      if (r.status != IO_OK) break;
      out.append(buf, r.bytes);
    }
    return out;
  }
  struct wake_at {
    int host;
    uint64_t at;
  };
  // The order matters: net is built from clock and events, and listener comes last so that its
  // handle is destroyed while net still exists.
  sim_clock clock;
  sim_events events;
  model_net net;
  int a = 0, b = 0;
  socket_handle listener;
  std::vector<wake_at> wakes;
};

struct arrival_case {
  const char* what;
  link_shape shape;
  size_t bytes;
  uint64_t earliest_us, latest_us;  // after the write
};

TEST(ModelNet, BytesArriveAfterTheLinksTime) {
  // Times follow from the shape: 500 bytes at 1000 bytes a second take 500000 us, plus 10000 of
  // delay gives 510000. Loss 1.0 costs one time-out: 10000 + 200000 = 210000, or 150000 + 2 *
  // 150000 = 450000 on the long link. Jitter gives 50000 less or plus 20000.
  const arrival_case cases[] = {
      {"delay only", {30000, 0, 0.0, 0}, 100, 30000, 30000},
      {"bandwidth adds the bytes' time", {10000, 0, 0.0, 1000}, 500, 510000, 510000},
      {"a lost segment waits out the minimum time-out", {10000, 0, 1.0, 0}, 100, 210000, 210000},
      {"a long link's time-out is twice its delay", {150000, 0, 1.0, 0}, 100, 450000, 450000},
      {"jitter keeps within its width", {50000, 20000, 0.0, 0}, 100, 30000, 70000},
  };
  for (const auto& c : cases) {
    two_hosts t(c.shape);
    socket_handle client, server;
    ASSERT_TRUE(t.connect(client, server)) << c.what;
    const uint64_t sent = t.clock.now_us();
    std::string data(c.bytes, 'x');
    ASSERT_EQ(client.send(data.data(), data.size()).bytes, c.bytes) << c.what;
    char buf[8];
    // One microsecond before the earliest time nothing may be readable; the guard keeps the
    // subtraction from wrapping for a case with 0.
    if (c.earliest_us > 0) {
      t.run_until(sent + c.earliest_us - 1);
      EXPECT_EQ(server.recv(buf, sizeof buf).status, IO_WOULD_BLOCK) << c.what << ": arrived early";
    }
    t.run_until(sent + c.latest_us);
    EXPECT_EQ(t.read_all(server), data) << c.what;
  }
}

// Jitter and time-outs never reorder a stream.
TEST(ModelNet, StreamStaysInOrder) {
  // Delays range from 1000 to 79000 us while pieces leave 1000 us apart, so without ordering a
  // piece could overtake dozens of earlier ones.
  two_hosts t({40000, 39000, 0.3, 0});
  socket_handle client, server;
  ASSERT_TRUE(t.connect(client, server));
  std::string sent, got;
  for (int k = 0; k < 500; k++) {
    const std::string piece = std::to_string(k) + ",";
    ASSERT_EQ(client.send(piece.data(), piece.size()).status, IO_OK);
    sent += piece;
    t.run_until(t.clock.now_us() + 1000);
    got += t.read_all(server);
  }
  t.run_until(t.clock.now_us() + 2000000);
  got += t.read_all(server);
  EXPECT_EQ(got, sent);
}

TEST(ModelNet, FullWindowBlocksUntilTheReaderTakesAndWakesTheWriter) {
  two_hosts t;
  socket_handle client, server;
  ASSERT_TRUE(t.connect(client, server));
  std::vector<char> big(MODEL_WINDOW_BYTES + 1000, 'y');
  io_result r = client.send(big.data(), big.size());
  EXPECT_EQ(r.bytes, MODEL_WINDOW_BYTES);
  EXPECT_EQ(client.send(big.data(), 1).status, IO_WOULD_BLOCK);
  t.run_until(t.clock.now_us() + 100000);
  // Drops the wakes of the handshake and delivery, so the count below covers the read alone.
  t.wakes.clear();
  char buf[1000];
  ASSERT_EQ(server.recv(buf, sizeof buf).bytes, sizeof buf);
  ASSERT_EQ(t.wakes.size(), 1u);
  EXPECT_EQ(t.wakes[0].host, t.a) << "the writer is told its window opened";
  // The read freed 1000 bytes, so 1000 of the 2000 offered are taken.
  EXPECT_EQ(client.send(big.data(), 2000).bytes, 1000u);
}

TEST(ModelNet, ConnectsThatCannotSucceedAreRefused) {
  struct refuse_case {
    const char* what;
    bool listen;
    bool down;
    bool across;
  };
  // The last two cases do listen, so the refusal must come from the host's state or the partition.
  const refuse_case cases[] = {
      {"nothing listens", false, false, false},
      {"host down", true, true, false},
      {"across a partition", true, false, true},
  };
  for (const auto& c : cases) {
    two_hosts t;
    if (c.listen) {
      ASSERT_EQ(t.net.maker(t.b).create_tcp(t.listener), 0);
      ASSERT_EQ(t.listener.bind_any(1337), 0);
      ASSERT_EQ(t.listener.listen(8), 0);
    }
    if (c.down) t.net.set_host_up(t.b, false);
    if (c.across) t.net.set_side(t.b, 1);
    socket_handle s;
    ASSERT_EQ(t.net.maker(t.a).create_tcp(s), 0);
    // Connecting reports progress even here; the refusal shows in poll_connect once the events
    // have run.
    ASSERT_EQ(s.connect(t.net.address_of(t.b), 1337).status, CONNECT_IN_PROGRESS);
    t.run_until(100000);
    const poll_connect_result p = s.poll_connect();
    EXPECT_EQ(p.status, POLL_CONNECT_ERROR) << c.what;
    EXPECT_EQ(p.err, MODEL_ECONNREFUSED) << c.what;
  }
}

// How a connection ends: an orderly close after the data, a reset from a
// host that went down or a partition, a write into a closed peer.
TEST(ModelNet, EndsOfAConnection) {
  {
    two_hosts t;
    socket_handle client, server;
    ASSERT_TRUE(t.connect(client, server));
    ASSERT_EQ(client.send("last", 4).bytes, 4u);
    // Closed with the data still under way: the reader must get all four bytes before it sees the
    // end.
    client.close();
    t.run_until(t.clock.now_us() + 100000);
    EXPECT_EQ(t.read_all(server), "last");
    char c;
    EXPECT_EQ(server.recv(&c, 1).status, IO_CLOSED);
    EXPECT_EQ(server.send("x", 1).status, IO_ERROR) << "the peer's socket is gone";
  }
  for (int partition = 0; partition < 2; partition++) {
    two_hosts t;
    socket_handle client, server;
    ASSERT_TRUE(t.connect(client, server));
    if (partition) t.net.set_side(t.a, 1);
    else t.net.set_host_up(t.a, false);
    t.run_until(t.clock.now_us() + 100000);
    char c;
    const io_result r = server.recv(&c, 1);
    EXPECT_EQ(r.status, IO_ERROR) << partition;
    EXPECT_EQ(r.err, MODEL_ECONNRESET) << partition;
  }
}

// A handle holding a model socket closes it exactly once, whoever ends
// up owning it.
TEST(ModelNet, HandleClosesItsModelSocketOnce) {
  two_hosts t;
  {
    socket_handle s;
    ASSERT_EQ(t.net.maker(t.a).create_tcp(s), 0);
    socket_handle moved(std::move(s));
    // The source must give up its socket, or both destructors would close it.
    EXPECT_FALSE(s.valid());
    EXPECT_TRUE(moved.valid());
    socket_handle other;
    ASSERT_EQ(t.net.maker(t.a).create_tcp(other), 0);
    EXPECT_EQ(t.net.endpoints_open(), 2u);
    other = std::move(moved);  // closes what other held
    EXPECT_EQ(t.net.endpoints_open(), 1u);
  }
  EXPECT_EQ(t.net.endpoints_open(), 0u);
}

TEST(KeyCache, FileRoundTripsAndRefusesOtherFiles) {
  std::vector<rsa_private_key> keys(2);
  for (int i = 0; i < 2; i++) {
    keys[size_t(i)].bits = 768;
    // The two keys differ in their bytes, so swapped or repeated entries would fail the
    // comparison.
    for (size_t k = 0; k < sizeof keys[0].modulus; k++) keys[size_t(i)].modulus[k] = uint8_t(k * 7 + i);
    keys[size_t(i)].coefficient[255] = uint8_t(9 + i);
    keys[size_t(i)].prime_exponent[1][3] = uint8_t(4 + i);
  }
  const std::string bytes = encode_key_file(768, keys);
  std::vector<rsa_private_key> back;
  ASSERT_TRUE(decode_key_file(bytes, 768, back));
  ASSERT_EQ(back.size(), 2u);
  for (int i = 0; i < 2; i++) EXPECT_EQ(std::memcmp(&back[size_t(i)], &keys[size_t(i)], sizeof keys[0]), 0);
  EXPECT_FALSE(decode_key_file(bytes, 1024, back)) << "another key size";
  EXPECT_FALSE(decode_key_file(bytes.substr(0, bytes.size() - 1), 768, back)) << "cut short";
  std::string bad = bytes;
  bad[0] = 'X';
  EXPECT_FALSE(decode_key_file(bad, 768, back));
}

}  // namespace
