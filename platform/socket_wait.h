// Waiting on several sockets at once: a node in fast-link mode sleeps in
// here for the rest of its tick and wakes as soon as a link can move bytes.
// The interface is the seam tests replace, as clock_source is for sleeping.
#pragma once
#include <cstddef>
#include <cstdint>

class socket_handle;

// One socket to watch. ready_read/ready_write are outputs; an error or a
// hang-up counts as readable, so the caller's next read sees it.
struct socket_wait_entry {
  const socket_handle* sock = nullptr;  // must outlive the wait
  bool want_read = false;
  bool want_write = false;
  bool ready_read = false;
  bool ready_write = false;
};

class socket_waiter {
 public:
  virtual ~socket_waiter() = default;
  // Waits until an entry is ready or timeout_ms passed (0: just looks).
  // Returns the number of ready entries (0: timed out), or -errno when the
  // wait itself failed. Entries without a socket, or wanting nothing, are ignored.
  virtual int wait(socket_wait_entry* entries, size_t count, uint32_t timeout_ms) = 0;
};

// The operating system's wait (poll; WSAPoll on Windows). Entries beyond
// SOCKET_WAIT_MAX_ENTRIES are not watched.
inline constexpr size_t SOCKET_WAIT_MAX_ENTRIES = 256;
class poll_socket_waiter final : public socket_waiter {
 public:
  int wait(socket_wait_entry* entries, size_t count, uint32_t timeout_ms) override;
};
