#include "net/connection.h"

#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "net/address_policy.h"
#include "net/conspeed.h"
#include "net/net_context.h"
#include "net/resolver.h"
#include "platform/os_error.h"

namespace {

int clamp_limit(int n) { return (n < 0 || n > RING_SIZE) ? RING_SIZE : n; }

int min_int(int a, int b) { return a < b ? a : b; }

// A failed send or receive that means the peer went away (an orderly
// close, a reset, a broken pipe) rather than a local fault.
bool peer_gone(const io_result& r) {
  return r.status == IO_CLOSED || r.err == OS_ERR_CONNECTION_RESET || r.err == OS_ERR_BROKEN_PIPE ||
         r.err == OS_ERR_CONNECTION_ABORTED;
}

}  // namespace

ipv4_sockaddr make_ipv4_sockaddr(uint32_t address, uint16_t host_port) {
  ipv4_sockaddr a;
  a.family = IPV4_FAMILY;
  uint8_t be[2];
  put_be16(be, host_port);
  std::memcpy(&a.port, be, 2);
  a.address = address;
  return a;
}

const char* close_reason_name(int32_t reason) {
  static const char* const names[] = {"not closed",        "closed here",       "no socket",
                                       "cannot resolve",    "access list",       "cannot connect",
                                       "time-out",          "peer closed",       "i/o error",
                                       "untrusted key",     "handshake failed",  "network mismatch",
                                       "limiter",           "busy",              "protocol error",
                                       "silent",            "replaced"};
  if (reason < 0 || reason >= int32_t(sizeof names / sizeof names[0])) return "unknown";
  return names[reason];
}

uint16_t ipv4_port_host(const ipv4_sockaddr& a) {
  uint8_t be[2];
  std::memcpy(be, &a.port, 2);
  return get_be16(be);
}

connection::connection(net_context& c) : ctx(c) {}

connection::~connection() { destroy(); }

void connection::wipe_session_material() {
  secure_wipe(session_random, sizeof session_random);
  secure_wipe(peer_hello_random, sizeof peer_hello_random);
}

void connection::clear_handshake() {
  hs_flags = 0;
  cipher_session.wipe();
  cipher_own_hello.wipe();
  cipher_peer_hello.wipe();
  own_pad1 = own_pad2 = own_pad3 = 0;
  peer_pad1 = peer_pad2 = peer_pad3 = 0;
  mac_len = 0;
}

void connection::open_incoming(socket_handle s, const ipv4_sockaddr* peer) {
  clear_handshake();
  reset();
  sock = std::move(s);
  remote_port = 0;
  state = CONN_OPEN;
  resolver = nullptr;
  may_send = 0;
  ext_ip_noted = 0;
  host[0] = '\0';
  remote_addr = peer ? *peer : ipv4_sockaddr{};
  // A blocking socket would stall the whole main loop; refuse the link instead.
  if (int e = sock.set_nonblocking(); e != 0) {
    ctx.log.write(LOG_ERROR, "connection: cannot make socket non-blocking: %d.", e);
    die(CLOSE_NO_SOCKET);
    return;
  }
  // run() hands the socket whole batches; holding a small tail back for the
  // peer's (delayed) ACK would only stall the link. Best effort.
  (void)sock.set_nodelay();
  apply_user_timeout();
}

void connection::apply_user_timeout() {
  const int32_t seconds = ctx.prof.linkusertimeout;
  if (seconds <= 0) return;  // the system's own
  const uint32_t ms = uint32_t(seconds < LINK_USER_TIMEOUT_MAX_S ? seconds : LINK_USER_TIMEOUT_MAX_S) * 1000u;
  // Best effort, like TCP_NODELAY: a system without the option (Wine) keeps
  // its own time-out, and a line per link would say nothing new.
  (void)sock.set_user_timeout(ms);
}

void connection::open_outgoing(const char* h, uint16_t port, C_NameResolver* r) {
  clear_handshake();
  reset();
  state = CONN_DEAD;
  resolver = r;
  may_send = 1;
  remote_port = port;
  ext_ip_noted = 0;
  host[0] = '\0';
  remote_addr = ipv4_sockaddr{};
  if (int e = ctx.create_tcp(sock); e != 0) {
    ctx.log.write(LOG_ERROR, "connection: call to socket() failed: %d.", e);
    set_close_reason(CLOSE_NO_SOCKET);
    return;
  }
  if (int e = sock.set_nonblocking(); e != 0) {
    ctx.log.write(LOG_ERROR, "connection: cannot make socket non-blocking: %d.", e);
    sock.close();
    set_close_reason(CLOSE_NO_SOCKET);
    return;
  }
  (void)sock.set_nodelay();
  apply_user_timeout();
  if (h) {
    std::strncpy(host, h, sizeof host - 1);
    host[sizeof host - 1] = '\0';
  }
  remote_addr = make_ipv4_sockaddr(parse_dotted_address(host), port);
  state = CONN_RESOLVING;
}

void connection::reset() {
  peer_link_flags = 0;
  peer_max_chunk = 2048;
  const uint32_t now = ctx.clock.tick_ms();
  for (rate_sample& s : rate_samples) s = rate_sample{now, 0, 0};
  rate_pos = 0;
  std::memset(rx_ring, 0, sizeof rx_ring);
  std::memset(tx_ring, 0, sizeof tx_ring);
  rx_wpos = rx_unread = tx_pos = tx_pending = 0;
  total_sent = total_recv = 0;
  start_tick = now;
  last_recv_tick = now;
  close_reason = CLOSE_NONE;
  prepare_hello();
}

void connection::destroy() {
  if (sock.valid()) {
    (void)sock.shutdown_both();
    sock.close();
  }
  cipher_session.wipe();
  cipher_own_hello.wipe();
  cipher_peer_hello.wipe();
  wipe_session_material();
  secure_wipe(hello_random, sizeof hello_random);
}

void connection::close(bool immediate, int32_t reason) {
  if (state != CONN_DEAD && state != CONN_CLOSED) set_close_reason(reason);
  switch (state) {
    case CONN_RESOLVING:
    case CONN_CONNECTING:
      state = CONN_CLOSED;
      break;
    case CONN_DEAD:
    case CONN_CLOSED:
      break;
    default:
      state = immediate ? CONN_CLOSED : CONN_CLOSING;
      break;
  }
}

uint32_t connection::silent_ms() const { return ctx.clock.tick_ms() - last_recv_tick; }

int connection::handshake_stage() const {
  constexpr uint32_t stage1 = HS_HELLO_RECEIVED | HS_HELLO_SENT | HS_PAD1_SKIPPED;
  constexpr uint32_t stage2 = HS_KEYBLOCK_RECEIVED | HS_HANDSHAKE_SENT;
  if ((hs_flags & stage1) != stage1) return 1;
  if ((hs_flags & stage2) != stage2) return 2;
  if (!(hs_flags & HS_STREAM_ENCRYPTED)) return 3;
  return 4;
}

// --- running ---

namespace {

// What run() reports for a link that has nothing more to say than its
// state: the two families differ, so the mapping is spelled out.
int run_result_of_state(int32_t state) {
  switch (state) {
    case CONN_RESOLVING: return RUN_RESOLVING;
    case CONN_CONNECTING: return RUN_CONNECTING;
    case CONN_OPEN: return RUN_BUSY;  // just connected: the hello is still to go out
    case CONN_CLOSING: return RUN_CLOSING;
    case CONN_CLOSED: return RUN_CLOSED;
    case CONN_DENIED: return RUN_DENIED;
    default: return RUN_DEAD;
  }
}

}  // namespace

int connection::run_resolving() {
  if (host[0] == '\0') {
    die(CLOSE_CANNOT_RESOLVE);
    return RUN_DEAD;
  }
  if (remote_addr.address == IPV4_NONE) {
    const int r = resolver ? resolver->resolve(host, &remote_addr.address) : RESOLVE_FAILED;
    if (r == RESOLVE_PENDING) return RUN_RESOLVING;
    if (r != RESOLVE_OK) {
      ctx.log.write(LOG_WARNING, "connection: error resolving hostname");
      die(CLOSE_CANNOT_RESOLVE);
      return RUN_DEAD;
    }
  }
  if (!access_allowed(ctx, remote_addr.address)) {
    state = CONN_DENIED;
    set_close_reason(CLOSE_ACCESS_LIST);
    return RUN_DENIED;
  }
  const connect_result c = sock.connect(remote_addr.address, remote_port);
  switch (c.status) {
    case CONNECT_DONE:
      state = CONN_OPEN;
      break;
    case CONNECT_IN_PROGRESS:
      state = CONN_CONNECTING;
      break;
    default:
      ctx.log.write(LOG_ERROR, "connection: connect() returned error: %d", c.err);
      die(CLOSE_CANNOT_CONNECT);
      return RUN_DEAD;
  }
  return run_result_of_state(state);
}

int connection::run_send(int max_send, bool& full) {
  if (tx_pending <= 0 || !may_send) return 0;
  int n = min_int(RING_SIZE - tx_pos, tx_pending);
  // Hold back the reserved part of the handshake that on_hello has not
  // written yet, and anything queued behind the handshake before the switch.
  const int stage = handshake_stage();
  if (stage == 1) n = min_int(n, own_hello_len() - tx_pos);
  else if (stage == 2) n = min_int(n, own_handshake_len() - tx_pos);
  if (n < 0) n = 0;
  n = min_int(n, max_send);
  // A fast link sends the wrapped rest in the same call instead of the next
  // pass: one system call per batch, and no pass waits for the ring's end.
  int wrapped = 0;
  if (ctx.prof.fastlinks && stage == 4 && n == RING_SIZE - tx_pos) wrapped = min_int(tx_pending, max_send) - n;
  if (n <= 0 && wrapped <= 0) return 0;
  const io_result r = wrapped > 0 ? sock.send2(tx_ring + tx_pos, size_t(n), tx_ring, size_t(wrapped))
                                  : sock.send(tx_ring + tx_pos, size_t(n));
  n += wrapped;
  if (r.status == IO_WOULD_BLOCK) return 0;
  if (r.status != IO_OK) {
    set_close_reason(peer_gone(r) ? CLOSE_PEER_CLOSED : CLOSE_IO_ERROR);
    return -1;
  }
  const int m = int(r.bytes);
  tx_pos = ring_advance(tx_pos, m);
  total_sent += uint32_t(m);
  ctx.net_stats.bytes_sent += uint64_t(m);
  tx_pending -= m;
  if (m == n) full = true;
  if (!(hs_flags & HS_HELLO_SENT)) {
    if (tx_pos >= own_hello_len()) hs_flags |= HS_HELLO_SENT;
  } else if (!(hs_flags & HS_HANDSHAKE_SENT)) {
    if (tx_pos >= own_handshake_len()) hs_flags |= HS_HANDSHAKE_SENT;
  }
  return 0;
}

int connection::run_recv(int max_recv, bool& full) {
  int n = min_int(RING_SIZE - rx_unread, max_recv);
  // Until the peer's session block is in, rx_wpos doubles as the count of
  // bytes received; never let it wrap (an honest peer sends far less before
  // then, and the rest simply waits in the socket).
  if (!(hs_flags & HS_KEYBLOCK_RECEIVED)) n = min_int(n, RING_SIZE - rx_wpos);
  if (n <= 0) return 0;
  // Receive straight into the ring: the part up to its end and the wrapped
  // rest from offset 0, in one call.
  const int first = min_int(n, RING_SIZE - rx_wpos);
  io_result r = sock.recv2(rx_ring + rx_wpos, size_t(first), rx_ring, size_t(n - first));
  if (r.status == IO_WOULD_BLOCK) return 0;
  if (r.status != IO_OK) {
    state = CONN_CLOSED;
    set_close_reason(peer_gone(r) ? CLOSE_PEER_CLOSED : CLOSE_IO_ERROR);
    return -1;
  }
  const int m = int(r.bytes);
  if (m == n) full = true;
  if (m > 0) last_recv_tick = ctx.clock.tick_ms();
  rx_wpos = ring_advance(rx_wpos, m);
  total_recv += uint32_t(m);
  ctx.net_stats.bytes_recv += uint64_t(m);
  rx_unread += m;
  if (state == CONN_OPEN) run_handshake_steps();
  return 0;
}

void connection::run_handshake_steps() {
  if (!(hs_flags & HS_HELLO_RECEIVED) && rx_wpos >= HS_HELLO_LEN) {
    hs_flags |= HS_HELLO_RECEIVED;
    on_hello();
    rx_unread -= HS_HELLO_LEN;
  }
  if (state != CONN_OPEN) return;
  if ((hs_flags & HS_HELLO_RECEIVED) && !(hs_flags & HS_PAD1_SKIPPED) &&
      rx_wpos >= HS_HELLO_LEN + peer_pad1) {
    hs_flags |= HS_PAD1_SKIPPED;
    rx_unread -= peer_pad1;
  }
  if (state != CONN_OPEN) return;
  if ((hs_flags & HS_HELLO_RECEIVED) && (hs_flags & HS_PAD1_SKIPPED) &&
      !(hs_flags & HS_KEYBLOCK_RECEIVED) && rx_wpos >= HS_BASE_LEN + peer_pad1 + peer_pad2 + mac_len) {
    hs_flags |= HS_KEYBLOCK_RECEIVED;
    on_session_block();
    rx_unread -= HS_SESSION_BLOCK_LEN + peer_pad2 + mac_len;
  }
}

void connection::switch_to_encryption() {
  hs_flags |= HS_STREAM_ENCRYPTED;
  // What was queued during the handshake sits in the clear right behind
  // the (fully sent) handshake; it becomes the start of the stream.
  encrypt_ring(tx_pos, tx_pending);
  send_random_padding();
}

int connection::run(int max_recv, int max_send) {
  const int r = clamp_limit(max_recv);
  const int s = clamp_limit(max_send);

  if (uint32_t(ctx.clock.tick_ms() - start_tick) > CONN_HANDSHAKE_LIMIT_MS && handshake_stage() < 4) {
    die(CLOSE_TIMEOUT);
    return RUN_DEAD;
  }
  if (!sock.valid() || state == CONN_DEAD) {
    set_close_reason(CLOSE_NO_SOCKET);
    return RUN_DEAD;
  }

  if (state == CONN_RESOLVING) return run_resolving();

  if (state == CONN_CONNECTING) {
    const poll_connect_result p = sock.poll_connect();
    switch (p.status) {
      case POLL_CONNECT_FAILED:
        ctx.log.write(LOG_ERROR, "connection::run: select() returned error: %d", p.err);
        die(CLOSE_CANNOT_CONNECT);
        return RUN_DEAD;
      case POLL_CONNECT_ERROR:
        ctx.log.write(LOG_ERROR, "connection::run: select() notified of error");
        die(CLOSE_CANNOT_CONNECT);
        return RUN_DEAD;
      case POLL_CONNECT_NOT_YET:
        return RUN_CONNECTING;
      case POLL_CONNECT_WRITABLE:
        state = CONN_OPEN;
        break;
    }
  }

  if (state != CONN_OPEN && state != CONN_CLOSING) return run_result_of_state(state);

  bool full = false;
  if (run_send(s, full) < 0) return RUN_CLOSED;
  if (run_recv(r, full) < 0) return RUN_CLOSED;

  if (state == CONN_OPEN && handshake_stage() == 3) switch_to_encryption();

  if (state == CONN_CLOSING) {
    if (tx_pending >= 1) return RUN_CLOSING;
    state = CONN_CLOSED;
    return RUN_CLOSED;
  }
  return full ? RUN_BUSY : RUN_IDLE;
}

// --- stream ---

int connection::send_window() const {
  const int own = conspeed_chunk(ctx.prof.conspeed);
  return min_int(peer_max_chunk, own);
}

int connection::send_space() const {
  const int space = send_window() - tx_pending;
  return space <= 0 ? 0 : (space & ~7);
}

int connection::send_bytes(const uint8_t* data, int len) {
  if (len == 0) return 0;
  // Overrunning the ring would overwrite bytes not yet sent.
  if (len < 0 || len > RING_SIZE - tx_pending) return -1;
  const int wpos = ring_advance(tx_pos, tx_pending);
  if (handshake_stage() == 4) {
    // Encrypted on the way into the ring: one pass over the bytes, not a
    // copy and then a pass.
    if (len & 7) ctx.log.write(LOG_CRITICAL, "connection::encrypt_buffer(): len=%d (&7)", len);
    ring_blocks_into(tx_ring, wpos, data, len, [this](const uint8_t* in, uint8_t* out, int n) {
      cipher_session.encrypt_cumulative_to(in, out, size_t(n));
    });
  } else {
    ring_write(tx_ring, wpos, data, len);
  }
  tx_pending += len;
  return 0;
}

int connection::bytes_readable() const {
  if (handshake_stage() != 4) return 0;
  return rx_unread & ~7;
}

int connection::recv_bytes(uint8_t* buf, int len) {
  if (handshake_stage() != 4) return -1;
  if (len > rx_unread) len = rx_unread;
  if (len <= 0) return 0;
  int rpos = rx_wpos - rx_unread;
  if (rpos < 0) rpos += RING_SIZE;
  // Decrypted on the way out of the ring, as for sending.
  if (len & 7) ctx.log.write(LOG_CRITICAL, "connection::decrypt_buffer(): len=%d (&7)", len);
  ring_blocks_from(rx_ring, rpos, buf, len, [this](const uint8_t* in, uint8_t* out, int n) {
    cipher_session.decrypt_cumulative_to(in, out, size_t(n));
  });
  rx_unread -= len;
  return len;
}

void connection::encrypt_buffer(uint8_t* data, int len) {
  if (len & 7) ctx.log.write(LOG_CRITICAL, "connection::encrypt_buffer(): len=%d (&7)", len);
  if (len >= 8) cipher_session.encrypt_cumulative(data, size_t(len & ~7));
}

void connection::decrypt_buffer(uint8_t* data, int len) {
  if (len & 7) ctx.log.write(LOG_CRITICAL, "connection::decrypt_buffer(): len=%d (&7)", len);
  if (len >= 8) cipher_session.decrypt_cumulative(data, size_t(len & ~7));
}

void connection::encrypt_ring(int pos, int len) {
  if (len & 7) ctx.log.write(LOG_CRITICAL, "connection::encrypt_buffer(): len=%d (&7)", len);
  ring_blocks(tx_ring, pos, len,
              [this](uint8_t* p, int n) { cipher_session.encrypt_cumulative(p, size_t(n)); });
}

void connection::send_random_padding() {
  int n = own_pad3 & ~7;
  // Only a caller that ignored send_space can leave less room than this;
  // never overwrite bytes not yet sent.
  if (n > RING_SIZE - tx_pending) n = (RING_SIZE - tx_pending) & ~7;
  if (n <= 0) return;
  // Drawn straight into the ring's free space: no buffer, nothing allocated.
  const int wpos = ring_advance(tx_pos, tx_pending);
  const int first = min_int(n, RING_SIZE - wpos);
  random_fill_tail(ctx.rng, size_t(first), 0, tx_ring + wpos);
  if (n > first) random_fill_tail(ctx.rng, size_t(n - first), 0, tx_ring);
  encrypt_ring(wpos, n);
  tx_pending += n;
}

bool connection::skip_peer_padding() {
  const int n = peer_pad3 & ~7;
  if (bytes_readable() < n) return false;
  // Decrypt in passing so the receive chain stays in step with the sender's.
  uint8_t scratch[512];
  int left = n;
  while (left > 0) {
    const int take = min_int(left, int(sizeof scratch));
    (void)recv_bytes(scratch, take);
    left -= take;
  }
  secure_wipe(scratch, sizeof scratch);
  return true;
}

uint32_t connection::local_address() const {
  if (!sock.valid()) return 0;
  uint32_t a = 0;
  uint16_t p = 0;
  if (sock.local_address(a, p) != 0) return 0;
  return a;
}
