// IPv4 TCP sockets for links and the listener. Addresses are uint32_t in
// network byte order (IPV4_NONE = all ones = no address); ports are in host
// byte order. Failures return the platform's error code (0 = success; errno
// values, and on Windows Winsock's own codes) so callers can log it with
// os_error_text; nothing here logs or decides policy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The all-ones address, also what parse_dotted_address gives for bad text.
constexpr uint32_t IPV4_NONE = 0xFFFFFFFFu;

enum connect_status {
  CONNECT_DONE,         // connected at once (loopback may do this)
  CONNECT_IN_PROGRESS,  // non-blocking connect started; poll_connect next
  CONNECT_ERROR,        // failed; err holds errno
};
struct connect_result {
  connect_status status;
  int err;  // errno for CONNECT_ERROR, else 0
};

enum poll_connect_status {
  POLL_CONNECT_ERROR,     // the connect failed (error condition, or writable with SO_ERROR set)
  POLL_CONNECT_WRITABLE,  // connected; the socket can be written
  POLL_CONNECT_NOT_YET,   // still connecting
  POLL_CONNECT_FAILED,    // poll() itself failed
};
struct poll_connect_result {
  poll_connect_status status;
  int err;  // SO_ERROR for POLL_CONNECT_ERROR (may be 0 on POLLERR/HUP alone), errno for POLL_CONNECT_FAILED
};

enum io_status {
  IO_OK,           // bytes > 0 were moved
  IO_WOULD_BLOCK,  // nothing to move now (EAGAIN/EWOULDBLOCK/EINTR)
  IO_CLOSED,       // recv: the peer closed its side in order (0 bytes)
  IO_ERROR,        // failed; err holds errno (e.g. ECONNRESET, EPIPE)
};
struct io_result {
  io_status status;
  size_t bytes;  // bytes moved when IO_OK, else 0
  int err;       // errno for IO_ERROR, else 0
};

class socket_handle;
struct accept_result;

// A socket that is not the system's: the simulator's model network gives
// sockets of its own, and the node's links run over them unchanged. Each
// operation means what the socket_handle operation of the same name means.
// close() is the owning handle letting go; the model frees it when it will.
class socket_model {
 public:
  virtual ~socket_model() = default;
  virtual int close() = 0;
  virtual int set_nonblocking() = 0;
  virtual int set_reuse_address() = 0;
  virtual int set_nodelay() = 0;
  virtual int set_user_timeout(uint32_t ms) = 0;
  virtual int user_timeout(uint32_t& ms) const = 0;
  virtual int bind_any(uint16_t port) = 0;
  virtual int bind_address(uint32_t address, uint16_t port) = 0;
  virtual int listen(int backlog) = 0;
  virtual accept_result accept() = 0;
  virtual connect_result connect(uint32_t address, uint16_t port) = 0;
  virtual poll_connect_result poll_connect() = 0;
  virtual bool readable() = 0;
  virtual io_result send(const void* data, size_t len) = 0;
  virtual io_result recv(void* data, size_t len) = 0;
  virtual io_result send2(const void* a, size_t a_len, const void* b, size_t b_len) = 0;
  virtual io_result recv2(void* a, size_t a_len, void* b, size_t b_len) = 0;
  virtual int shutdown_both() = 0;
  virtual int local_address(uint32_t& address, uint16_t& port) const = 0;
  virtual int peer_address(uint32_t& address, uint16_t& port) const = 0;
};

// An owning socket; move-only, closes on destruction. The system's handle
// stays inside the platform layer; a handle may instead hold a model
// socket (adopt_model), which every operation then goes to. All operations
// on an empty handle fail with EBADF.
class socket_handle {
 public:
  socket_handle() = default;
  ~socket_handle() { close(); }
  socket_handle(socket_handle&& o) noexcept : fd_(o.release()), model_(o.model_) { o.model_ = nullptr; }
  socket_handle& operator=(socket_handle&& o) noexcept;
  socket_handle(const socket_handle&) = delete;
  socket_handle& operator=(const socket_handle&) = delete;

  // Takes over a descriptor that another library opened: the web console's
  // HTTP library accepts its connections and hands them over this way.
  static socket_handle adopt(intptr_t descriptor) { return socket_handle(native(descriptor)); }
  // Takes over a model socket (never null); close() is passed on to it.
  static socket_handle adopt_model(socket_model* m) {
    socket_handle h;
    h.model_ = m;
    return h;
  }

  // Creates a new blocking IPv4 TCP socket into *this (closing any old one).
  [[nodiscard]] int create_tcp();
  bool valid() const { return fd_ != NONE || model_ != nullptr; }
  // Closes the socket (if any); *this becomes empty. Returns 0 or errno.
  int close();

  [[nodiscard]] int set_nonblocking();
  [[nodiscard]] int set_reuse_address();
  // Sends small writes at once instead of holding them for the peer's ACK
  // (TCP_NODELAY). Links write whole batches, so coalescing only adds delay.
  [[nodiscard]] int set_nodelay();
  // How long sent data may stay unacknowledged before the system gives the
  // connection up and its next call fails (TCP_USER_TIMEOUT; on Windows the
  // retransmission limit TCP_MAXRT, in whole seconds, rounded up). A peer
  // that vanished without a reset is then noticed in that time, not after
  // the system's retransmissions of a quarter of an hour. ms 0 restores the
  // system's own (on Windows: leaves it). 0 or the error code.
  [[nodiscard]] int set_user_timeout(uint32_t ms);
  // The time-out in force, read back from the socket, in ms (0: the
  // system's own). 0 or the error code; ms untouched on error.
  [[nodiscard]] int user_timeout(uint32_t& ms) const;
  // Binds to INADDR_ANY:port (port 0 = an ephemeral port, see local_port).
  [[nodiscard]] int bind_any(uint16_t port);
  // Binds to one local address (network order) and port (host order, 0:
  // any); before connect it picks the source address. 0 or errno.
  [[nodiscard]] int bind_address(uint32_t address, uint16_t port);
  [[nodiscard]] int listen(int backlog);
  // Accepts one pending connection. On a non-blocking listener with nothing
  // pending the result is ACCEPT_NONE. The new socket is blocking; callers
  // make it non-blocking themselves.
  accept_result accept();
  // Starts a connect to address (network order):port. On a non-blocking
  // socket EINPROGRESS gives CONNECT_IN_PROGRESS.
  connect_result connect(uint32_t address, uint16_t port);
  // Zero-wait check of a connect in progress.
  poll_connect_result poll_connect();
  // Zero-wait check whether recv would return something (data, end, error).
  // False also when poll fails.
  bool readable();
  // Sends at most len bytes (never raises SIGPIPE).
  io_result send(const void* data, size_t len);
  // Receives at most len bytes.
  io_result recv(void* data, size_t len);
  // As send and recv, over two pieces in one call: the two parts of a ring
  // that wraps, first a then b (b_len may be 0). Bytes go in that order.
  io_result send2(const void* a, size_t a_len, const void* b, size_t b_len);
  io_result recv2(void* a, size_t a_len, void* b, size_t b_len);
  // Shuts down both directions (the peer sees end of stream). Returns 0 or errno.
  int shutdown_both();
  // Local address (network order) and port (host order) of a bound or
  // connected socket (getsockname). Returns 0 or errno; outs untouched on error.
  [[nodiscard]] int local_address(uint32_t& address, uint16_t& port) const;
  // The local port, 0 when it cannot be read.
  uint16_t local_port() const;
  // The peer's address and port (getpeername). Returns 0 or errno.
  [[nodiscard]] int peer_address(uint32_t& address, uint16_t& port) const;

 private:
  // The wait over many sockets reads their descriptors.
  friend class poll_socket_waiter;
  // An int descriptor on Linux, a SOCKET (pointer-sized) on Windows.
  using native = intptr_t;
  static constexpr native NONE = -1;
  explicit socket_handle(native fd) : fd_(fd) {}
  native release() { native f = fd_; fd_ = NONE; return f; }
  // The system's side of each operation (posix_socket.cpp, win32/socket.cpp).
  int os_create_tcp();
  int os_close();
  int os_set_nonblocking();
  int os_set_reuse_address();
  int os_set_nodelay();
  int os_set_user_timeout(uint32_t ms);
  int os_user_timeout(uint32_t& ms) const;
  int os_bind_any(uint16_t port);
  int os_bind_address(uint32_t address, uint16_t port);
  int os_listen(int backlog);
  accept_result os_accept();
  connect_result os_connect(uint32_t address, uint16_t port);
  poll_connect_result os_poll_connect();
  bool os_readable();
  io_result os_send(const void* data, size_t len);
  io_result os_recv(void* data, size_t len);
  io_result os_send2(const void* a, size_t a_len, const void* b, size_t b_len);
  io_result os_recv2(void* a, size_t a_len, void* b, size_t b_len);
  int os_shutdown_both();
  int os_local_address(uint32_t& address, uint16_t& port) const;
  int os_peer_address(uint32_t& address, uint16_t& port) const;
  native fd_ = NONE;
  socket_model* model_ = nullptr;
};

// Where a node's sockets come from when not from the system: the
// simulator's model network hands one of these to each node it holds.
class socket_maker {
 public:
  virtual ~socket_maker() = default;
  // A new socket into out (closing any old one): 0 or an error code.
  virtual int create_tcp(socket_handle& out) = 0;
};

enum accept_status {
  ACCEPT_OK,    // sock holds the new connection
  ACCEPT_NONE,  // nothing pending (would block)
  ACCEPT_ERROR, // failed; err holds errno
};
struct accept_result {
  accept_status status = ACCEPT_ERROR;
  socket_handle sock;
  uint32_t address = 0;  // peer, network order
  uint16_t port = 0;     // peer, host order
  int err = 0;
};

// inet_addr semantics: a dotted IPv4 text (also the short and octal/hex
// forms inet_addr takes) to network order; IPV4_NONE when it is not one
// (so "255.255.255.255" is indistinguishable from bad text, as callers expect).
uint32_t parse_dotted_address(const char* text);
// "a.b.c.d" of an address in network order.
std::string format_dotted_address(uint32_t address);

// Blocking host-name look-up (getaddrinfo, AF_INET). On success stores the
// first IPv4 address in network order and returns 0; otherwise returns the
// getaddrinfo code (non-zero) and leaves address untouched. Thread-safe: the
// resolver's worker calls it.
[[nodiscard]] int lookup_host(const char* name, uint32_t& address);
// Text of a lookup_host code for a log line.
std::string lookup_error_text(int code);

struct net_interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  uint32_t address = 0;  // IPv4, network order
  uint32_t netmask = 0;  // network order
};
// The IPv4 interfaces of the host, in the order the system lists them (only
// entries with an IPv4 address). Returns 0 or errno; out is cleared first.
[[nodiscard]] int list_interfaces(std::vector<net_interface>& out);
