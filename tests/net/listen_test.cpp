// start_listener from the settings, and C_Listen on real sockets.
#include "net/listen.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <string>

#include "platform/file.h"
#include "platform/os_error.h"
#include "tests/net/admission_test_util.h"

namespace {

using admission_test::test_node;

// A port that was free a moment ago (taken from an ephemeral listener).
uint16_t free_port() {
  net_test::loopback_listener l;
  return l.port;
}

class ListenTest : public ::testing::Test {
 protected:
  ListenTest() : node(clock, net_test::node_options{}) {}
  void configure(int route, int listen, long long port) {
    node.ctx->prof.route = route;
    if (listen >= 0) node.set("listen", listen);
    if (port >= 0) node.ctx->settings->set_string("port", std::to_string(port).c_str());
  }
  bool created_line(int port) const {
    return node.log.has(LOG_INFORM, "[main] creating listen object on " + std::to_string(port));
  }
  manual_clock clock;
  test_node node;
};

struct off_case {
  const char* label;
  int route, listen;
  long long port;
};

TEST_F(ListenTest, NoListenerUnlessRouteListenAndPort) {
  const off_case cases[] = {
      {"RouteOff", 0, 1, 0 /* replaced by a free port */},
      {"ListenOff", 1, 0, 0},
      {"PortZero", 1, 1, -2},
      {"PortWrapsToZero", 1, 1, 65536},
  };
  for (const off_case& c : cases) {
    node.log.lines.clear();
    long long port = c.port == 0 ? free_port() : c.port == -2 ? 0 : c.port;
    configure(c.route, c.listen, port);
    start_listener(*node.ctx);
    EXPECT_FALSE(node.ctx->listener) << c.label;
    EXPECT_EQ(node.ctx->listen_port, 0) << c.label;
    EXPECT_TRUE(node.log.lines.empty()) << c.label << node.log.dump();
  }
}

TEST_F(ListenTest, ListensOnThePortCutTo16Bits) {
  for (bool wrap : {false, true}) {
    uint16_t port = free_port();
    configure(1, -1, wrap ? 65536 + port : port);  // listen defaults to 1
    start_listener(*node.ctx);
    ASSERT_TRUE(node.ctx->listener);
    EXPECT_TRUE(node.ctx->listener->listening());
    EXPECT_EQ(node.ctx->listen_port, port);
    EXPECT_EQ(node.ctx->listener->get_port(), port);
    EXPECT_EQ(node.ctx->listener->bound_port(), port);
    EXPECT_TRUE(created_line(port)) << node.log.dump();
  }
}

TEST_F(ListenTest, PortInUseKeepsThePortButDoesNotListen) {
  net_test::loopback_listener busy;
  configure(1, 1, busy.port);
  start_listener(*node.ctx);
  EXPECT_TRUE(created_line(busy.port));
  EXPECT_TRUE(node.log.contains("C_Listen: call to bind() failed: ")) << node.log.dump();
  ASSERT_TRUE(node.ctx->listener);
  EXPECT_FALSE(node.ctx->listener->listening());
  EXPECT_EQ(node.ctx->listen_port, busy.port);
  EXPECT_FALSE(node.ctx->listener->accept_connection());
  admission_step(*node.ctx);  // harmless without a listening socket
}

TEST_F(ListenTest, RestartReplacesTheListenerAndClosesTheOldSocket) {
  int fds = admission_test::open_fds();
  uint16_t port = free_port();
  configure(1, 1, port);
  start_listener(*node.ctx);
  start_listener(*node.ctx);  // the old socket must be gone, or this bind fails
  ASSERT_TRUE(node.ctx->listener);
  EXPECT_TRUE(node.ctx->listener->listening());
  node.ctx->prof.route = 0;
  start_listener(*node.ctx);
  EXPECT_FALSE(node.ctx->listener);
  EXPECT_EQ(node.ctx->listen_port, 0);
  EXPECT_EQ(admission_test::open_fds(), fds);
}

TEST_F(ListenTest, AcceptHandsOutIncomingConnections) {
  C_Listen l(*node.ctx, 0);
  ASSERT_TRUE(l.listening());
  EXPECT_EQ(l.get_port(), 0);
  EXPECT_FALSE(l.accept_connection());  // nothing pending, no line
  EXPECT_TRUE(node.log.lines.empty());

  socket_handle peer = net_test::raw_connect(l.bound_port());
  std::unique_ptr<connection> c = l.accept_connection();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, CONN_OPEN);
  EXPECT_EQ(c->remote_port, 0);
  EXPECT_EQ(c->remote_addr.address, net_test::loopback_address());
  uint32_t local = 0;
  uint16_t local_port = 0;
  ASSERT_EQ(peer.local_address(local, local_port), 0);
  EXPECT_EQ(ipv4_port_host(c->remote_addr), local_port);
  EXPECT_EQ(c->may_send, 0);  // the answering side waits for the caller's hello
  EXPECT_FALSE(l.accept_connection());
}

// Out of descriptors, a caller waits in the kernel's queue and every accept
// fails: a line says why, once a minute rather than every tick.
#ifdef _WIN32
TEST_F(ListenTest, AcceptOutOfDescriptorsIsLogged) {
  GTEST_SKIP() << "Windows sets no small limit on a process's handles to run out of";
}
#else
#if defined(__SANITIZE_ADDRESS__)
#define KESTA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTA_TEST_SANITIZED 1
#endif
#endif
TEST_F(ListenTest, AcceptOutOfDescriptorsIsLogged) {
#if defined(KESTA_TEST_SANITIZED)
  // The sanitizers' runtime opens a pipe to probe memory whenever its type
  // cache misses; with no descriptor left that probe fails and it reports
  // a false error, whatever warm-up came before.
  GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
  C_Listen l(*node.ctx, 0);
  ASSERT_TRUE(l.listening());
  socket_handle peer = net_test::raw_connect(l.bound_port());
  // The lowest free descriptor number becomes the limit: no new one fits.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = rlim_t(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  bool accepted = false;
  for (int i = 0; i < 3; i++) accepted |= l.accept_connection() != nullptr;
  clock.advance_seconds(60);
  accepted |= l.accept_connection() != nullptr;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(node.log.count(LOG_ERROR, "C_Listen: cannot accept a connection: " + os_error_text(EMFILE)), 2);
  EXPECT_TRUE(l.accept_connection()) << "the caller is still there";
}
#endif

}  // namespace
