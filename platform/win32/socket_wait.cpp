/*
 * Waits on a caller's array of sockets with one WSAPoll call. The entries to watch are packed into
 * a poll set, and the results go back to their entries through the indexes kept in from.
 */
#include <winsock2.h>

#include "platform/socket.h"
#include "platform/socket_wait.h"

int poll_socket_waiter::wait(socket_wait_entry* entries, size_t count, uint32_t timeout_ms) {
  if (count > SOCKET_WAIT_MAX_ENTRIES) count = SOCKET_WAIT_MAX_ENTRIES;
  // WSAPoll refuses an empty set and invalid sockets, so only the watched
  // entries go in, with where each came from.
  WSAPOLLFD p[SOCKET_WAIT_MAX_ENTRIES];
  size_t from[SOCKET_WAIT_MAX_ENTRIES];
  ULONG n = 0;
  for (size_t i = 0; i < count; i++) {
    socket_wait_entry& e = entries[i];
    e.ready_read = e.ready_write = false;
    if (!e.sock || !e.sock->valid() || !(e.want_read || e.want_write)) continue;
    p[n].fd = static_cast<SOCKET>(e.sock->fd_);
    p[n].events = short((e.want_read ? POLLRDNORM : 0) | (e.want_write ? POLLWRNORM : 0));
    p[n].revents = 0;
    from[n++] = i;
  }
  // Capped because a large uint32_t would turn negative as an INT, and WSAPoll waits without limit
  // on a negative timeout.
  const INT timeout = timeout_ms > 1000000u ? 1000000 : INT(timeout_ms);
  if (n == 0) {
    Sleep(DWORD(timeout));
    return 0;
  }
  const int r = WSAPoll(p, n, timeout);
  if (r == SOCKET_ERROR) return -WSAGetLastError();
  int ready = 0;
  for (ULONG k = 0; k < n; k++) {
    socket_wait_entry& e = entries[from[k]];
    // An error or hang-up counts as readable even if only writing was wanted.
    e.ready_read = (p[k].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
    e.ready_write = (p[k].revents & POLLWRNORM) != 0;
    if (e.ready_read || e.ready_write) ready++;
  }
  return ready;
}
