#include "console/guarded_http.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "console/request_meter.h"
#include "platform/clock.h"
#include "platform/socket_wait.h"

namespace {

// The library hands each accepted socket to its task queue; this one runs
// the hand-over at once on the accepting thread, which starts the
// connection's own thread.
class inline_queue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// After a refusal the client may still be sending; closing with its bytes
// unread would reset the connection and could lose the answer on its way.
// So what comes is read and dropped until the client pauses this long,
// within a bound of bytes and time.
constexpr uint32_t kLingerMs = 200;
constexpr uint32_t kLingerTotalMs = 1000;
constexpr size_t kLingerBytes = 1 << 20;

}  // namespace

// One connection's bytes: reads pass through the request's meter and its
// deadline, writes have a deadline of their own, and every wait watches
// the socket (which a stop or an eviction shuts down) and the clock.
class guarded_http::metered_stream final : public httplib::Stream {
 public:
  metered_stream(connection& c, socket_t raw, clock_source& clock, const http_limits& limits,
                 const std::atomic<bool>& stopping)
      : c_(c), raw_(raw), clock_(clock), limits_(limits), stopping_(stopping), meter_(limits) {}

  bool is_readable() const override { return pos_ < len_ || c_.sock.readable(); }
  bool is_writable() const override { return !stopping_; }
  ssize_t read(char* p, size_t size) override;
  ssize_t write(const char* p, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.address;
    port = c_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    uint32_t a = 0;
    uint16_t p = 0;
    if (c_.sock.local_address(a, p) == 0) {
      ip = format_dotted_address(a);
      port = p;
    }
  }
  socket_t socket() const override { return raw_; }

  // Waits, within the idle time, for the first byte of the next request.
  bool await_request();
  bool refused() const { return meter_.refusal() != http_refusal::none; }
  // The refusal's own answer, unless it went out already in place of the library's.
  void send_refusal();
  // Reads and drops what the client still sends, briefly.
  void linger();

 private:
  enum class fill_status { data, waiting, closed, failed };
  fill_status fill(uint32_t wait_ms);
  bool send_all(const char* p, size_t n);

  connection& c_;
  socket_t raw_;
  clock_source& clock_;
  const http_limits& limits_;
  const std::atomic<bool>& stopping_;
  request_meter meter_;
  poll_socket_waiter waiter_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  bool answering_ = false;
  uint32_t answer_started_ = 0;
  bool refusal_sent_ = false;
};

guarded_http::metered_stream::fill_status guarded_http::metered_stream::fill(uint32_t wait_ms) {
  socket_wait_entry e;
  e.sock = &c_.sock;
  e.want_read = true;
  const int r = waiter_.wait(&e, 1, std::min(wait_ms, limits_.wait_slice_ms));
  if (r < 0) return fill_status::failed;
  if (r == 0) return fill_status::waiting;
  const io_result io = c_.sock.recv(buf_, sizeof buf_);
  switch (io.status) {
    case IO_OK:
      pos_ = 0;
      len_ = io.bytes;
      return fill_status::data;
    case IO_WOULD_BLOCK: return fill_status::waiting;
    case IO_CLOSED: return fill_status::closed;
    case IO_ERROR: break;
  }
  return fill_status::failed;
}

bool guarded_http::metered_stream::await_request() {
  answering_ = false;
  const uint32_t start = clock_.tick_ms();
  while (pos_ == len_) {
    const uint32_t used = clock_.tick_ms() - start;
    if (stopping_ || used >= limits_.idle_ms) return false;
    const fill_status f = fill(limits_.idle_ms - used);
    if (f == fill_status::closed || f == fill_status::failed) return false;
  }
  meter_.begin(clock_.tick_ms());
  return true;
}

ssize_t guarded_http::metered_stream::read(char* p, size_t size) {
  while (pos_ == len_) {
    const uint32_t now = clock_.tick_ms();
    if (stopping_ || !meter_.in_time(now)) return -1;
    const fill_status f = fill(meter_.left_ms(now));
    if (f == fill_status::closed) return 0;
    if (f == fill_status::failed) return -1;
  }
  const size_t ok = meter_.admit(buf_ + pos_, std::min(size, len_ - pos_));
  if (ok == 0) return -1;
  std::memcpy(p, buf_ + pos_, ok);
  pos_ += ok;
  return ssize_t(ok);
}

bool guarded_http::metered_stream::send_all(const char* p, size_t n) {
  if (!answering_) {
    answering_ = true;
    answer_started_ = clock_.tick_ms();
  }
  c_.writing = true;
  bool ok = true;
  while (ok && n > 0) {
    if (stopping_) {
      ok = false;
      break;
    }
    const io_result io = c_.sock.send(p, n);
    if (io.status == IO_OK) {
      p += io.bytes;
      n -= io.bytes;
      continue;
    }
    const uint32_t used = clock_.tick_ms() - answer_started_;
    if (io.status != IO_WOULD_BLOCK || used >= limits_.write_ms) {
      ok = false;
      break;
    }
    socket_wait_entry e;
    e.sock = &c_.sock;
    e.want_write = true;
    ok = waiter_.wait(&e, 1, std::min(limits_.write_ms - used, limits_.wait_slice_ms)) >= 0;
  }
  c_.writing = false;
  return ok;
}

ssize_t guarded_http::metered_stream::write(const char* p, size_t size) {
  // Once a request is refused the library's own answer (a bare 400) is
  // dropped for the one that says why.
  if (refused()) {
    send_refusal();
    return ssize_t(size);
  }
  return send_all(p, size) ? ssize_t(size) : -1;
}

void guarded_http::metered_stream::send_refusal() {
  if (refusal_sent_) return;
  refusal_sent_ = true;
  const http_refusal r = meter_.refusal();
  const char* text = refusal_text(r);
  char answer[512];
  const int n = std::snprintf(answer, sizeof answer,
                              "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
                              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n%s\n",
                              refusal_status(r), refusal_reason(r), std::strlen(text) + 1, text);
  if (n > 0 && size_t(n) < sizeof answer) (void)send_all(answer, size_t(n));
}

void guarded_http::metered_stream::linger() {
  const uint32_t start = clock_.tick_ms();
  size_t dropped = 0;
  while (!stopping_ && dropped < kLingerBytes && clock_.tick_ms() - start < kLingerTotalMs) {
    socket_wait_entry e;
    e.sock = &c_.sock;
    e.want_read = true;
    if (waiter_.wait(&e, 1, kLingerMs) <= 0) return;
    const io_result io = c_.sock.recv(buf_, sizeof buf_);
    if (io.status == IO_CLOSED || io.status == IO_ERROR) return;
    dropped += io.bytes;
  }
}

guarded_http::guarded_http(clock_source& clock, const http_limits& limits) : clock_(clock), limits_(limits) {
  new_task_queue = [] { return new inline_queue; };
  // A body announced as larger is refused before it is read.
  set_payload_max_length(limits_.token.empty() ? limits_.body_max
                                              : std::max(limits_.body_max, limits_.authorised_body_max));
}

guarded_http::~guarded_http() { stop_connections(); }

size_t guarded_http::connections() {
  std::lock_guard<std::mutex> l(mu_);
  return size_t(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->done; }));
}

guarded_http::connection* guarded_http::victim(const std::string* address) {
  connection* oldest = nullptr;
  const uint32_t now = clock_.tick_ms();
  for (const auto& c : conns_) {
    if (c->evicted || c->done || c->writing || (address && c->address != *address)) continue;
    if (!oldest || now - c->waiting_since > now - oldest->waiting_since) oldest = c.get();
  }
  return oldest;
}

void guarded_http::evict(connection& c) {
  c.evicted = true;
  (void)c.sock.shutdown_both();
}

bool guarded_http::process_and_close_socket(socket_t raw) {
  socket_handle sock = socket_handle::adopt(raw);
  uint32_t address = 0;
  uint16_t port = 0;
  if (stopping_ || sock.peer_address(address, port) != 0) return false;
  auto c = std::make_unique<connection>();
  c->sock = std::move(sock);
  c->address = format_dotted_address(address);
  c->port = port;
  c->waiting_since = clock_.tick_ms();

  std::list<std::unique_ptr<connection>> ended;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if ((*it)->done) ended.splice(ended.end(), conns_, it);
      it = next;
    }
    size_t same = 0, all = 0;
    for (const auto& x : conns_) {
      if (x->evicted || x->done) continue;
      all++;
      if (x->address == c->address) same++;
    }
    bool admitted = true;
    if (same >= limits_.per_address_max) {
      connection* v = victim(&c->address);
      if (v) {
        evict(*v);
        all--;
      } else {
        admitted = false;
      }
    }
    if (admitted && all >= limits_.connections_max) {
      connection* v = victim(nullptr);
      if (v) {
        evict(*v);
      } else {
        admitted = false;
      }
    }
    if (admitted) {
      connection& ref = *c;
      conns_.push_back(std::move(c));
      ref.thread = std::thread([this, &ref, raw] { serve(ref, raw); });
    }
  }
  for (auto& e : ended) e->thread.join();
  return true;
}

void guarded_http::serve(connection& c, socket_t raw) {
  metered_stream s(c, raw, clock_, limits_, stopping_);
  if (c.sock.set_nonblocking() == 0) {
    for (size_t served = 0; served < limits_.requests_per_connection; served++) {
      c.waiting_since = clock_.tick_ms();
      if (!s.await_request()) break;
      const bool last = served + 1 == limits_.requests_per_connection;
      bool closed = false;
      const bool ok = process_request(s, last, closed, nullptr);
      if (s.refused()) {
        s.send_refusal();
        s.linger();
        break;
      }
      if (!ok || closed || last) break;
    }
  }
  {
    // Under the lock: an eviction never shuts down a descriptor reused since.
    std::lock_guard<std::mutex> l(mu_);
    (void)c.sock.close();
  }
  c.done = true;
}

void guarded_http::stop_connections() {
  stopping_ = true;
  std::list<std::unique_ptr<connection>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : conns_) evict(*c);
    all.splice(all.end(), conns_);
  }
  for (auto& c : all) c->thread.join();
}
