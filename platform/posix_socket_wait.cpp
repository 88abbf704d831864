#include <errno.h>
#include <poll.h>

#include "platform/socket.h"
#include "platform/socket_wait.h"

int poll_socket_waiter::wait(socket_wait_entry* entries, size_t count, uint32_t timeout_ms) {
  if (count > SOCKET_WAIT_MAX_ENTRIES) count = SOCKET_WAIT_MAX_ENTRIES;
  // On the stack: the wait runs thousands of times a second in fast mode.
  pollfd p[SOCKET_WAIT_MAX_ENTRIES];
  for (size_t i = 0; i < count; i++) {
    const socket_wait_entry& e = entries[i];
    // poll skips negative descriptors; errors and hang-ups are reported
    // whatever was asked, so an entry wanting nothing is left out.
    p[i].fd = (e.sock && e.sock->valid() && (e.want_read || e.want_write)) ? int(e.sock->fd_) : -1;
    p[i].events = short((e.want_read ? POLLIN : 0) | (e.want_write ? POLLOUT : 0));
    p[i].revents = 0;
  }
  const int timeout = timeout_ms > 1000000u ? 1000000 : int(timeout_ms);
  const int n = ::poll(p, nfds_t(count), timeout);
  if (n < 0) return errno == EINTR ? 0 : -errno;
  int ready = 0;
  for (size_t i = 0; i < count; i++) {
    entries[i].ready_read = (p[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    entries[i].ready_write = (p[i].revents & POLLOUT) != 0;
    if (entries[i].ready_read || entries[i].ready_write) ready++;
  }
  return ready;
}
