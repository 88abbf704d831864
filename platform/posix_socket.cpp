/*
 * Carries out the socket operations with POSIX calls on IPv4 TCP descriptors. The os_ methods
 * check for an empty handle before touching the system, then turn errno into a return code or a
 * status struct. Transfers in both directions share io_of, so they agree on what counts as "try
 * again later". An outgoing link is created, made non-blocking, connected and then polled until
 * writable; a listener is created, bound, set listening and then accepts. The free functions at
 * the end convert addresses, look up names and list interfaces.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace {

// address is stored as it comes, already in network order, while port is in host order and gets
// swapped here; swapping in the caller as well would undo it.
sockaddr_in make_sockaddr(uint32_t address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

// EINTR belongs here because an interrupted call moved nothing, so the caller can simply try again
// on its next round.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// What a send or receive call's return value means; a receive of 0 bytes
// is the peer's orderly close, a send of 0 bytes took nothing.
io_result io_of(ssize_t n, bool receiving) {
  if (n > 0) return {IO_OK, size_t(n), 0};
  if (n == 0) return {receiving ? IO_CLOSED : IO_WOULD_BLOCK, 0, 0};
  // errno is saved before anything else runs that could change it.
  int e = errno;
  if (would_block(e)) return {IO_WOULD_BLOCK, 0, 0};
  return {IO_ERROR, 0, e};
}

// The IPv4 address and port that getsockname or getpeername reports.
int query_address(int fd, int (*query)(int, sockaddr*, socklen_t*), uint32_t& address, uint16_t& port) {
  if (fd < 0) return EBADF;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  std::memset(&sa, 0, sizeof sa);
  if (query(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return errno;
  // An adopted descriptor may belong to another family, whose address would not fit this layout.
  // The outputs are written only after this check, so they keep their values on failure.
  if (sa.sin_family != AF_INET) return EAFNOSUPPORT;
  address = sa.sin_addr.s_addr;
  port = ntohs(sa.sin_port);
  return 0;
}

}  // namespace

int socket_handle::os_create_tcp() {
  // The old socket goes first, so a failed creation leaves the handle empty rather than holding
  // the previous connection.
  close();
  // CLOEXEC so a socket never leaks into a child process.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return errno;
  fd_ = fd;
  return 0;
}

int socket_handle::os_close() {
  if (fd_ == NONE) return 0;
  int r = ::close(int(fd_));
  // Cleared whatever close returned: the number may already belong to a descriptor opened by
  // another thread, and a second close would hit that one.
  fd_ = NONE;
  // The descriptor is gone even when close reports an error (Linux semantics).
  return r == 0 ? 0 : errno;
}

int socket_handle::os_set_nonblocking() {
  if (fd_ == NONE) return EBADF;
  // The present flags are read first so that adding O_NONBLOCK keeps the others.
  int flags = ::fcntl(int(fd_), F_GETFL, 0);
  if (flags < 0) return errno;
  if (::fcntl(int(fd_), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

// Lets a restarted listener bind its port while old connections on it are still in TIME_WAIT.
int socket_handle::os_set_reuse_address() {
  if (fd_ == NONE) return EBADF;
  int one = 1;
  if (::setsockopt(int(fd_), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
  return 0;
}

int socket_handle::os_set_nodelay() {
  if (fd_ == NONE) return EBADF;
  int one = 1;
  if (::setsockopt(int(fd_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return errno;
  return 0;
}

int socket_handle::os_set_user_timeout(uint32_t ms) {
  if (fd_ == NONE) return EBADF;
  unsigned int v = ms;
  if (::setsockopt(int(fd_), IPPROTO_TCP, TCP_USER_TIMEOUT, &v, sizeof v) != 0) return errno;
  return 0;
}

int socket_handle::os_user_timeout(uint32_t& ms) const {
  if (fd_ == NONE) return EBADF;
  unsigned int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(int(fd_), IPPROTO_TCP, TCP_USER_TIMEOUT, &v, &len) != 0) return errno;
  ms = v;
  return 0;
}

int socket_handle::os_bind_any(uint16_t port) {
  if (fd_ == NONE) return EBADF;
  sockaddr_in sa = make_sockaddr(htonl(INADDR_ANY), port);
  if (::bind(int(fd_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return errno;
  return 0;
}

int socket_handle::os_bind_address(uint32_t address, uint16_t port) {
  if (fd_ == NONE) return EBADF;
  sockaddr_in sa = make_sockaddr(address, port);
  if (::bind(int(fd_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return errno;
  return 0;
}

int socket_handle::os_listen(int backlog) {
  if (fd_ == NONE) return EBADF;
  if (::listen(int(fd_), backlog) != 0) return errno;
  return 0;
}

accept_result socket_handle::os_accept() {
  accept_result r;
  if (fd_ == NONE) {
    // The status needs no setting here, since accept_result starts out as ACCEPT_ERROR.
    r.err = EBADF;
    return r;
  }
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  std::memset(&sa, 0, sizeof sa);
  // The close-on-exec flag is not inherited from the listener, so it is asked for again here.
  int fd = ::accept4(int(fd_), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A connection reset before we took it is gone; treat like nothing pending.
    if (would_block(e) || e == ECONNABORTED) {
      r.status = ACCEPT_NONE;
    } else {
      r.status = ACCEPT_ERROR;
      r.err = e;
    }
    return r;
  }
  r.status = ACCEPT_OK;
  r.sock = socket_handle(fd);
  // With another address family the connection is still handed over, with address and port left at
  // 0.
  if (sa.sin_family == AF_INET) {
    r.address = sa.sin_addr.s_addr;
    r.port = ntohs(sa.sin_port);
  }
  return r;
}

connect_result socket_handle::os_connect(uint32_t address, uint16_t port) {
  if (fd_ == NONE) return {CONNECT_ERROR, EBADF};
  sockaddr_in sa = make_sockaddr(address, port);
  if (::connect(int(fd_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return {CONNECT_DONE, 0};
  // EALREADY means an earlier connect on this socket is still under way, so it too is followed up
  // by polling.
  int e = errno;
  // EINTR: the connect goes on asynchronously, like EINPROGRESS.
  if (e == EINPROGRESS || e == EINTR || e == EALREADY) return {CONNECT_IN_PROGRESS, 0};
  return {CONNECT_ERROR, e};
}

poll_connect_result socket_handle::os_poll_connect() {
  if (fd_ == NONE) return {POLL_CONNECT_FAILED, EBADF};
  pollfd p;
  p.fd = int(fd_);
  p.events = POLLOUT;
  p.revents = 0;
  int n = ::poll(&p, 1, 0);
  if (n < 0) {
    int e = errno;
    if (e == EINTR) return {POLL_CONNECT_NOT_YET, 0};
    return {POLL_CONNECT_FAILED, e};
  }
  if (n == 0) return {POLL_CONNECT_NOT_YET, 0};
  // Linux reports a refused connect as POLLOUT|POLLERR (sometimes POLLHUP)
  // with SO_ERROR set; read SO_ERROR in every case so a failure is never
  // mistaken for a connected socket.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Reading SO_ERROR also clears it, so the cause of a failure is available from this call only.
  if (::getsockopt(int(fd_), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return {POLL_CONNECT_FAILED, errno};
  if (soerr != 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return {POLL_CONNECT_ERROR, soerr};
  if (p.revents & POLLOUT) return {POLL_CONNECT_WRITABLE, 0};
  return {POLL_CONNECT_NOT_YET, 0};
}

bool socket_handle::os_readable() {
  if (fd_ == NONE) return false;
  pollfd p;
  p.fd = int(fd_);
  p.events = POLLIN;
  p.revents = 0;
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

io_result socket_handle::os_send(const void* data, size_t len) {
  if (fd_ == NONE) return {IO_ERROR, 0, EBADF};
  if (len == 0) return {IO_WOULD_BLOCK, 0, 0};
  return io_of(::send(int(fd_), data, len, MSG_NOSIGNAL), false);
}

io_result socket_handle::os_recv(void* data, size_t len) {
  if (fd_ == NONE) return {IO_ERROR, 0, EBADF};
  // A receive of 0 bytes returns 0, which io_of would report as the peer's close; a full buffer
  // must not end the link.
  if (len == 0) return {IO_WOULD_BLOCK, 0, 0};
  return io_of(::recv(int(fd_), data, len, 0), true);
}

io_result socket_handle::os_send2(const void* a, size_t a_len, const void* b, size_t b_len) {
  if (b_len == 0) return send(a, a_len);
  if (a_len == 0) return send(b, b_len);
  if (fd_ == NONE) return {IO_ERROR, 0, EBADF};
  // iovec has no const form; the cast is harmless as sendmsg only reads the data.
  iovec v[2] = {{const_cast<void*>(a), a_len}, {const_cast<void*>(b), b_len}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  // The count runs over both pieces: with 100 and 50 bytes offered, a result of 120 means all of a
  // and the first 20 of b went out.
  return io_of(::sendmsg(int(fd_), &m, MSG_NOSIGNAL), false);
}

io_result socket_handle::os_recv2(void* a, size_t a_len, void* b, size_t b_len) {
  // Empty pieces are sent to the single-buffer call, so recvmsg below has room for data and its 0
  // can only mean the peer's close.
  if (b_len == 0) return recv(a, a_len);
  if (a_len == 0) return recv(b, b_len);
  if (fd_ == NONE) return {IO_ERROR, 0, EBADF};
  iovec v[2] = {{a, a_len}, {b, b_len}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  return io_of(::recvmsg(int(fd_), &m, 0), true);
}

int socket_handle::os_shutdown_both() {
  if (fd_ == NONE) return EBADF;
  if (::shutdown(int(fd_), SHUT_RDWR) != 0) return errno;
  return 0;
}

int socket_handle::os_local_address(uint32_t& address, uint16_t& port) const {
  return query_address(int(fd_), ::getsockname, address, port);
}

uint16_t socket_handle::local_port() const {
  uint32_t a = 0;
  uint16_t p = 0;
  // Goes through local_address, not the os_ form, so a handle holding a model socket answers too.
  // A socket not yet bound also gives 0.
  if (local_address(a, p) != 0) return 0;
  return p;
}

int socket_handle::os_peer_address(uint32_t& address, uint16_t& port) const {
  return query_address(int(fd_), ::getpeername, address, port);
}

uint32_t parse_dotted_address(const char* text) {
  if (!text) return IPV4_NONE;
  in_addr a;
  // inet_aton accepts what inet_addr does (short and octal/hex forms) but
  // tells failure apart; we still map failure onto the all-ones value.
  if (inet_aton(text, &a) == 0) return IPV4_NONE;
  return a.s_addr;
}

std::string format_dotted_address(uint32_t address) {
  char buf[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = address;
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return std::string();
  return std::string(buf);
}

int lookup_host(const char* name, uint32_t& address) {
  if (!name || !*name) return EAI_NONAME;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int r = ::getaddrinfo(name, nullptr, &hints, &res);
  if (r != 0) return r;
  // Stays a failure unless the loop finds a usable entry, so success always comes with an address
  // stored.
  int out = EAI_NONAME;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr && p->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      // Copied rather than cast, which avoids reading the structure through a pointer of another
      // type.
      std::memcpy(&sa, p->ai_addr, sizeof sa);
      address = sa.sin_addr.s_addr;
      out = 0;
      break;
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// These codes are getaddrinfo's own, not errno values, so os_error_text would give the wrong text
// for them.
std::string lookup_error_text(int code) { return std::string(gai_strerror(code)); }

int list_interfaces(std::vector<net_interface>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errno;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // The system lists one entry per address, some with no address at all. An interface with two
    // IPv4 addresses therefore appears twice in out, and one with only IPv6 not at all.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    net_interface ni;
    ni.name = p->ifa_name ? p->ifa_name : "";
    ni.up = (p->ifa_flags & IFF_UP) != 0;
    ni.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    sockaddr_in sa;
    std::memcpy(&sa, p->ifa_addr, sizeof sa);
    ni.address = sa.sin_addr.s_addr;
    // Some drivers leave the mask's family unset; its bytes are still IPv4.
    if (p->ifa_netmask) {
      // Reusing sa is fine because the address has already been taken from it; without a mask,
      // netmask stays 0.
      std::memcpy(&sa, p->ifa_netmask, sizeof sa);
      ni.netmask = sa.sin_addr.s_addr;
    }
    out.push_back(std::move(ni));
  }
  ::freeifaddrs(list);
  return 0;
}
