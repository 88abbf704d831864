/*
 * Holds a flock through an open descriptor: the lock lasts as long as fd_ stays open.
 */
#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int file_lock::acquire(const std::string& path) {
  // A lock already held is given up first, even if the new one cannot be had.
  release();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // Both names mean the lock is taken; callers need to test only one.
    int e = errno == EAGAIN ? EWOULDBLOCK : errno;
    ::close(fd);
    return e;
  }
  fd_ = fd;
  return 0;
}

void file_lock::release() {
  if (fd_ == NONE) return;
  // Closing the descriptor drops the flock with it.
  ::close(int(fd_));
  fd_ = NONE;
}

bool file_lock_held_elsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A lock won by this test goes away with the close below.
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN);
  ::close(fd);
  return held;
}
