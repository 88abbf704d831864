/*
 * Simulates TCP connections between numbered hosts in one process, on a simulated clock and event
 * queue. A connect queues EV_SYN; handle then creates the server's end, puts it in the listener's
 * backlog and queues EV_CONNECTED for the client. A send copies bytes straight into the receiver's
 * buffer, while transmit works out when they arrive; they become readable only when handle
 * processes EV_DELIVER. The network owns all endpoints, and they refer to each other by id, since
 * either end can vanish while events are under way. The wake callback, if set, tells a host when
 * it has something to look at.
 */
#include "sim/model_net.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// --- endpoint -----------------------------------------------------------

int model_endpoint::close() {
  // Destroys this endpoint, so no member may be touched afterwards.
  net_.release(*this);
  return 0;
}

int model_endpoint::bind_any(uint16_t port) {
  // Only a listening endpoint makes a port taken. Port 0 is accepted as it is, and connect picks a
  // number later.
  if (port != 0 && net_.find_listener(host_, port)) return MODEL_EADDRINUSE;
  local_port_ = port;
  return 0;
}

int model_endpoint::listen(int backlog) {
  state_ = LISTENING;
  backlog_max_ = backlog;
  return 0;
}

accept_result model_endpoint::accept() {
  accept_result r;
  if (state_ != LISTENING) {
    r.err = 22;  // EINVAL
    return r;
  }
  while (!backlog_.empty()) {
    model_endpoint* e = net_.get(backlog_.front());
    backlog_.pop_front();
    // The backlog holds ids, so an endpoint destroyed meanwhile shows up as null here.
    if (!e) continue;  // reset and gone before it was taken
    r.status = ACCEPT_OK;
    r.sock = socket_handle::adopt_model(e);
    r.address = e->peer_addr_;
    r.port = e->peer_port_;
    net_.note(host_);
    return r;
  }
  r.status = ACCEPT_NONE;
  return r;
}

connect_result model_endpoint::connect(uint32_t address, uint16_t port) {
  if (state_ != FRESH) return {CONNECT_ERROR, 106};  // EISCONN
  state_ = CONNECTING;
  peer_addr_ = address;
  peer_port_ = port;
  if (local_port_ == 0) local_port_ = net_.hosts_[size_t(host_)].next_port++;
  const int to = net_.host_by_address(address);
  link_shape back;
  // Only the outward shape is kept. The way back is asked for again when EV_SYN creates the
  // server's end, and stored there.
  if (net_.shape && to >= 0) net_.shape(host_, to, out_, back);
  // Nothing about the target is checked yet: an unknown address, a host that is down or a missing
  // listener is refused when the EV_SYN is handled.
  net_.events_.push(net_.clock_.now_us() + net_.draw_delay(out_), EV_SYN, id_);
  return {CONNECT_IN_PROGRESS, 0};
}

poll_connect_result model_endpoint::poll_connect() {
  switch (state_) {
    case CONNECTING: return {POLL_CONNECT_NOT_YET, 0};
    case CONNECTED: return {POLL_CONNECT_WRITABLE, 0};
    case REFUSED: return {POLL_CONNECT_ERROR, MODEL_ECONNREFUSED};
    case RESET: return {POLL_CONNECT_ERROR, MODEL_ECONNRESET};
    default: return {POLL_CONNECT_FAILED, 22};
  }
}

// A reset counts as readable so that the caller goes on to recv2 and gets the error.
bool model_endpoint::readable() { return ready_ > 0 || fin_in_ || state_ == RESET || !backlog_.empty(); }

io_result model_endpoint::send2(const void* a, size_t a_len, const void* b, size_t b_len) {
  if (state_ == RESET) return {IO_ERROR, 0, MODEL_ECONNRESET};
  if (state_ != CONNECTED || fin_out_) return {IO_ERROR, 0, MODEL_EPIPE};
  model_endpoint* to = net_.get(peer_);
  if (!to) {
    // The peer's socket is gone: its system answers with a reset.
    state_ = RESET;
    return {IO_ERROR, 0, MODEL_ECONNRESET};
  }
  // Counts bytes still under way as well as unread ones, since both already lie in the receiver's
  // buffer. The window therefore limits their sum.
  const size_t held = to->buf_.size() - to->head_;
  const size_t room = held >= MODEL_WINDOW_BYTES ? 0 : MODEL_WINDOW_BYTES - held;
  const size_t total = a_len + b_len;
  const size_t n = std::min(room, total);
  if (n == 0) {
    // Remembered so that the peer's next recv2 that takes data wakes this host.
    blocked_ = true;
    return {IO_WOULD_BLOCK, 0, 0};
  }
  const size_t na = std::min(n, a_len);
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  to->buf_.insert(to->buf_.end(), pa, pa + na);
  if (n > na) {
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    to->buf_.insert(to->buf_.end(), pb, pb + (n - na));
  }
  net_.transmit(*this, *to, n, false);
  net_.note(host_);
  return {IO_OK, n, 0};
}

io_result model_endpoint::recv2(void* a, size_t a_len, void* b, size_t b_len) {
  // Delivered bytes are handed out before the end of stream is reported. A reset has set ready_ to
  // 0, so its error comes at once.
  if (ready_ == 0) {
    if (state_ == RESET) return {IO_ERROR, 0, MODEL_ECONNRESET};
    if (fin_in_) return {IO_CLOSED, 0, 0};
    if (state_ != CONNECTED) return {IO_ERROR, 0, 107};  // ENOTCONN
    return {IO_WOULD_BLOCK, 0, 0};
  }
  // Limited by ready_, not by the buffer's size: the bytes after it have not arrived yet.
  const size_t n = std::min(ready_, a_len + b_len);
  const size_t na = std::min(n, a_len);
  std::memcpy(a, buf_.data() + head_, na);
  if (n > na) std::memcpy(b, buf_.data() + head_ + na, n - na);
  head_ += n;
  ready_ -= n;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ >= 65536 && head_ * 2 >= buf_.size()) {
    // Compacts only when at least half the buffer is consumed, so it never moves more bytes than
    // were read: with 70000 of 100000 consumed, 30000 move.
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
  net_.note(host_);
  // The window opened: the writer hears of it with the acknowledgement.
  if (model_endpoint* from = net_.get(peer_); from && from->blocked_) {
    from->blocked_ = false;
    if (net_.wake) net_.wake(from->host_, net_.clock_.now_us() + from->out_.delay_us);
  }
  return {IO_OK, n, 0};
}

int model_endpoint::shutdown_both() {
  if (state_ != CONNECTED || fin_out_) return state_ == CONNECTED ? 0 : 107;
  // Later send2 calls fail with MODEL_EPIPE, and a second shutdown or the release sends no second
  // end of stream.
  fin_out_ = true;
  if (model_endpoint* to = net_.get(peer_)) net_.transmit(*this, *to, 0, true);
  return 0;
}

int model_endpoint::local_address(uint32_t& address, uint16_t& port) const {
  address = net_.address_of(host_);
  port = local_port_;
  return 0;
}

int model_endpoint::peer_address(uint32_t& address, uint16_t& port) const {
  if (state_ != CONNECTED) return 107;
  address = peer_addr_;
  port = peer_port_;
  return 0;
}

// --- network ------------------------------------------------------------

int model_net::host_maker::create_tcp(socket_handle& out) {
  out.close();
  out = socket_handle::adopt_model(net.make_endpoint(host));
  return 0;
}

model_net::model_net(sim_clock& clock, sim_events& events, uint64_t seed)
    : clock_(clock), events_(events), rng_(seed) {}

model_net::~model_net() = default;

int model_net::add_host(uint32_t address) {
  const int h = int(hosts_.size());
  hosts_.push_back(host_state{});
  hosts_.back().address = address;
  // Held by pointer so that references given out by maker() stay valid when hosts_ grows.
  hosts_.back().maker = std::make_unique<host_maker>(*this, h);
  // With a repeated address the newest host receives the connects.
  by_address_[address] = h;
  return h;
}

socket_maker& model_net::maker(int host) { return *hosts_[size_t(host)].maker; }

model_endpoint* model_net::get(int64_t id) const {
  if (id < 0 || size_t(id) >= endpoints_.size()) return nullptr;
  return endpoints_[size_t(id)].get();
}

model_endpoint* model_net::make_endpoint(int host) {
  // Ids are never reused, so a late event for a destroyed endpoint finds null instead of a
  // stranger.
  const uint32_t id = uint32_t(endpoints_.size());
  endpoints_.push_back(std::make_unique<model_endpoint>(*this, id, host));
  hosts_[size_t(host)].endpoints.push_back(id);
  open_++;
  return endpoints_.back().get();
}

void model_net::forget(int host, uint32_t id) {
  // The last id takes the freed place, so the list keeps no order.
  auto& v = hosts_[size_t(host)].endpoints;
  auto it = std::find(v.begin(), v.end(), id);
  if (it != v.end()) {
    *it = v.back();
    v.pop_back();
  }
}

void model_net::release(model_endpoint& e) {
  // A closed socket says end of stream to its peer, after what it wrote.
  if (e.state_ == model_endpoint::CONNECTED && !e.fin_out_) {
    e.fin_out_ = true;
    if (model_endpoint* to = get(e.peer_)) transmit(e, *to, 0, true);
  }
  // Connections still waiting in a closed listener's backlog are reset.
  for (uint32_t id : e.backlog_)
    if (model_endpoint* w = get(id)) {
      // Resetting first means the release below sends no end of stream; the client gets EV_RESET
      // instead.
      reset_pair(*w);
      release(*w);
    }
  e.backlog_.clear();
  // The endpoint is destroyed last, because its id and host are still needed until then.
  forget(e.host_, e.id_);
  open_--;
  endpoints_[e.id_].reset();
}

int model_net::host_by_address(uint32_t address) const {
  auto it = by_address_.find(address);
  return it == by_address_.end() ? -1 : it->second;
}

model_endpoint* model_net::find_listener(int host, uint16_t port) const {
  for (uint32_t id : hosts_[size_t(host)].endpoints) {
    model_endpoint* e = get(id);
    if (e && e->state_ == model_endpoint::LISTENING && e->local_port_ == port) return e;
  }
  return nullptr;
}

bool model_net::reachable(int a, int b) const {
  return hosts_[size_t(a)].up && hosts_[size_t(b)].up && hosts_[size_t(a)].side == hosts_[size_t(b)].side;
}

uint64_t model_net::draw_delay(const link_shape& s) {
  uint64_t d = s.delay_us ? s.delay_us : 0;
  if (s.jitter_us) {
    std::uniform_int_distribution<int64_t> j(-int64_t(s.jitter_us), int64_t(s.jitter_us));
    const int64_t v = int64_t(d) + j(rng_);
    // Jitter can exceed the delay: 1000 us with a draw of -2500 gives 0, not a negative time.
    d = v > 0 ? uint64_t(v) : 0;
  }
  return d;
}

void model_net::transmit(model_endpoint& e, model_endpoint& to, size_t len, bool fin) {
  const uint64_t now = clock_.now_us();
  const link_shape& s = e.out_;
  // A write starts leaving only after the endpoint's previous one has left, so writes share the
  // link's rate.
  uint64_t start = std::max(now, e.busy_until_us_);
  // 2500 bytes at 125000 bytes per second take 20000 us. A rate of 0 means no limit.
  if (s.bytes_per_s) start += uint64_t(len) * 1000000u / s.bytes_per_s;
  e.busy_until_us_ = start;
  uint64_t at = start + draw_delay(s);
  if (s.loss > 0.0) {
    // A lost segment arrives one retransmission time-out later, and holds
    // back everything behind it.
    const size_t segs = len / MODEL_SEGMENT_BYTES + 1;
    // The chance that at least one segment is lost: with loss 0.01 and 3 segments, 1 - 0.99^3,
    // about 0.03. However many are lost, the delay is added once.
    const double p_any = 1.0 - std::pow(1.0 - s.loss, double(segs));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (u(rng_) < p_any) at += std::max<uint64_t>(MODEL_MIN_RTO_US, 2u * uint64_t(s.delay_us) + 4u * s.jitter_us);
  }
  // Jitter must not let a later write overtake an earlier one: handle takes segments from the
  // front of the queue.
  at = std::max(at, e.last_at_us_);
  e.last_at_us_ = at;
  to.segments_.push_back({at, uint32_t(len), fin});
  events_.push(at, EV_DELIVER, to.id_);
}

void model_net::reset_now(model_endpoint& e) {
  if (e.state_ == model_endpoint::RESET) return;
  const bool connecting = e.state_ == model_endpoint::CONNECTING;
  // A connect still under way ends as REFUSED, anything else as RESET. Unread and undelivered
  // bytes are dropped in both cases.
  e.state_ = connecting ? model_endpoint::REFUSED : model_endpoint::RESET;
  e.buf_.clear();
  e.head_ = e.ready_ = 0;
  e.segments_.clear();
  if (wake) wake(e.host_, clock_.now_us());
}

// This end is reset at once; the peer learns of it one link delay later.
void model_net::reset_pair(model_endpoint& e) {
  if (model_endpoint* p = get(e.peer_); p && p->state_ != model_endpoint::RESET)
    events_.push(clock_.now_us() + draw_delay(e.out_), EV_RESET, p->id_);
  reset_now(e);
}

void model_net::set_host_up(int host, bool up) {
  hosts_[size_t(host)].up = up;
  if (up) return;
  // A copy, because reset_pair calls wake, and a callback that opens or closes sockets would
  // change the list. Listeners are left alone and can take connects again once the host is up.
  const std::vector<uint32_t> ids = hosts_[size_t(host)].endpoints;
  for (uint32_t id : ids)
    if (model_endpoint* e = get(id); e && e->state_ == model_endpoint::CONNECTED) reset_pair(*e);
}

void model_net::set_side(int host, int side) {
  hosts_[size_t(host)].side = side;
  const std::vector<uint32_t> ids = hosts_[size_t(host)].endpoints;
  for (uint32_t id : ids) {
    model_endpoint* e = get(id);
    if (!e || e->state_ != model_endpoint::CONNECTED) continue;
    model_endpoint* p = get(e->peer_);
    // Hosts moved one at a time lose their mutual connections: when the first of two changes side,
    // the other is still on the old one.
    if (p && !reachable(host, p->host_)) reset_pair(*e);
  }
}

void model_net::handle(const sim_event& ev) {
  model_endpoint* e = get(ev.a);
  if (!e) return;
  const uint64_t now = clock_.now_us();
  switch (ev.kind) {
    case EV_DELIVER: {
      if (e->segments_.empty()) return;  // dropped by a reset
      const model_endpoint::segment s = e->segments_.front();
      // An event whose own segment was dropped by a reset can find a newer one that is not due;
      // that one has its own event.
      if (s.at_us > now) return;
      e->segments_.pop_front();
      e->ready_ += s.len;
      bytes_delivered_ += s.len;
      if (s.fin) e->fin_in_ = true;
      if (wake) wake(e->host_, now);
      return;
    }
    case EV_SYN: {
      if (e->state_ != model_endpoint::CONNECTING) return;
      const int to = host_by_address(e->peer_addr_);
      model_endpoint* l = to >= 0 && reachable(e->host_, to) ? find_listener(to, e->peer_port_) : nullptr;
      // A full backlog is refused like a missing listener. With a limit of 2, a third waiting
      // connection is turned away.
      if (!l || int(l->backlog_.size()) >= l->backlog_max_) {
        events_.push(now + draw_delay(e->out_), EV_REFUSED, e->id_);
        return;
      }
      // The server's end is connected before the client knows, so it can be accepted and written
      // to at once. Endpoints are held by pointer, so e and l stay valid when the list grows.
      model_endpoint* s = make_endpoint(to);
      s->state_ = model_endpoint::CONNECTED;
      s->local_port_ = l->local_port_;
      s->peer_addr_ = address_of(e->host_);
      s->peer_port_ = e->local_port_;
      s->peer_ = e->id_;
      link_shape there;
      if (shape) shape(e->host_, to, there, s->out_);
      // The answer to the connect goes first on the way back.
      const uint64_t ack = now + draw_delay(s->out_);
      // Sets the earliest arrival for the server's data, so jitter cannot bring it in ahead of the
      // ack.
      s->last_at_us_ = ack;
      e->peer_ = s->id_;
      l->backlog_.push_back(s->id_);
      events_.push(ack, EV_CONNECTED, e->id_);
      if (wake) wake(to, now);
      return;
    }
    case EV_CONNECTED:
      if (e->state_ != model_endpoint::CONNECTING) return;
      // The server's end can be closed while the answer is under way; the client then sees a reset
      // connection.
      if (!get(e->peer_)) {
        e->state_ = model_endpoint::RESET;
      } else {
        e->state_ = model_endpoint::CONNECTED;
        e->last_at_us_ = now;
        note(e->host_);
      }
      if (wake) wake(e->host_, now);
      return;
    case EV_REFUSED:
      if (e->state_ == model_endpoint::CONNECTING) {
        e->state_ = model_endpoint::REFUSED;
        if (wake) wake(e->host_, now);
      }
      return;
    case EV_RESET:
      reset_now(*e);
      return;
    default:
      return;
  }
}

// Never blocks and ignores the time-out: it reports the state as it stands now.
int model_socket_waiter::wait(socket_wait_entry* entries, size_t count, uint32_t) {
  int ready = 0;
  for (size_t i = 0; i < count; i++) {
    socket_wait_entry& e = entries[i];
    // readable() is not const: it may take what the model delivered.
    socket_handle* sock = const_cast<socket_handle*>(e.sock);
    e.ready_read = sock && e.want_read && sock->readable();
    // Reported whenever asked for, even with a full window or an unfinished connect; the send
    // itself then tells the caller.
    e.ready_write = sock && e.want_write;
    if (e.ready_read || e.ready_write) ready++;
  }
  return ready;
}
