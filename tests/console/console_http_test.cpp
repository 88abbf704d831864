// What a client can make the console's HTTP side hold: the bytes of a
// request, a thread past its deadlines, connections, and a stop. The meter
// on its own with a table; the server on 127.0.0.1 with a clock the test
// moves, so no deadline is waited for on the wall.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/request_meter.h"
#include "console/web_server.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/socket_wait.h"

namespace {

const std::string kToken = "0123456789abcdef0123456789ABCDEF";

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

TEST(RequestMeter, LimitsOfOneRequest) {
  const http_limits l;
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /api/chat HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    http_refusal want;
  } cases[] = {
      {"a plain request", get, http_refusal::none},
      {"a request line at the limit", "GET /" + std::string(l.line_max - 16, 'a') + " HTTP/1.1\r\n\r\n",
       http_refusal::none},
      {"a request line past it", "GET /" + std::string(l.line_max, 'a') + " HTTP/1.1\r\n\r\n",
       http_refusal::uri_too_long},
      {"a header line past it", "GET / HTTP/1.1\r\nX: " + std::string(l.line_max, 'a') + "\r\n\r\n",
       http_refusal::head_too_large},
      {"a header line that never ends", "GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'a'),
       http_refusal::head_too_large},
      {"as many headers as allowed", "GET / HTTP/1.1\r\n" + repeat("X: 1\r\n", l.header_lines_max) + "\r\n",
       http_refusal::none},
      {"one header more", "GET / HTTP/1.1\r\n" + repeat("X: 1\r\n", l.header_lines_max + 1) + "\r\n",
       http_refusal::head_too_large},
      {"long lines, each allowed, too many bytes together",
       "GET / HTTP/1.1\r\n" + repeat("X: " + std::string(4000, 'a') + "\r\n", 9) + "\r\n",
       http_refusal::head_too_large},
      // A line of just LF does not end the head: what follows still counts as head.
      {"bare LF lines", "GET / HTTP/1.1\r\n" + repeat("\n", l.header_lines_max + 1), http_refusal::head_too_large},
      {"a body at the limit", post + std::string(l.body_max, 'b'), http_refusal::none},
      {"a body past it", post + std::string(l.body_max + 1, 'b'), http_refusal::body_too_large},
      {"a compressed body", "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
       http_refusal::encoded_body},
      {"the header in any case", "POST / HTTP/1.1\r\ncontent-ENCODING: br\r\n\r\nabcd", http_refusal::encoded_body},
      {"a compressed request without a body", "GET / HTTP/1.1\r\nContent-Encoding: gzip\r\n\r\n", http_refusal::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    request_meter m(l);
    m.begin(1000);
    // In pieces of every size the library asks for: bytes one by one in the
    // head, 4 KiB reads in the body.
    size_t passed = 0;
    while (passed < c.bytes.size()) {
      const size_t want = std::min<size_t>(m.in_head() ? 1 : 4096, c.bytes.size() - passed);
      const size_t got = m.admit(c.bytes.data() + passed, want);
      passed += got;
      if (got < want) break;
    }
    EXPECT_EQ(m.refusal(), c.want);
    if (c.want == http_refusal::none) {
      EXPECT_EQ(passed, c.bytes.size());
    } else {
      // Nothing past the limits reaches the library.
      EXPECT_LE(passed, l.head_max + l.body_max);
      EXPECT_EQ(m.admit("x", 1), 0u);
    }
  }
}

// The pieces of a file from the browser are larger than any other body:
// a request with the token may send them, no other.
TEST(RequestMeter, OnlyTheTokenOpensTheLargerBody) {
  http_limits l;
  l.token = "00112233445566778899aabbccddeeff";
  const std::string head = "PUT /api/uploads/1?offset=0 HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    std::string auth_line;
    size_t body;
    http_refusal want;
  } cases[] = {
      {"with the token, at the larger bound", "Authorization: Bearer " + l.token + "\r\n", l.authorised_body_max,
       http_refusal::none},
      {"with the token, past it", "authorization:  Bearer " + l.token + " \r\n", l.authorised_body_max + 1,
       http_refusal::body_too_large},
      {"another token", "Authorization: Bearer 00112233445566778899aabbccddeefe\r\n", l.body_max + 1,
       http_refusal::body_too_large},
      {"the token not as a bearer", "Authorization: Basic " + l.token + "\r\n", l.body_max + 1,
       http_refusal::body_too_large},
      {"the token in another header", "X-Authorization: Bearer " + l.token + "\r\n", l.body_max + 1,
       http_refusal::body_too_large},
      {"no token, at the usual bound", "", l.body_max, http_refusal::none},
  };
  request_meter m(l);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.begin(1000);
    const std::string bytes = head + c.auth_line + "Content-Length: " + std::to_string(c.body) + "\r\n\r\n" +
                              std::string(c.body, 'b');
    const size_t passed = m.admit(bytes.data(), bytes.size());
    EXPECT_EQ(m.refusal(), c.want);
    EXPECT_EQ(passed == bytes.size(), c.want == http_refusal::none);
  }
}

TEST(RequestMeter, DeadlineFromTheFirstByteAndReset) {
  const http_limits l;
  request_meter m(l);
  m.begin(0xFFFFF000u);  // across the tick's wrap
  EXPECT_TRUE(m.in_time(0xFFFFF000u + l.request_ms - 1));
  EXPECT_EQ(m.left_ms(0xFFFFF000u + l.request_ms - 1), 1u);
  EXPECT_FALSE(m.in_time(0xFFFFF000u + l.request_ms));
  EXPECT_EQ(m.refusal(), http_refusal::too_slow);
  EXPECT_EQ(m.admit("G", 1), 0u);
  // The next request starts clean.
  m.begin(5);
  EXPECT_EQ(m.refusal(), http_refusal::none);
  EXPECT_EQ(m.admit("GET / HTTP/1.1\r\n\r\n", 18), 18u);
  EXPECT_FALSE(m.in_head());
}

// A clock the HTTP threads read while the test moves it.
class shared_clock final : public clock_source {
 public:
  uint32_t now_seconds() override { return 1100000000u + tick_ / 1000; }
  bool local_time(local_time_fields&) override { return false; }
  uint32_t tick_ms() override { return tick_; }
  void sleep_ms(uint32_t ms) override { tick_ += ms; }
  void advance_ms(uint32_t ms) { tick_ += ms; }

 private:
  std::atomic<uint32_t> tick_{1000};
};

// A raw client from a loopback address of its own choosing.
struct raw_client {
  socket_handle sock;
  bool open(const char* from, uint16_t port) {
    return sock.create_tcp() == 0 && sock.bind_address(parse_dotted_address(from), 0) == 0 &&
           sock.connect(parse_dotted_address("127.0.0.1"), port).status == CONNECT_DONE;
  }
  bool send(const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      io_result r = sock.send(s.data() + at, s.size() - at);
      if (r.status != IO_OK) return false;
      at += r.bytes;
    }
    return true;
  }
  // Sends until the server stops taking bytes (it refused or closed),
  // bounded by limit; the bytes sent.
  size_t send_endless(const std::string& start, const std::string& unit, size_t limit) {
    if (!send(start)) return 0;
    size_t sent = start.size();
    (void)sock.set_nonblocking();
    poll_socket_waiter w;
    // Until the server has something to say (the refusal) or stops taking bytes.
    while (sent < limit && !sock.readable()) {
      io_result r = sock.send(unit.data(), unit.size());
      if (r.status == IO_OK) {
        sent += r.bytes;
        continue;
      }
      if (r.status != IO_WOULD_BLOCK) break;
      socket_wait_entry e;
      e.sock = &sock;
      e.want_write = true;
      // Full for a second: the server reads no more.
      if (w.wait(&e, 1, 1000) == 0) break;
    }
    return sent;
  }
  // What the server sends until it closes or tenths seconds pass.
  std::string answer(bool* closed = nullptr, int tenths = 100) {
    (void)sock.set_nonblocking();
    poll_socket_waiter w;
    std::string out;
    char buf[4096];
    for (int i = 0; i < tenths; i++) {
      socket_wait_entry e;
      e.sock = &sock;
      e.want_read = true;
      if (w.wait(&e, 1, 100) <= 0) continue;
      io_result r = sock.recv(buf, sizeof buf);
      if (r.status == IO_OK) {
        out.append(buf, r.bytes);
      } else if (r.status != IO_WOULD_BLOCK) {
        if (closed) *closed = true;
        return out;
      }
    }
    if (closed) *closed = false;
    return out;
  }
};

class ConsoleHttp : public ::testing::Test {
 protected:
  void start(const http_limits& limits) {
    limits_ = limits;
    limits_.wait_slice_ms = 10;
    slot_.publish(std::make_shared<console_snapshot>());
    server_ = std::make_unique<web_server>(kToken, slot_, actions_, clock_, limits_);
    for (int i = 0; i < 20 && !port_; i++) {
      socket_handle probe;
      ASSERT_EQ(probe.create_tcp(), 0);
      ASSERT_EQ(probe.bind_address(parse_dotted_address("127.0.0.1"), 0), 0);
      const uint16_t p = probe.local_port();
      probe.close();
      if (server_->bind("127.0.0.1", p)) port_ = p;
    }
    ASSERT_NE(port_, 0);
    server_->start();
  }
  void TearDown() override { server_.reset(); }

  // An authenticated status request on a connection of its own.
  int status_request() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    auto r = c.Get("/api/status", {{"Authorization", "Bearer " + kToken}});
    return r ? r->status : -1;
  }
  // Until pred holds, moving the clock by step each time (bounded).
  template <class P>
  bool eventually(P pred, uint32_t step_ms = 0) {
    for (int i = 0; i < 500; i++) {
      if (pred()) return true;
      clock_.advance_ms(step_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  http_limits limits_;
  shared_clock clock_;
  snapshot_slot slot_;
  action_queue actions_;
  std::unique_ptr<web_server> server_;
  uint16_t port_ = 0;
};

TEST_F(ConsoleHttp, EndlessRequestsAreCutWithAnAnswer) {
  start(http_limits{});
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  struct Case {
    const char* what;
    std::string start, unit;
    const char* status;
  } cases[] = {
      {"endless header lines", "GET /api/status HTTP/1.1\r\n" + auth, "X-Pad: " + std::string(8000, 'a') + "\r\n",
       "HTTP/1.1 431 "},
      {"a header line without end", "GET /api/status HTTP/1.1\r\nX-Pad: ", std::string(8192, 'a'), "HTTP/1.1 431 "},
      {"an endless chunked body", "POST /api/chat HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n",
       "1000\r\n" + std::string(4096, 'b') + "\r\n", "HTTP/1.1 413 "},
      {"a body with a huge length", "POST /api/chat HTTP/1.1\r\n" + auth + "Content-Length: 100000000000\r\n\r\n",
       std::string(8192, 'b'), "HTTP/1.1 413 "},
      {"a body with no length", "POST /api/chat HTTP/1.1\r\n" + auth + "\r\n", std::string(8192, 'b'),
       "HTTP/1.1 413 "},
      {"a compressed body", "POST /api/chat HTTP/1.1\r\n" + auth + "Content-Encoding: gzip\r\nContent-Length: 8192\r\n\r\n",
       std::string(8192, 'b'), "HTTP/1.1 415 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raw_client a;
    ASSERT_TRUE(a.open("127.0.0.1", port_));
    // 64 MiB would go unread only into a server that stores it.
    const size_t sent = a.send_endless(c.start, c.unit, size_t(64) << 20);
    EXPECT_LT(sent, size_t(16) << 20);
    bool closed = false;
    const std::string answer = a.answer(&closed);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(closed);
    EXPECT_EQ(status_request(), 200);
  }
  // Within the limits all is as before, chunked bodies included.
  raw_client ok;
  ASSERT_TRUE(ok.open("127.0.0.1", port_));
  const std::string body = "{\"terms\":\"hi\"}";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  ASSERT_TRUE(ok.send("POST /api/searches HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n" + size +
                      "\r\n" + body + "\r\n0\r\n\r\nGET /api/status HTTP/1.1\r\nConnection: close\r\n" + auth + "\r\n"));
  const std::string both = ok.answer();
  EXPECT_EQ(both.rfind("HTTP/1.1 202 ", 0), 0u) << both.substr(0, 200);
  EXPECT_NE(both.find("HTTP/1.1 200 "), std::string::npos);
}

TEST_F(ConsoleHttp, SlowRequestsAndIdleConnectionsEnd) {
  start(http_limits{});
  raw_client idle, slow, done;
  ASSERT_TRUE(idle.open("127.0.0.1", port_));
  ASSERT_TRUE(slow.open("127.0.0.1", port_));
  ASSERT_TRUE(done.open("127.0.0.1", port_));
  ASSERT_TRUE(eventually([&] { return server_->connections() == 3; }));
  ASSERT_TRUE(slow.send("GET /api/status HTTP/1.1\r\nX-Slow: "));
  // A request answered in time leaves its connection open for the next.
  ASSERT_TRUE(done.send("GET /api/status HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Past the idle time the silent connections close without a word; the
  // slow request goes on, one byte a second, until its own time is up.
  for (uint32_t ms = 0; ms <= limits_.idle_ms + 100; ms += 100) {
    clock_.advance_ms(100);
    if (ms % 1000 == 0) {
      ASSERT_TRUE(slow.send("a"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  bool closed = false;
  EXPECT_EQ(idle.answer(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(done.answer(&closed).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return server_->connections() == 1; }));
  for (uint32_t ms = limits_.idle_ms; ms < limits_.request_ms; ms += 1000) {
    clock_.advance_ms(1000);
    (void)slow.send("a");
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  clock_.advance_ms(100);
  const std::string answer = slow.answer(&closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0; }));
}

TEST_F(ConsoleHttp, CapsPerAddressAndInAllGiveWayToTheNewest) {
  http_limits l;
  l.per_address_max = 3;
  l.connections_max = 5;
  start(l);
  // Trickling connections from two addresses: .2 goes past its cap, then
  // .3 past the cap of all.
  std::vector<std::unique_ptr<raw_client>> held;
  auto hold = [&](const char* from) {
    held.push_back(std::make_unique<raw_client>());
    ASSERT_TRUE(held.back()->open(from, port_));
    ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\n"));
    clock_.advance_ms(10);  // each waits a little less than the one before
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  for (int i = 0; i < 4; i++) hold("127.0.0.2");
  bool closed = false;
  EXPECT_EQ(held[0]->answer(&closed), "");
  EXPECT_TRUE(closed) << "the oldest of 127.0.0.2 gives way";
  EXPECT_TRUE(eventually([&] { return server_->connections() == 3; }));
  for (int i = 0; i < 3; i++) hold("127.0.0.3");
  EXPECT_TRUE(eventually([&] { return server_->connections() == 5; }));
  held[1]->answer(&closed);
  EXPECT_TRUE(closed) << "the oldest of all gives way";
  // A request from the operator's address is answered all the same, and
  // the newest tricklers are still there.
  EXPECT_EQ(status_request(), 200);
  EXPECT_TRUE(held.back()->send("X: 1\r\n"));
  held.back()->answer(&closed, 3);
  EXPECT_FALSE(closed);
}

TEST_F(ConsoleHttp, StopEndsTricklingConnectionsAtOnce) {
  start(http_limits{});
  // Eight clients keep sending a byte every 20 ms (bounded: 10 s) until the
  // server closes them; stop must not wait for them.
  std::atomic<int> closed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; i++) {
    clients.emplace_back([&] {
      raw_client c;
      if (!c.open("127.0.0.1", port_) || !c.send("GET / HTTP/1.1\r\n")) return;
      for (int t = 0; t < 500; t++) {
        char b;
        if (!c.send("a") || (c.sock.readable() && c.sock.recv(&b, 1).status != IO_OK)) {
          closed++;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return server_->connections() == 8; }));
  server_->stop();
  for (std::thread& t : clients) t.join();
  // Each client saw its connection end; none ran out its own 10 s.
  EXPECT_EQ(closed, 8);
}

}  // namespace
