#include "net/listen.h"


#include "common/log.h"
#include "net/connection.h"
#include "net/net_context.h"
#include "platform/os_error.h"

C_Listen::C_Listen(net_context& ctx, uint16_t port) : ctx_(ctx), port_(port) {
  int err = ctx_.create_tcp(sock_);
  error_ = err;
  if (err != 0) {
    ctx_.log.write(LOG_ERROR, "C_Listen: call to socket() failed: %d.", err);
    return;
  }
  err = sock_.set_nonblocking();
  error_ = err;
  if (err != 0) {
    // A blocking listener would stall the main tick in accept.
    sock_.close();
    ctx_.log.write(LOG_ERROR, "C_Listen: call to socket() failed: %d.", err);
    return;
  }
  // A restarted node must be able to listen again while links of its last
  // run linger in TIME_WAIT; a port with a live listener still refuses us.
  (void)sock_.set_reuse_address();
  err = sock_.bind_any(port);
  error_ = err;
  if (err != 0) {
    sock_.close();
    ctx_.log.write(LOG_ERROR, "C_Listen: call to bind() failed: %d.", err);
    return;
  }
  err = sock_.listen(LISTEN_BACKLOG);
  error_ = err;
  if (err != 0) {
    sock_.close();
    ctx_.log.write(LOG_ERROR, "C_Listen: call to listen() failed: %d.", err);
  }
}

uint16_t C_Listen::bound_port() const { return sock_.valid() ? sock_.local_port() : 0; }

std::unique_ptr<connection> C_Listen::accept_connection() {
  if (!sock_.valid()) return nullptr;
  accept_result a = sock_.accept();
  if (a.status == ACCEPT_ERROR && os_error_out_of_handles(a.err)) {
    // The caller stays in the kernel's queue and fails again every tick:
    // say so, but not thirty times a second.
    const uint32_t now = ctx_.clock.now_seconds();
    if (!fd_logged_ || now - fd_logged_at_ >= 60) {
      ctx_.log.write(LOG_ERROR, "C_Listen: cannot accept a connection: %s", os_error_text(a.err).c_str());
      fd_logged_ = true;
      fd_logged_at_ = now;
    }
  }
  if (a.status != ACCEPT_OK) return nullptr;
  ipv4_sockaddr peer = make_ipv4_sockaddr(a.address, a.port);
  auto c = std::make_unique<connection>(ctx_);
  c->open_incoming(std::move(a.sock), &peer);
  return c;
}

void start_listener(net_context& ctx) {
  ctx.listener.reset();
  ctx.listen_port = 0;
  if (ctx.prof.route == 0) return;
  if (ctx.setting_int("listen", 1) != 0) ctx.listen_port = uint16_t(ctx.setting_int("port", 1337));
  if (ctx.listen_port == 0) return;
  ctx.log.write(LOG_INFORM, "[main] creating listen object on %d", int(ctx.listen_port));
  ctx.listener = std::make_unique<C_Listen>(ctx, ctx.listen_port);
}
