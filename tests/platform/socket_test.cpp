/*
 * Exercises the socket wrapper against real loopback TCP, then the address parsing, host look-up
 * and interface listing that sit beside it. The fixture opens a non-blocking listener on a port
 * the system picks, and the tests that need a link get a connected client and accepted peer from
 * it. As nothing blocks, each wait is a bounded retry loop that gives up after MAX_SPINS passes,
 * so a result that never comes ends as a failed check. The tests after the fixture's need no
 * connection; they check empty handles, moves and plain conversions.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/net_startup.h"
#include "platform/os_error.h"
#include "tests/platform/os_traits.h"

namespace {

// 127.0.0.1 in network byte order, built from its octets.
uint32_t loopback() {
  // Copying bytes keeps the octets in memory order on any host; on a little-endian one the integer
  // reads 0x0100007F.
  const uint8_t octets[4] = {127, 0, 0, 1};
  uint32_t a;
  std::memcpy(&a, octets, 4);
  return a;
}

// Loopback completes within a few passes; the bound only keeps a broken
// build from spinning forever. No wall-clock time is involved.
constexpr int MAX_SPINS = 1000000;

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, sockets_startup());
    ASSERT_EQ(0, listener.create_tcp());
    ASSERT_EQ(0, listener.set_reuse_address());
    // Port 0 lets the system choose a free port, so runs side by side do not collide; the number
    // can only be read back after the bind.
    ASSERT_EQ(0, listener.bind_any(0));
    ASSERT_EQ(0, listener.listen(8));
    // Without this, accept() with no client waiting would block, and neither the retry loop nor
    // the nothing-pending test could work.
    ASSERT_EQ(0, listener.set_nonblocking());
    port = listener.local_port();
    ASSERT_NE(0, port);
  }

  // Connects a non-blocking client and accepts it on the listener.
  void connect_pair(socket_handle& client, accept_result& server) {
    ASSERT_EQ(0, client.create_tcp());
    ASSERT_EQ(0, client.set_nonblocking());
    connect_result cr = client.connect(loopback(), port);
    // A loopback connect may finish at once or stay in progress; both are fine, and only the
    // second needs polling.
    ASSERT_NE(CONNECT_ERROR, cr.status) << cr.err;
    if (cr.status == CONNECT_IN_PROGRESS) {
      poll_connect_result pr{POLL_CONNECT_NOT_YET, 0};
      for (int i = 0; i < MAX_SPINS && pr.status == POLL_CONNECT_NOT_YET; i++) {
        pr = client.poll_connect();
        if (pr.status == POLL_CONNECT_NOT_YET) std::this_thread::yield();
      }
      ASSERT_EQ(POLL_CONNECT_WRITABLE, pr.status) << pr.err;
    }
    // ACCEPT_NONE here means not yet: the client can see its connect complete before the listener
    // hands the link out.
    for (int i = 0; i < MAX_SPINS; i++) {
      server = listener.accept();
      if (server.status != ACCEPT_NONE) break;
      std::this_thread::yield();
    }
    ASSERT_EQ(ACCEPT_OK, server.status) << server.err;
    // Set explicitly because an accepted socket does not inherit the listener's mode on every
    // system, and recv_all() relies on IO_WOULD_BLOCK to keep its spin bound.
    ASSERT_EQ(0, server.sock.set_nonblocking());
  }

  // Receives until len bytes or a non-OK status.
  io_result recv_all(socket_handle& s, char* buf, size_t len) {
    // TCP may split a message: if 12 bytes arrive as 5 and 7, the second pass reads at buf + 5
    // with 7 left to fill.
    size_t got = 0;
    io_result r{IO_WOULD_BLOCK, 0, 0};
    for (int i = 0; i < MAX_SPINS && got < len; i++) {
      r = s.recv(buf + got, len - got);
      if (r.status == IO_OK) got += r.bytes;
      else if (r.status != IO_WOULD_BLOCK) break;
      else std::this_thread::yield();
    }
    // A full buffer counts as IO_OK; otherwise the last status goes back with the bytes that did
    // arrive, so a close part-way is still visible.
    return {got == len ? IO_OK : r.status, got, r.err};
  }

  socket_handle listener;
  uint16_t port = 0;
};

TEST_F(SocketTest, NothingPendingIsNoneNotError) {
  accept_result r = listener.accept();
  EXPECT_EQ(ACCEPT_NONE, r.status);
  EXPECT_FALSE(r.sock.valid());
}

TEST_F(SocketTest, LoopbackConnectAcceptSendRecvClose) {
  socket_handle client;
  accept_result server;
  connect_pair(client, server);

  // The accepted peer is the client's own local end.
  uint32_t caddr = 0;
  uint16_t cport = 0;
  ASSERT_EQ(0, client.local_address(caddr, cport));
  EXPECT_EQ(loopback(), server.address);
  EXPECT_EQ(cport, server.port);
  EXPECT_EQ(caddr, server.address);
  EXPECT_EQ("127.0.0.1", format_dotted_address(server.address));

  char buf[16];
  // Must come before the client sends: an open link with no data has to give would-block, not
  // closed.
  EXPECT_EQ(IO_WOULD_BLOCK, server.sock.recv(buf, sizeof buf).status);
  EXPECT_FALSE(server.sock.readable());

  io_result s = client.send("hello, kesta", 12);
  ASSERT_EQ(IO_OK, s.status);
  EXPECT_EQ(12u, s.bytes);
  bool readable = false;
  // Sent bytes need not be visible to the peer at once, so readiness is polled rather than checked
  // once.
  for (int i = 0; i < MAX_SPINS && !readable; i++) readable = server.sock.readable();
  EXPECT_TRUE(readable);
  io_result r = recv_all(server.sock, buf, 12);
  ASSERT_EQ(IO_OK, r.status);
  EXPECT_EQ(0, std::memcmp(buf, "hello, kesta", 12));

  // Orderly end: the other side sees IO_CLOSED, not an error.
  ASSERT_EQ(0, client.shutdown_both());
  // Asks for one byte that will never come; a length of 0 would skip the loop and report IO_OK
  // without touching the socket.
  r = recv_all(server.sock, buf, 1);
  EXPECT_EQ(IO_CLOSED, r.status);
  EXPECT_EQ(0, client.close());
  EXPECT_FALSE(client.valid());
}

// The user time-out reads back from both ends of a link as it was set;
// Windows keeps whole seconds, rounded up.
TEST_F(SocketTest, UserTimeoutIsSetOnTheSocket) {
  // The skip returns from the function it stands in, so it has to be in the test body itself.
  SKIP_WITHOUT_USER_TIMEOUT();
  socket_handle client;
  accept_result server;
  connect_pair(client, server);
  // Only 1500 tells the two columns apart: 1.5 s becomes 2 whole seconds, while the other values
  // are whole already.
  const struct {
    uint32_t set, posix, windows;
  } cases[] = {{120000, 120000, 120000}, {1500, 1500, 2000}, {90000, 90000, 90000}};
  for (const auto& c : cases) {
    for (socket_handle* s : {&client, &server.sock}) {
      ASSERT_EQ(0, s->set_user_timeout(c.set)) << c.set;
      uint32_t got = 0;
      ASSERT_EQ(0, s->user_timeout(got));
#ifdef _WIN32
      EXPECT_EQ(got, c.windows) << c.set;
#else
      EXPECT_EQ(got, c.posix) << c.set;
#endif
    }
  }
  // A handle with no socket must fail and leave the output alone; 7 is a marker that would show a
  // stray write.
  socket_handle none;
  uint32_t untouched = 7;
  EXPECT_NE(0, none.set_user_timeout(1000));
  EXPECT_NE(0, none.user_timeout(untouched));
  EXPECT_EQ(untouched, 7u);
}

TEST_F(SocketTest, SendToClosedPeerIsErrorNotSignal) {
  socket_handle client;
  accept_result server;
  connect_pair(client, server);
  ASSERT_EQ(0, server.sock.close());
  // The first send may still be taken; once the peer's reset is back the
  // next send fails with EPIPE or ECONNRESET, and the process lives on.
  io_result s{IO_OK, 0, 0};
  char byte = 'x';
  // Both IO_OK and IO_WOULD_BLOCK keep the loop going, since the reset may take several passes to
  // arrive.
  for (int i = 0; i < MAX_SPINS && s.status != IO_ERROR; i++) {
    s = client.send(&byte, 1);
    if (s.status != IO_ERROR) std::this_thread::yield();
  }
  ASSERT_EQ(IO_ERROR, s.status);
  EXPECT_TRUE(s.err == OS_ERR_BROKEN_PIPE || s.err == OS_ERR_CONNECTION_RESET) << s.err;
}

TEST_F(SocketTest, ConnectToClosedPortIsErrorCondition) {
  // Take a port that nobody listens on: bound, never listening.
  socket_handle holder;
  // The holder stays open to the end of the test, so no other process can take the port and start
  // listening on it.
  ASSERT_EQ(0, holder.create_tcp());
  ASSERT_EQ(0, holder.bind_any(0));
  uint16_t dead_port = holder.local_port();
  ASSERT_NE(0, dead_port);

  socket_handle client;
  ASSERT_EQ(0, client.create_tcp());
  ASSERT_EQ(0, client.set_nonblocking());
  connect_result cr = client.connect(loopback(), dead_port);
  // The refusal may come from connect() itself or from a later poll, depending on timing and
  // system; either way the error code must be the same.
  if (cr.status == CONNECT_ERROR) {
    EXPECT_EQ(OS_ERR_CONNECTION_REFUSED, cr.err);
    return;
  }
  ASSERT_EQ(CONNECT_IN_PROGRESS, cr.status);
  poll_connect_result pr{POLL_CONNECT_NOT_YET, 0};
  for (int i = 0; i < MAX_SPINS && pr.status == POLL_CONNECT_NOT_YET; i++) {
    pr = client.poll_connect();
    if (pr.status == POLL_CONNECT_NOT_YET) std::this_thread::yield();
  }
  EXPECT_EQ(POLL_CONNECT_ERROR, pr.status);
  EXPECT_EQ(OS_ERR_CONNECTION_REFUSED, pr.err);
}

TEST_F(SocketTest, SecondBindToSamePortFails) {
  // This socket does not ask for address reuse, and the fixture's listener is already listening on
  // the port.
  socket_handle other;
  ASSERT_EQ(0, other.create_tcp());
  EXPECT_EQ(OS_ERR_ADDRESS_IN_USE, other.bind_any(port));
}

TEST(SocketHandle, EmptyHandleFailsCleanlyAndMovesOwnership) {
  socket_handle none;
  uint32_t a = 7;
  uint16_t p = 7;
  EXPECT_EQ(EBADF, none.local_address(a, p));
  EXPECT_EQ(7u, a);
  EXPECT_EQ(0, none.local_port());
  EXPECT_EQ(EBADF, none.set_nonblocking());
  EXPECT_EQ(IO_ERROR, none.send("x", 1).status);
  EXPECT_EQ(POLL_CONNECT_FAILED, none.poll_connect().status);
  // Closing an empty handle is not an error, unlike the other calls on it.
  EXPECT_EQ(0, none.close());

  // The bound port identifies the socket as it moves.
  socket_handle a1;
  ASSERT_EQ(0, a1.create_tcp());
  ASSERT_EQ(0, a1.bind_any(0));
  uint16_t port = a1.local_port();
  ASSERT_NE(0, port);
  // Covers move construction, then move assignment below; each must leave its source empty so that
  // one handle owns the socket.
  socket_handle a2(std::move(a1));
  EXPECT_FALSE(a1.valid());
  EXPECT_EQ(port, a2.local_port());
  socket_handle a3;
  a3 = std::move(a2);
  EXPECT_EQ(port, a3.local_port());
  EXPECT_FALSE(a2.valid());
}

struct dotted_case {
  const char* text;
  uint8_t octets[4];  // all 255 = IPV4_NONE
};

TEST(DottedAddress, ParsesLikeInetAddr) {
  const dotted_case cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}},
      {"10.1.2.3", {10, 1, 2, 3}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"1.2.3", {1, 2, 0, 3}},          // short form: last part fills 16 bits
      {"0x7f.1", {127, 0, 0, 1}},       // hex and short
      {"010.0.0.1", {8, 0, 0, 1}},      // leading zero is octal
      {"255.255.255.255", {255, 255, 255, 255}},  // indistinguishable from none
      {"1.2.3.256", {255, 255, 255, 255}},
      {"1.2.3.4.5", {255, 255, 255, 255}},
      {"host.example", {255, 255, 255, 255}},
      {"", {255, 255, 255, 255}},
  };
  for (const dotted_case& c : cases) {
    uint32_t want;
    std::memcpy(&want, c.octets, 4);
    EXPECT_EQ(want, parse_dotted_address(c.text)) << c.text;
  }
  EXPECT_EQ(IPV4_NONE, parse_dotted_address(nullptr));
}

TEST(DottedAddress, FormatsNetworkOrder) {
  const uint8_t octets[4] = {192, 168, 10, 254};
  uint32_t a;
  std::memcpy(&a, octets, 4);
  EXPECT_EQ("192.168.10.254", format_dotted_address(a));
  // The "none" value is also a real address, so formatting it gives text rather than an error.
  EXPECT_EQ("255.255.255.255", format_dotted_address(IPV4_NONE));
  EXPECT_EQ(a, parse_dotted_address(format_dotted_address(a).c_str()));
}

TEST(HostLookup, NumericAndEmptyNames) {
  uint32_t a = 0;
  ASSERT_EQ(0, lookup_host("127.0.0.1", a));
  EXPECT_EQ(loopback(), a);
  // A failed look-up must not write its output; 42 would be lost if it did.
  uint32_t untouched = 42;
  EXPECT_NE(0, lookup_host("", untouched));
  EXPECT_EQ(42u, untouched);
  EXPECT_FALSE(lookup_error_text(lookup_host("", untouched)).empty());
}

TEST(Interfaces, ListsLoopbackWithMask) {
  std::vector<net_interface> list;
  ASSERT_EQ(0, list_interfaces(list));
  const uint8_t mask8[4] = {255, 0, 0, 0};
  uint32_t mask;
  std::memcpy(&mask, mask8, 4);
  bool found = false;
  for (const net_interface& n : list) {
    if (n.address != loopback()) continue;
    // No break follows, so each entry with this address is checked; the flag keeps a list without
    // loopback from passing unchecked.
    found = true;
    EXPECT_TRUE(n.up);
    EXPECT_TRUE(n.loopback);
    EXPECT_EQ(mask, n.netmask);
    EXPECT_FALSE(n.name.empty());
  }
  EXPECT_TRUE(found);
}

}  // namespace
