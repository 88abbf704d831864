#include "msg/queuelist.h"

#include <algorithm>

#include "common/hex.h"
#include "crypto/md5.h"
#include "crypto/random.h"
#include "msg/msg_context.h"
#include "net/address_policy.h"
#include "net/admission.h"
#include "net/connection.h"

namespace {
// connection::run takes a negative limit as "no limit".
constexpr int kUnlimited = -1;
constexpr uint8_t kGateSend = 1;
constexpr uint8_t kGateRecv = 2;

uint64_t link_activity(const queue& q) {
  const connection* c = q.conn();
  return uint64_t(q.received) + (c ? uint64_t(c->total_sent) + c->total_recv : 0);
}
}  // namespace

queuelist::queuelist(msg_context& ctx, dispatch_fn dispatch, int max_ttl)
    : ctx_(ctx),
      dispatch_(std::move(dispatch)),
      max_ttl_(max_ttl),
      own_(std::make_unique<queue>(ctx, 1, nullptr, QUEUE_ROUTETABLE_SIZE)) {}

queuelist::~queuelist() {
  retired_.clear();
  links_.clear();
  own_.reset();
}

void queuelist::add_link(std::unique_ptr<queue> q) {
  links_.push_back(std::move(q));
  send_rates_.push_back(0);
  recv_rates_.push_back(0);
  gates_.push_back(kGateSend | kGateRecv);
  closed_.push_back(0);
  if (links_.size() == 1) resolve_forced_address(ctx_);
}

int queuelist::find_route(uint32_t type, const uint8_t guid[16]) const {
  if (own_->has_route(type, guid)) return ROUTE_SELF;
  for (size_t i = 0; i < links_.size(); i++)
    if (links_[i]->has_route(type, guid)) return int(i);
  return ROUTE_NONE;
}

int queuelist::send(msg_header& m) {
  m.priority = msg_priority(m.type);
  m.ttl = MSG_START_TTL;
  // Held for the duration of the send, so the payload outlives this call
  // even when the caller hands over its last reference in m itself.
  payload_ref hold = m.payload;

  if (msg_is_routed(m.type)) {
    int r = find_route(m.type, m.guid);
    if (r >= 0) {
      msg_set_md5(m);
      links_[size_t(r)]->send_message(m);
    } else if (r == ROUTE_SELF) {
      ctx_.log.write(LOG_WARNING, "queuelist::send(): warning: tried to send routed message to self!");
    } else {
      noroute++;
      ctx_.log.write(LOG_WARNING, "queuelist::send(): no route found for message of type %d!", int(m.type));
    }
  } else if (msg_is_local(m.type)) {
    ctx_.log.write(LOG_WARNING, "queuelist::send(): warning: tried to send local message to list!");
  } else {
    if (random_guid(ctx_.rng, m.guid) != 0) {
      // An unseeded generator would give every broadcast the same GUID and
      // the mesh would drop them as duplicates; the node stops at start-up
      // without a seed, so this only guards misuse.
      ctx_.log.write(LOG_ERROR, "queuelist::send(): random generator not seeded, broadcast not sent");
      return 0;
    }
    msg_set_md5(m);
    own_->add_route(m.type, m.guid);
    for (auto& q : links_) q->send_message(m);
    log_broadcast("sent", m, int(links_.size()));
  }
  return 0;
}

int queuelist::send_batch(msg_header* msgs, int n) {
  constexpr int kGroup = 2 * MD5_MANY_LANES;
  msg_header* routed[kGroup];
  int routes[kGroup];
  int pending = 0;
  // Sends the pending routed messages in order, their digests computed
  // together; those without a route get send()'s log line and count.
  auto flush = [&] {
    msg_header* digest[kGroup];
    int k = 0;
    for (int j = 0; j < pending; j++)
      if (routes[j] >= 0) digest[k++] = routed[j];
    msg_set_md5_many(digest, k);
    for (int j = 0; j < pending; j++) {
      if (routes[j] >= 0) links_[size_t(routes[j])]->send_message(*routed[j]);
      else (void)send(*routed[j]);
    }
    pending = 0;
  };
  for (int i = 0; i < n; i++) {
    msg_header& m = msgs[i];
    if (!msg_is_routed(m.type)) {
      // A broadcast adds a route of its own: what follows it is routed after it.
      flush();
      (void)send(m);
      continue;
    }
    m.priority = msg_priority(m.type);
    m.ttl = MSG_START_TTL;
    routed[pending] = &m;
    routes[pending++] = find_route(m.type, m.guid);
    if (pending == kGroup) flush();
  }
  flush();
  return 0;
}

void queuelist::log_broadcast(const char* what, const msg_header& m, int copies) {
  // One line per broadcast and node, so a mesh's logs add up to the copies
  // each broadcast cost; only when asked for, so a default log is unchanged.
  if (!ctx_.prof.tracebroadcasts || !ctx_.log.enabled(LOG_INFORM)) return;
  char guid[33];
  hex_encode(m.guid, 16, guid);
  ctx_.log.write(LOG_INFORM, "broadcast %s %s: type 0x%02X, ttl %d, to %d links", guid, what, unsigned(m.type),
                 int(m.ttl), copies);
}

void queuelist::retire(std::unique_ptr<queue> q) {
  q->conn()->destroy();
  if (retired_.size() >= RETIRED_MAX) retired_.erase(retired_.begin());
  retired_.push_back({std::move(q), ctx_.clock.tick_ms() + RETIRED_MS});
}

queue* queuelist::retired_holder(const msg_header& m) const {
  for (const auto& r : retired_)
    if (r.q->has_route(m.type, m.guid)) return r.q.get();
  return nullptr;
}

void queuelist::run(int relay, bool filler, socket_waiter* waiter) {
  if (!retired_.empty()) {
    const uint32_t now = ctx_.clock.tick_ms();
    std::erase_if(retired_, [now](const retired_link& r) { return int32_t(now - r.until_ms) >= 0; });
  }
  int send_total = 0, recv_total = 0;
  for (size_t i = 0; i < links_.size(); i++) {
    int32_t s = 0, r = 0;
    links_[i]->conn()->update_rates(&s, &r);
    send_rates_[i] = s;
    recv_rates_[i] = r;
    send_total += s;
    recv_total += r;
  }

  // One poll answer instead of a receive call per link. A socket that
  // becomes readable after the look is read in the next pass, as if its
  // bytes had come a little later; when the look fails, every link receives.
  const uint32_t n = uint32_t(links_.size());
  bool looked = false;
  if (waiter && n > 0 && ready_noted_ && ready_.size() == n) {
    looked = true;
  } else if (waiter && n > 0) {
    ready_.clear();
    for (const auto& q : links_) {
      socket_wait_entry e;
      e.sock = &q->conn()->sock;
      e.want_read = q->conn()->sock.valid();
      ready_.push_back(e);
    }
    looked = waiter->wait(ready_.data(), ready_.size(), 0) >= 0;
  }
  ready_noted_ = false;

  // Every link gets its turn first; the closed ones are dropped only after
  // the pass, so no index moves while the links are being served (a removal
  // mid-pass would serve one link twice and skip another).
  bool any_closed = false;
  for (uint32_t k = 0; k < n; k++) {
    const size_t index = size_t((rotation + k) % n);
    // Sockets past what one wait watches are not looked at: they receive.
    const bool readable = !looked || index >= SOCKET_WAIT_MAX_ENTRIES || ready_[index].ready_read;
    if (!readable && idle(int(index), filler)) {
      // Passed over, but its silence still counts: a frozen peer's link is
      // exactly such a link.
      if (close_if_silent(*links_[index]->conn())) {
        closed_[index] = 1;
        any_closed = true;
      }
      continue;
    }
    if (!serve(int(index), send_total, recv_total, relay, filler, readable)) {
      closed_[index] = 1;
      any_closed = true;
    }
  }
  // A fast node also sends, before the pass ends, what this pass queued on
  // links whose turn was already over: a relayed message then leaves in
  // the pass it came in, and the pass that would only send it is saved.
  // Each link's bytes keep their order; a default node keeps its passes.
  if (ctx_.prof.fastlinks) {
    for (uint32_t k = 0; k < n; k++) {
      const size_t index = size_t((rotation + k) % n);
      queue& q = *links_[index];
      connection& c = *q.conn();
      if (closed_[index] || q.count() == 0 || c.tx_pending > 0 || !(gates_[index] & kGateSend)) continue;
      if (c.state != CONN_OPEN || c.handshake_stage() != 4) continue;
      q.run(false, filler);
      const int result = c.run(0, kUnlimited);
      if (result == RUN_DEAD || result == RUN_CLOSED) {
        closed_[index] = 1;
        any_closed = true;
      }
    }
  }
  if (any_closed) remove_closed();
  rotation++;
}

void queuelist::remove_closed() {
  size_t kept = 0;
  for (size_t i = 0; i < links_.size(); i++) {
    if (closed_[i]) {
      gone_activity_ += link_activity(*links_[i]) + 1;
      // A closed link's routes stay known a while, so its late echoes are not relayed again.
      if (links_[i]->conn()->keep_routes_on_close) retire(std::move(links_[i]));
      continue;
    }
    if (kept != i) {
      links_[kept] = std::move(links_[i]);
      send_rates_[kept] = send_rates_[i];
      recv_rates_[kept] = recv_rates_[i];
      gates_[kept] = gates_[i];
    }
    kept++;
  }
  links_.resize(kept);  // destroys the closed links' queues and connections
  send_rates_.resize(kept);
  recv_rates_.resize(kept);
  gates_.resize(kept);
  closed_.assign(kept, 0);
  if (links_.empty() && ctx_.prof.forceip_mode == 2) {
    ctx_.log.write(LOG_INFORM, "All queues closed! Resetting dynip!!!");
    ctx_.external_address = IPV4_NONE;
  }
}

bool queuelist::idle(int index, bool filler) const {
  const queue& q = *links_[size_t(index)];
  const connection& c = *q.conn();
  // A link closing, still in its handshake or asking for filler has work
  // in every turn; so has one with bytes or messages left from the last.
  if (c.state != CONN_OPEN || !c.sock.valid() || c.handshake_stage() != 4) return false;
  if (q.count() > 0 || c.tx_pending > 0 || q.rx_waiting()) return false;
  return !(filler && (ctx_.prof.throttleflag & QUEUE_THROTTLE_SATURATE) && (c.peer_link_flags & 1));
}

bool queuelist::serve(int index, int send_total, int recv_total, int relay, bool filler, bool readable) {
  queue& q = *links_[size_t(index)];
  const int flags = ctx_.prof.throttleflag;
  const int send_rate = (flags & THROTTLE_SEND_TOTAL) ? send_total : send_rates_[size_t(index)];
  const int recv_rate = (flags & THROTTLE_RECV_TOTAL) ? recv_total : recv_rates_[size_t(index)];
  const bool may_send = !((flags & THROTTLE_SEND) && send_rate >= ctx_.prof.throttlesend * 1024);
  const bool may_recv = !((flags & THROTTLE_RECV) && recv_rate >= ctx_.prof.throttlerecv * 1024);
  gates_[size_t(index)] = uint8_t((may_send ? kGateSend : 0) | (may_recv ? kGateRecv : 0));

  if (may_send) q.run(false, filler);
  const int result = q.conn()->run(may_recv && readable ? kUnlimited : 0, may_send ? kUnlimited : 0);

  // Messages taken in this turn are processed even when the link failed,
  // within the link's work budget for the pass: what is left waits in its
  // receive ring, and once that is full TCP holds the sender back, so one
  // link's flood of searches cannot stall the others or the next tick.
  int32_t budget = QUEUELIST_WORK_BUDGET;
  while (budget > 0) {
    q.run(true);
    msg_header m;
    if (!q.get_message(m)) break;
    ctx_.work_units = 0;
    on_received(index, m, relay);
    budget -= QUEUELIST_WORK_PER_MESSAGE + int32_t(std::min<uint32_t>(ctx_.work_units, QUEUELIST_WORK_BUDGET));
  }
  if (result == RUN_DEAD || result == RUN_CLOSED) return false;
  // Only a turn that was allowed to read can tell a silent link from a
  // throttled one.
  return !(may_recv && close_if_silent(*q.conn()));
}

bool queuelist::close_if_silent(connection& c) {
  const int32_t seconds = std::min(ctx_.prof.linktimeout, LINK_TIMEOUT_MAX_S);
  if (seconds <= 0 || c.state != CONN_OPEN) return false;
  const uint32_t silent = c.silent_ms();
  if (silent < uint32_t(seconds) * 1000u) return false;
  ctx_.log.write(LOG_WARNING, "Closing the link to %s as %s: nothing arrived for %u s",
                 format_dotted_address(c.remote_addr.address).c_str(), peer_long_name(ctx_, c).c_str(),
                 unsigned(silent / 1000));
  c.close(true, CLOSE_SILENT);
  return true;
}

void queuelist::on_received(int index, msg_header& m, int relay) {
  queue& arriving = *links_[size_t(index)];
  msg_counters& stats = ctx_.msg_stats;
  stats.received[m.type & 0xFF]++;
  if (msg_is_routed(m.type)) {
    int r = find_route(m.type, m.guid);
    if (r >= 0 && r != index) {
      if (m.type == MSG_KEYDIST_REPLY && !(ctx_.prof.keydistflags & KEYDIST_RELAY)) {
        stats.dropped[DROP_NOT_RELAYED]++;
        return;
      }
      // ttl 0 can arrive too; lowering it would wrap to 255, which the
      // next node refuses by dropping the link.
      if (m.ttl <= 1) {
        stats.dropped[DROP_TTL]++;
        return;
      }
      m.ttl--;
      stats.relayed++;
      links_[size_t(r)]->send_message(m);
    } else if (r == ROUTE_SELF) {
      if (dispatch_) dispatch_(ctx_, m, arriving);
    } else {
      noroute++;
      stats.dropped[DROP_NO_ROUTE]++;
      ctx_.log.write(LOG_INFORM, "queuelist::run(): no route found for relaying message!");
    }
    return;
  }
  if (msg_is_local(m.type)) {
    if (dispatch_) dispatch_(ctx_, m, arriving);
    return;
  }
  // Broadcast: seen before (or our own echoed back) means drop silently,
  // except that with relayhigherttl a copy with more hops left than any
  // before it is relayed once more (never dispatched again): a first copy
  // that came the long way must not stop the one that came the short way.
  const int r = find_route(m.type, m.guid);
  queue* seen = r >= 0 ? links_[size_t(r)].get() : nullptr;
  if (r == ROUTE_NONE && !retired_.empty()) seen = retired_holder(m);
  const bool relayable = may_relay(m, relay);
  if (r == ROUTE_SELF || seen) {
    if (ctx_.prof.relayhigherttl && seen && relayable && seen->raise_route_ttl(m.type, m.guid, hops_left(m.ttl))) {
      stats.relayed_again++;
      relay_broadcast(index, m, "relayed again");
    } else {
      stats.dropped[DROP_DUPLICATE]++;
    }
    return;
  }
  // Recorded before relaying or dispatching, so replies find their way back
  // and a copy arriving on another link is a duplicate.
  arriving.add_route(m.type, m.guid, hops_left(m.ttl));
  if (relayable) relay_broadcast(index, m, "relayed");
  if (dispatch_) dispatch_(ctx_, m, arriving);
}

bool queuelist::may_relay(const msg_header& m, int relay) const {
  return m.ttl > 1 && relay && (m.type != MSG_KEYDIST || (ctx_.prof.keydistflags & KEYDIST_RELAY));
}

uint8_t queuelist::hops_left(uint8_t ttl) const {
  return uint8_t(std::clamp<int>(std::min<int>(ttl, max_ttl_), 0, 255));
}

void queuelist::relay_broadcast(int index, msg_header& m, const char* what) {
  m.ttl = uint8_t(std::max(0, hops_left(m.ttl) - 1));
  if (links_.size() > 1) ctx_.msg_stats.relayed++;
  for (size_t i = 0; i < links_.size(); i++)
    if (int(i) != index) links_[i]->send_message(m);
  log_broadcast(what, m, int(links_.size()) - 1);
}

void queuelist::wait_entries(std::vector<socket_wait_entry>& out) const {
  out.clear();
  for (size_t i = 0; i < links_.size(); i++) {
    const connection* c = links_[i]->conn();
    socket_wait_entry e;
    if (c && c->sock.valid()) {
      // A throttled direction is not watched: its socket stays ready, and
      // waking for it would only spin until the rate falls.
      e.sock = &c->sock;
      e.want_read = (gates_[i] & kGateRecv) != 0;
      e.want_write = (gates_[i] & kGateSend) && c->tx_pending > 0;
    }
    out.push_back(e);
  }
}

void queuelist::note_wait(const socket_wait_entry* entries, size_t count) {
  ready_.assign(entries, entries + count);
  ready_noted_ = count == links_.size();
}

uint64_t queuelist::activity() const {
  uint64_t a = gone_activity_;
  for (const auto& q : links_) a += link_activity(*q);
  return a;
}
