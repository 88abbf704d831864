// The node's listening TCP socket. The admission step takes the newly
// accepted connections from it, a bounded number per tick. Main thread only.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/socket.h"

struct net_context;
class connection;

// Pending connections the kernel queues for us between ticks. Roomy, so a
// few dozen sockets re-opened as fast as they are dropped cannot keep it
// full and crowd out a trusted peer's connection attempt.
constexpr int LISTEN_BACKLOG = 128;

class C_Listen {
 public:
  // Opens a non-blocking socket bound to all local addresses at port and
  // listens on it. Always yields an object: a failed socket, bind or listen
  // is logged at level 3 and leaves it not listening. ctx must outlive the
  // listener and every connection it hands out.
  C_Listen(net_context& ctx, uint16_t port);
  // Closes the socket if it is open.
  ~C_Listen() = default;
  C_Listen(const C_Listen&) = delete;
  C_Listen& operator=(const C_Listen&) = delete;

  // One pending incoming connection as a new connection (open_incoming: the
  // answering side of the handshake), or null when not listening or nothing
  // is pending. Never blocks. An accept that fails for want of descriptors
  // is logged at level 3, at most once a minute.
  [[nodiscard]] std::unique_ptr<connection> accept_connection();
  // The port the listener was created for.
  uint16_t get_port() const { return port_; }
  // The port the socket is bound to (differs from get_port only for port
  // 0, where the system picks one); 0 when not listening.
  uint16_t bound_port() const;
  bool listening() const { return sock_.valid(); }
  // Why the socket, bind or listen step failed (an errno value), 0 when listening.
  int error() const { return error_; }

 private:
  net_context& ctx_;
  socket_handle sock_;
  uint16_t port_;
  int error_ = 0;
  bool fd_logged_ = false;
  uint32_t fd_logged_at_ = 0;  // seconds since 1970
};

// (Re)creates ctx.listener from the settings: none unless route is on;
// with listen on, the listen port is the port setting cut to 16 bits, and a
// non-zero port gets a listener bound to all local addresses. Called once
// at start-up; a profile reload does not call it again.
void start_listener(net_context& ctx);
