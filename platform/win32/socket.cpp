#include "platform/socket.h"

#include <errno.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/win32/winsock_ready.h"

// The retransmission limit in seconds (ws2ipdef.h of the Windows SDK);
// MinGW-w64's headers do not name it.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace {

SOCKET sock_of(intptr_t s) { return static_cast<SOCKET>(s); }

sockaddr_in make_sockaddr(uint32_t address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

bool would_block(int e) { return e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAEINPROGRESS; }

// What a send or receive call's byte count means (n < 0: the call failed);
// a receive of 0 bytes is the peer's orderly close, a send of 0 took nothing.
io_result io_of(long long n, bool receiving) {
  if (n > 0) return {IO_OK, size_t(n), 0};
  if (n == 0) return {receiving ? IO_CLOSED : IO_WOULD_BLOCK, 0, 0};
  int e = WSAGetLastError();
  if (would_block(e)) return {IO_WOULD_BLOCK, 0, 0};
  return {IO_ERROR, 0, e};
}

int query_address(SOCKET s, int (WSAAPI* query)(SOCKET, sockaddr*, int*), uint32_t& address, uint16_t& port) {
  sockaddr_in sa;
  int len = sizeof sa;
  std::memset(&sa, 0, sizeof sa);
  if (query(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return WSAGetLastError();
  if (sa.sin_family != AF_INET) return WSAEAFNOSUPPORT;
  address = sa.sin_addr.s_addr;
  port = ntohs(sa.sin_port);
  return 0;
}

int set_blocking_mode(SOCKET s, bool nonblocking) {
  u_long on = nonblocking ? 1 : 0;
  return ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : WSAGetLastError();
}

// Zero-wait select for one socket: 1 ready, 0 not, -1 failed (error in err).
int select_one(SOCKET s, bool want_write, bool& exceptional, int& err) {
  fd_set rw, ex;
  FD_ZERO(&rw);
  FD_ZERO(&ex);
  FD_SET(s, &rw);
  FD_SET(s, &ex);
  timeval zero{0, 0};
  int n = ::select(0, want_write ? nullptr : &rw, want_write ? &rw : nullptr, &ex, &zero);
  if (n == SOCKET_ERROR) {
    err = WSAGetLastError();
    return -1;
  }
  exceptional = FD_ISSET(s, &ex) != 0;
  return (n > 0 && FD_ISSET(s, &rw)) ? 1 : 0;
}

}  // namespace

int socket_handle::os_create_tcp() {
  close();
  if (int e = winsock_ready()) return e;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  // Never inherited by a child process.
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  fd_ = static_cast<intptr_t>(s);
  return 0;
}

int socket_handle::os_close() {
  if (fd_ == NONE) return 0;
  int r = ::closesocket(sock_of(fd_));
  fd_ = NONE;
  return r == 0 ? 0 : WSAGetLastError();
}

int socket_handle::os_set_nonblocking() {
  if (fd_ == NONE) return EBADF;
  return set_blocking_mode(sock_of(fd_), true);
}

int socket_handle::os_set_reuse_address() {
  if (fd_ == NONE) return EBADF;
  // On Windows SO_REUSEADDR would let another program bind the same port
  // and take over its connections. A listener there is reopened after a
  // close without waiting anyway; what it needs is to own its port.
  BOOL one = TRUE;
  if (::setsockopt(sock_of(fd_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0)
    return WSAGetLastError();
  return 0;
}

int socket_handle::os_set_nodelay() {
  if (fd_ == NONE) return EBADF;
  BOOL one = TRUE;
  if (::setsockopt(sock_of(fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return WSAGetLastError();
  return 0;
}

int socket_handle::os_set_user_timeout(uint32_t ms) {
  if (fd_ == NONE) return EBADF;
  if (ms == 0) return 0;
  DWORD seconds = DWORD(ms / 1000 + (ms % 1000 != 0 ? 1 : 0));
  if (::setsockopt(sock_of(fd_), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds), sizeof seconds) != 0)
    return WSAGetLastError();
  return 0;
}

int socket_handle::os_user_timeout(uint32_t& ms) const {
  if (fd_ == NONE) return EBADF;
  DWORD seconds = 0;
  int len = sizeof seconds;
  if (::getsockopt(sock_of(fd_), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<char*>(&seconds), &len) != 0)
    return WSAGetLastError();
  ms = seconds > UINT32_MAX / 1000 ? UINT32_MAX : uint32_t(seconds) * 1000;
  return 0;
}

int socket_handle::os_bind_any(uint16_t port) {
  if (fd_ == NONE) return EBADF;
  sockaddr_in sa = make_sockaddr(htonl(INADDR_ANY), port);
  if (::bind(sock_of(fd_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = WSAGetLastError();
    // A port that another socket holds exclusively is refused as "access
    // denied"; what it means is that the port is in use.
    return e == WSAEACCES ? WSAEADDRINUSE : e;
  }
  return 0;
}

int socket_handle::os_bind_address(uint32_t address, uint16_t port) {
  if (fd_ == NONE) return EBADF;
  sockaddr_in sa = make_sockaddr(address, port);
  if (::bind(sock_of(fd_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = WSAGetLastError();
    return e == WSAEACCES ? WSAEADDRINUSE : e;
  }
  return 0;
}

int socket_handle::os_listen(int backlog) {
  if (fd_ == NONE) return EBADF;
  if (::listen(sock_of(fd_), backlog) != 0) return WSAGetLastError();
  return 0;
}

accept_result socket_handle::os_accept() {
  accept_result r;
  if (fd_ == NONE) {
    r.err = EBADF;
    return r;
  }
  sockaddr_in sa;
  int len = sizeof sa;
  std::memset(&sa, 0, sizeof sa);
  SOCKET s = ::accept(sock_of(fd_), reinterpret_cast<sockaddr*>(&sa), &len);
  if (s == INVALID_SOCKET) {
    int e = WSAGetLastError();
    // A connection reset before we took it is gone; treat like nothing pending.
    if (would_block(e) || e == WSAECONNRESET) {
      r.status = ACCEPT_NONE;
    } else {
      r.status = ACCEPT_ERROR;
      r.err = e;
    }
    return r;
  }
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Windows hands the listener's non-blocking mode on to the new socket;
  // it starts blocking, as on Linux, and callers choose.
  (void)set_blocking_mode(s, false);
  r.status = ACCEPT_OK;
  r.sock = socket_handle(static_cast<intptr_t>(s));
  if (sa.sin_family == AF_INET) {
    r.address = sa.sin_addr.s_addr;
    r.port = ntohs(sa.sin_port);
  }
  return r;
}

connect_result socket_handle::os_connect(uint32_t address, uint16_t port) {
  if (fd_ == NONE) return {CONNECT_ERROR, EBADF};
  sockaddr_in sa = make_sockaddr(address, port);
  if (::connect(sock_of(fd_), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return {CONNECT_DONE, 0};
  int e = WSAGetLastError();
  // A non-blocking connect reports WSAEWOULDBLOCK where Linux says EINPROGRESS.
  if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEALREADY || e == WSAEINTR)
    return {CONNECT_IN_PROGRESS, 0};
  return {CONNECT_ERROR, e};
}

poll_connect_result socket_handle::os_poll_connect() {
  if (fd_ == NONE) return {POLL_CONNECT_FAILED, EBADF};
  // select, not WSAPoll: WSAPoll misses a refused connect on older Windows.
  // A failed connect shows in the exception set.
  bool exceptional = false;
  int err = 0;
  int ready = select_one(sock_of(fd_), true, exceptional, err);
  if (ready < 0) return {POLL_CONNECT_FAILED, err};
  if (!ready && !exceptional) return {POLL_CONNECT_NOT_YET, 0};
  int soerr = 0;
  int len = sizeof soerr;
  if (::getsockopt(sock_of(fd_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0)
    return {POLL_CONNECT_FAILED, WSAGetLastError()};
  if (soerr != 0 || exceptional) return {POLL_CONNECT_ERROR, soerr};
  return {POLL_CONNECT_WRITABLE, 0};
}

bool socket_handle::os_readable() {
  if (fd_ == NONE) return false;
  bool exceptional = false;
  int err = 0;
  int ready = select_one(sock_of(fd_), false, exceptional, err);
  return ready > 0 || (ready == 0 && exceptional);
}

io_result socket_handle::os_send(const void* data, size_t len) {
  if (fd_ == NONE) return {IO_ERROR, 0, EBADF};
  if (len == 0) return {IO_WOULD_BLOCK, 0, 0};
  int want = len > size_t(INT_MAX) ? INT_MAX : int(len);
  return io_of(::send(sock_of(fd_), static_cast<const char*>(data), want, 0), false);
}

io_result socket_handle::os_recv(void* data, size_t len) {
  if (fd_ == NONE) return {IO_ERROR, 0, EBADF};
  if (len == 0) return {IO_WOULD_BLOCK, 0, 0};
  int want = len > size_t(INT_MAX) ? INT_MAX : int(len);
  return io_of(::recv(sock_of(fd_), static_cast<char*>(data), want, 0), true);
}

io_result socket_handle::os_send2(const void* a, size_t a_len, const void* b, size_t b_len) {
  if (b_len == 0) return send(a, a_len);
  if (a_len == 0) return send(b, b_len);
  if (fd_ == NONE) return {IO_ERROR, 0, EBADF};
  if (a_len > size_t(INT_MAX / 2) || b_len > size_t(INT_MAX / 2)) return send(a, a_len);
  WSABUF v[2];
  v[0].len = ULONG(a_len);
  v[0].buf = static_cast<char*>(const_cast<void*>(a));
  v[1].len = ULONG(b_len);
  v[1].buf = static_cast<char*>(const_cast<void*>(b));
  DWORD sent = 0;
  const bool ok = ::WSASend(sock_of(fd_), v, 2, &sent, 0, nullptr, nullptr) == 0;
  return io_of(ok ? static_cast<long long>(sent) : -1, false);
}

io_result socket_handle::os_recv2(void* a, size_t a_len, void* b, size_t b_len) {
  if (b_len == 0) return recv(a, a_len);
  if (a_len == 0) return recv(b, b_len);
  if (fd_ == NONE) return {IO_ERROR, 0, EBADF};
  if (a_len > size_t(INT_MAX / 2) || b_len > size_t(INT_MAX / 2)) return recv(a, a_len);
  WSABUF v[2];
  v[0].len = ULONG(a_len);
  v[0].buf = static_cast<char*>(a);
  v[1].len = ULONG(b_len);
  v[1].buf = static_cast<char*>(b);
  DWORD got = 0, flags = 0;
  const bool ok = ::WSARecv(sock_of(fd_), v, 2, &got, &flags, nullptr, nullptr) == 0;
  return io_of(ok ? static_cast<long long>(got) : -1, true);
}

int socket_handle::os_shutdown_both() {
  if (fd_ == NONE) return EBADF;
  if (::shutdown(sock_of(fd_), SD_BOTH) != 0) return WSAGetLastError();
  return 0;
}

int socket_handle::os_local_address(uint32_t& address, uint16_t& port) const {
  if (fd_ == NONE) return EBADF;
  return query_address(sock_of(fd_), ::getsockname, address, port);
}

uint16_t socket_handle::local_port() const {
  uint32_t a = 0;
  uint16_t p = 0;
  if (local_address(a, p) != 0) return 0;
  return p;
}

int socket_handle::os_peer_address(uint32_t& address, uint16_t& port) const {
  if (fd_ == NONE) return EBADF;
  return query_address(sock_of(fd_), ::getpeername, address, port);
}

namespace {

// One part of a dotted address in inet_addr's notation: decimal, octal
// with a leading 0, or hex with 0x. False when no digit is there or the
// value passes 32 bits.
bool parse_part(const char*& p, uint64_t& value) {
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  const char* start = p;
  value = 0;
  for (;; p++) {
    int d;
    char c = *p;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    if (d >= base) return false;
    value = value * unsigned(base) + unsigned(d);
    if (value > 0xFFFFFFFFu) return false;
  }
  return p != start || base == 8;  // a lone "0" is a digit
}

}  // namespace

uint32_t parse_dotted_address(const char* text) {
  if (!text || !*text) return IPV4_NONE;
  // Written out rather than taken from inet_addr, whose handling of short
  // forms and empty text has varied between Windows versions.
  uint64_t parts[4];
  int n = 0;
  const char* p = text;
  for (;;) {
    if (n == 4 || !parse_part(p, parts[n])) return IPV4_NONE;
    n++;
    if (*p == '.') {
      p++;
      continue;
    }
    break;
  }
  if (*p != 0) return IPV4_NONE;
  uint64_t v;
  switch (n) {
    case 1: v = parts[0]; break;
    case 2:
      if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return IPV4_NONE;
      v = (parts[0] << 24) | parts[1];
      break;
    case 3:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return IPV4_NONE;
      v = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    default:
      for (int i = 0; i < 4; i++)
        if (parts[i] > 0xFF) return IPV4_NONE;
      v = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
      break;
  }
  return htonl(uint32_t(v));
}

std::string format_dotted_address(uint32_t address) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(b[0]), unsigned(b[1]), unsigned(b[2]), unsigned(b[3]));
  return std::string(buf);
}

int lookup_host(const char* name, uint32_t& address) {
  if (!name || !*name) return EAI_NONAME;
  if (int e = winsock_ready()) return e;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int r = ::getaddrinfo(name, nullptr, &hints, &res);
  if (r != 0) return r;
  int out = EAI_NONAME;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr && p->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, p->ai_addr, sizeof sa);
      address = sa.sin_addr.s_addr;
      out = 0;
      break;
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::string lookup_error_text(int code) { return std::string(gai_strerrorA(code)); }

int list_interfaces(std::vector<net_interface>& out) {
  out.clear();
  if (int e = winsock_ready()) return e;
  // The interface list comes from a datagram socket's WSAIoctl, as many
  // entries as the system hands back in one go.
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  INTERFACE_INFO list[64];
  DWORD bytes = 0;
  int r = WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &bytes, nullptr, nullptr);
  int err = r == 0 ? 0 : WSAGetLastError();
  ::closesocket(s);
  if (err) return err;
  size_t n = bytes / sizeof(INTERFACE_INFO);
  for (size_t i = 0; i < n; i++) {
    const INTERFACE_INFO& ii = list[i];
    if (ii.iiAddress.Address.sa_family != AF_INET) continue;
    net_interface ni;
    // The list carries no names; the position stands in for one.
    ni.name = "if" + std::to_string(i);
    ni.up = (ii.iiFlags & IFF_UP) != 0;
    ni.loopback = (ii.iiFlags & IFF_LOOPBACK) != 0;
    ni.address = ii.iiAddress.AddressIn.sin_addr.s_addr;
    ni.netmask = ii.iiNetmask.AddressIn.sin_addr.s_addr;
    out.push_back(std::move(ni));
  }
  return 0;
}
