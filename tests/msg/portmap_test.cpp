// portmap=1 with a router mapper of the test's own on the worker thread:
// the mapping's line and announcement, renewal before the lease ends, a
// refusal, a router that does not answer within 5 s, removal at shutdown.
#include "net/portmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msg/msg_context.h"
#include "msg/ping.h"
#include "net/address_book.h"
#include "net/listen.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/msg/msg_test_util.h"

namespace {

// What the fake router does, shared between the test and the worker.
struct router_script {
  std::mutex mu;
  std::condition_variable cv;
  bool refuse = false;
  bool hold = false;  // map() waits until released
  std::vector<std::string> calls;
  void release() {
    {
      std::lock_guard<std::mutex> l(mu);
      hold = false;
    }
    cv.notify_all();
  }
  size_t call_count() {
    std::lock_guard<std::mutex> l(mu);
    return calls.size();
  }
};

class fake_mapper : public port_mapper {
 public:
  explicit fake_mapper(router_script& s) : s_(s) {}
  port_mapping map(uint16_t port, uint32_t lease_s, int) override {
    std::unique_lock<std::mutex> l(s_.mu);
    s_.calls.push_back("map " + std::to_string(port) + " " + std::to_string(lease_s));
    s_.cv.wait(l, [&] { return !s_.hold; });
    port_mapping m;
    if (s_.refuse) {
      m.error = "the router refused the mapping: ConflictInMappingEntry";
      return m;
    }
    m.ok = true;
    m.method = "UPnP IGD";
    m.external_ip = parse_dotted_address("11.77.0.200");
    m.external_port = 4100;
    m.lease_s = lease_s;
    return m;
  }
  bool unmap(int, std::string&) override {
    std::lock_guard<std::mutex> l(s_.mu);
    s_.calls.push_back("unmap");
    return true;
  }

 private:
  router_script& s_;
};

class Portmap : public ::testing::Test {
 protected:
  Portmap() : node(clock, 3) {
    ctx().prof.portmap = 1;
    ctx().listen_port = 1337;
  }
  ~Portmap() override {
    script.release();
    ctx().portmap.worker.reset();
  }
  msg_context& ctx() { return *node.ctx; }
  void start() {
    portmap_start(ctx(), [this] { return std::make_unique<fake_mapper>(script); });
  }
  // Steps until the node took an answer that says `mapped` (the worker runs
  // on its own thread; bounded).
  bool step_until(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; i++) {
      portmap_step(ctx());
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  int lines_with(const std::string& text, int level = LOG_CRITICAL) {
    int n = 0;
    for (const auto& l : node.lines) n += l.level == level && l.text.find(text) != std::string::npos;
    return n;
  }

  manual_clock clock;
  msgtest::test_node node;
  router_script script;
};

TEST_F(Portmap, MapsAnnouncesRenewsAndRemoves) {
  start();
  ASSERT_TRUE(step_until([&] { return ctx().portmap.mapped; }));
  EXPECT_EQ(lines_with("portmap: port 1337 mapped to 11.77.0.200:4100 by UPnP IGD (lease 3600 s)"), 1);
  EXPECT_TRUE(ctx().portmap.announce);

  // The ping carries the router's side.
  ctx().listener = std::make_unique<C_Listen>(ctx(), 0);
  ASSERT_TRUE(ctx().listener->listening());
  bool advertise = false;
  ping_info p = announced_address(ctx(), nullptr, advertise);
  EXPECT_TRUE(advertise);
  EXPECT_EQ(p.ip, parse_dotted_address("11.77.0.200"));
  EXPECT_EQ(p.port, 4100);
  // ... and the book does not take this node's own mapped address.
  EXPECT_FALSE(address_book_acceptable(ctx(), p.ip, p.port, false));
  ctx().prof.portmap = 0;
  (void)announced_address(ctx(), nullptr, advertise);
  EXPECT_FALSE(advertise);  // the default address mode again: nothing known yet
  ctx().prof.portmap = 1;

  // Renewed at half the lease, not before; an unchanged answer logs nothing.
  clock.advance_seconds(1799);
  portmap_step(ctx());
  EXPECT_EQ(script.call_count(), 1u);
  clock.advance_seconds(1);
  ASSERT_TRUE(step_until([&] { return script.call_count() == 2 && !ctx().portmap.asking; }));
  EXPECT_EQ(lines_with("mapped to"), 1);

  portmap_stop(ctx());
  EXPECT_EQ(script.calls.back(), "unmap");
  EXPECT_EQ(lines_with("portmap: mapping of port 1337 removed"), 1);
  EXPECT_FALSE(ctx().portmap.worker);
}

TEST_F(Portmap, ARefusalRunsUnmappedAndTriesAgainLater) {
  script.refuse = true;
  start();
  ASSERT_TRUE(step_until([&] { return !ctx().portmap.asking; }));
  EXPECT_FALSE(ctx().portmap.mapped);
  EXPECT_EQ(lines_with("portmap: port 1337 not mapped (the router refused the mapping: ConflictInMappingEntry); "
                       "running unmapped"),
            1);
  clock.advance_ms(PORTMAP_RETRY_MS - 1);
  portmap_step(ctx());
  EXPECT_EQ(script.call_count(), 1u);
  script.refuse = false;
  clock.advance_ms(1);
  ASSERT_TRUE(step_until([&] { return ctx().portmap.mapped; }));
  portmap_stop(ctx());
  EXPECT_EQ(script.calls.back(), "unmap");
}

TEST_F(Portmap, ARouterThatDoesNotAnswerGetsItsLineAfterFiveSeconds) {
  script.hold = true;
  start();
  ASSERT_TRUE(step_until([&] { return script.call_count() == 1; }));
  clock.advance_ms(PORTMAP_TIMEOUT_MS - 1);
  portmap_step(ctx());
  EXPECT_EQ(lines_with("did not answer"), 0);
  clock.advance_ms(1);
  portmap_step(ctx());
  portmap_step(ctx());
  EXPECT_EQ(lines_with("portmap: the router did not answer within 5 s; running unmapped"), 1);
  EXPECT_FALSE(ctx().portmap.mapped);
  // A late answer still counts.
  script.release();
  ASSERT_TRUE(step_until([&] { return ctx().portmap.mapped; }));
}

TEST_F(Portmap, OffOrWithoutAListenerNothingStarts) {
  const struct {
    int32_t portmap;
    uint16_t port;
  } rows[] = {{0, 1337}, {1, 0}};
  for (const auto& r : rows) {
    ctx().prof.portmap = r.portmap;
    ctx().listen_port = r.port;
    start();
    EXPECT_FALSE(ctx().portmap.worker) << r.portmap << " " << r.port;
    portmap_stop(ctx());
  }
  EXPECT_EQ(script.call_count(), 0u);
}

}  // namespace
