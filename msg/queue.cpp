#include "msg/queue.h"

#include <algorithm>

#include "crypto/md5.h"
#include "crypto/random.h"
#include "msg/msg_context.h"
#include "net/connection.h"

namespace {
// Filler payload size for a send window: window / 64, kept to 4..216 bytes.
int filler_size(int window) { return std::clamp(window / 64, 4, 216); }
}  // namespace

queue::queue(msg_context& ctx, int capacity, std::unique_ptr<connection> conn, int routetable_size)
    : ctx_(ctx),
      serial_(++ctx.links_made),
      conn_(std::move(conn)),
      entries_(new msg_header[size_t(capacity)]),
      capacity_(capacity) {
  for (auto& r : routes_) r = std::make_unique<routetable>(routetable_size);
}

queue::~queue() {
  // Payload references go with entries_ and rx_; the connection closes and
  // is destroyed with conn_.
  if (conn_) conn_->close(true);
}

int queue::send_message(const msg_header& m) {
  if (m.length > 0 && (!m.payload || m.payload->length < int(m.length))) {
    ctx_.log.write(LOG_ERROR, "queue::send_message(): payload shorter than length %d, type=%d", int(m.length),
                   int(m.type));
    return 0;
  }
  // The message in transmission (entry 0 while send_pos >= 0) is never
  // displaced. Behind it the entries are in ascending priority, so the new
  // one's place, behind every entry of equal or lower value, is found from
  // the back: usually at once, as most messages share their priority.
  const int start = send_pos_ >= 0 ? 1 : 0;
  int pos = count_;
  while (pos > start && at(pos - 1).priority > m.priority) pos--;
  bool full = count_ == capacity_;
  if (full) {
    overflows++;
    ctx_.msg_stats.dropped[DROP_QUEUE_FULL]++;
  }
  if (pos >= capacity_) return 0;  // full, and it would be the last entry
  if (full) at(--count_) = msg_header{};  // drop the least urgent
  for (int i = count_; i > pos; i--) at(i) = std::move(at(i - 1));
  at(pos) = m;
  count_++;
  enqueued++;
  return 0;
}

void queue::run(bool receive, bool filler) {
  if (!conn_) return;
  if (receive) receive_step();
  else transmit_step(filler);
}

void queue::abort_link() {
  aborted_ = true;
  conn_->close(true, CLOSE_PROTOCOL_ERROR);
}

namespace {
// read_message results and rx_fault_ values.
enum : int {
  RX_NONE = 0,        // no fault
  RX_PARTIAL = 1,     // the connection has no more of the message yet
  RX_COMPLETE = 2,    // rx_ holds the whole message, digest not yet checked
  RX_BAD_HEADER = 3,  // rx_ holds a header no sender may send
  RX_NO_MEMORY = 4,   // no payload buffer could be had
  RX_BAD_DIGEST = 5,  // rx_ is complete and its digest differs
};
static_assert(QUEUE_RX_AHEAD % MD5_MANY_LANES == 0, "read-ahead fills whole digest groups");
}  // namespace

int queue::read_message() {
  if (rx_pos_ < 0) {
    if (conn_->bytes_readable() < MSG_HEADER_SIZE) return RX_PARTIAL;
    uint8_t hb[MSG_HEADER_SIZE];
    if (conn_->recv_bytes(hb, MSG_HEADER_SIZE) != MSG_HEADER_SIZE) return RX_PARTIAL;
    msg_header_decode(hb, rx_);
    if (rx_.type == 0 || rx_.ttl > MSG_START_TTL || rx_.length > MSG_MAX_PAYLOAD ||
        (msg_is_broadcast(rx_.type) && rx_.length > MSG_MAX_BCAST_PAYLOAD))
      return RX_BAD_HEADER;
    rx_.payload = payload_ref::create(rx_.length);
    if (!rx_.payload) return RX_NO_MEMORY;
    rx_pos_ = 0;
  }
  int padded = msg_padded_length(rx_.length);
  int n = std::min(padded - rx_pos_, conn_->bytes_readable());
  if (n > 0) {
    int got = conn_->recv_bytes(rx_.payload->data + rx_pos_, n);
    if (got > 0) rx_pos_ += got;
  }
  return rx_pos_ < padded ? RX_PARTIAL : RX_COMPLETE;
}

void queue::fail(int fault) {
  if (fault == RX_BAD_HEADER) {
    ctx_.log.write(LOG_WARNING, "queue::run() got bad message type=%d, prio=%d, ttl=%d, len=%d", int(rx_.type),
                   int(rx_.priority), int(rx_.ttl), int(rx_.length));
    ctx_.msg_stats.dropped[DROP_BAD_MESSAGE]++;
  } else if (fault == RX_BAD_DIGEST) {
    ctx_.log.write(LOG_WARNING, "queue::run() got bad message (MD5 differs) type=%d, prio=%d, ttl=%d, len=%d",
                   int(rx_.type), int(rx_.priority), int(rx_.ttl), int(rx_.length));
    rx_pos_ = -1;
    rx_.payload.reset();
    ctx_.msg_stats.dropped[DROP_BAD_MESSAGE]++;
  }
  abort_link();
}

void queue::receive_step() {
  if (aborted_ || rx_complete_ || ahead_next_ < ahead_count_) return;
  if (rx_fault_ != RX_NONE) {
    const int fault = rx_fault_;
    rx_fault_ = RX_NONE;
    fail(fault);
    return;
  }
  if (ctx_.prof.fastlinks) {
    receive_ahead();
    return;
  }
  const int r = read_message();
  if (r == RX_PARTIAL) return;
  if (r != RX_COMPLETE) {
    fail(r);
    return;
  }
  if (!msg_md5_ok(rx_)) {
    fail(RX_BAD_DIGEST);
    return;
  }
  // Complete: nothing more is read until get_message takes it.
  rx_complete_ = true;
}

void queue::receive_ahead() {
  ahead_count_ = ahead_next_ = 0;
  int r = RX_PARTIAL;
  while (ahead_count_ < QUEUE_RX_AHEAD) {
    r = read_message();
    if (r != RX_COMPLETE) break;
    ahead_[ahead_count_++] = std::move(rx_);
    rx_ = msg_header{};
    rx_pos_ = -1;
  }
  int fault = (r == RX_PARTIAL || r == RX_COMPLETE) ? RX_NONE : r;
  bool ok[QUEUE_RX_AHEAD];
  msg_md5_ok_many(ahead_, ahead_count_, ok);
  for (int i = 0; i < ahead_count_; i++) {
    if (ok[i]) continue;
    // The first bad digest is the fault; what followed it in the stream is
    // dropped unseen, as it would never have been read one by one.
    rx_ = std::move(ahead_[i]);
    for (int j = i + 1; j < ahead_count_; j++) ahead_[j] = msg_header{};
    ahead_count_ = i;
    fault = RX_BAD_DIGEST;
    break;
  }
  if (fault == RX_NONE) return;
  if (ahead_count_ == 0) fail(fault);
  else rx_fault_ = fault;
}

bool queue::rx_waiting() const {
  if (!conn_ || aborted_) return false;
  if (rx_complete_ || ahead_next_ < ahead_count_ || rx_fault_ != RX_NONE) return true;
  return conn_->bytes_readable() >= (rx_pos_ < 0 ? MSG_HEADER_SIZE : 8);
}

bool queue::get_message(msg_header& out) {
  if (ahead_next_ < ahead_count_) {
    out = std::move(ahead_[ahead_next_]);
    ahead_[ahead_next_++] = msg_header{};
    received++;
    return true;
  }
  if (!rx_complete_) return false;
  out = std::move(rx_);
  rx_ = msg_header{};
  rx_pos_ = -1;
  rx_complete_ = false;
  received++;
  return true;
}

void queue::remove_first() {
  at(0) = msg_header{};
  head_ = slot(1);
  count_--;
}

bool queue::queue_filler(int b) {
  msg_header f;
  f.type = MSG_FILLER;
  f.priority = msg_priority(MSG_FILLER);
  f.ttl = 1;
  f.length = uint16_t(b);
  if (random_guid(ctx_.rng, f.guid) != 0) return false;
  f.payload = payload_ref::create(b);
  if (!f.payload || random_generate(ctx_.rng, f.payload->data, size_t(b)) != 0) return false;
  msg_set_md5(f);
  send_message(f);
  return true;
}

void queue::transmit_step(bool filler) {
  connection& c = *conn_;
  const int b = filler_size(c.send_window());
  const bool saturated =
      filler && (ctx_.prof.throttleflag & QUEUE_THROTTLE_SATURATE) && (c.peer_link_flags & 1);
  if (count_ == 0 && saturated && c.tx_pending < 2 * b + MSG_HEADER_SIZE) queue_filler(b);

  while (count_ > 0) {
    msg_header& m = at(0);
    if (send_pos_ < 0) {
      if (c.send_space() < MSG_HEADER_SIZE) break;
      uint8_t hb[MSG_HEADER_SIZE];
      msg_header_encode(m, hb);
      (void)c.send_bytes(hb, MSG_HEADER_SIZE);
      send_pos_ = 0;
      // Sent anyway: the peer will refuse it and drop the link, which is the
      // sender's bug to see in this line.
      if (msg_is_broadcast(m.type) && m.length > MSG_MAX_BCAST_PAYLOAD)
        ctx_.log.write(LOG_WARNING, "queue::run() send bcast payload length of %d too large", int(m.length));
      else if (m.length > MSG_MAX_PAYLOAD)
        ctx_.log.write(LOG_WARNING, "queue::run() send route/local payload length of %d too large", int(m.length));
    }
    const int f = c.send_space();
    const int n = std::min(f, msg_padded_length(m.length) - send_pos_);
    if (n >= 8) {
      (void)c.send_bytes(m.payload->data + send_pos_, n);
      send_pos_ += n;
    }
    if (send_pos_ >= int(m.length)) {
      send_pos_ = -1;
      remove_first();
      if (count_ == 0 && saturated && c.send_space() >= b + MSG_HEADER_SIZE &&
          c.tx_pending < 2 * b + MSG_HEADER_SIZE)
        queue_filler(b);
    }
    if (f < 8) break;
  }
}

int queue::queued_bytes() const {
  int b = 0;
  for (int i = 0; i < count_; i++) b += MSG_HEADER_SIZE + msg_padded_length(entry(i).length);
  if (count_ > 0 && send_pos_ >= 0) b -= MSG_HEADER_SIZE + send_pos_;
  return b;
}

void queue::add_route(uint32_t type, const uint8_t guid[16], uint8_t ttl) {
  routes_[route_class(type)]->insert(guid, ttl);
}

bool queue::raise_route_ttl(uint32_t type, const uint8_t guid[16], uint8_t ttl) {
  return routes_[route_class(type)]->raise_ttl(guid, ttl);
}

bool queue::has_route(uint32_t type, const uint8_t guid[16]) const {
  return routes_[route_class(type)]->contains(guid);
}
