// An advisory lock on a file (flock), held while the object lives, so two
// processes can tell that they would share one program directory.
#pragma once
#include <string>

class file_lock {
 public:
  file_lock() = default;
  ~file_lock() { release(); }
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;

  // Creates path (owner-only) when missing and takes an exclusive lock on it
  // without waiting. 0, EWOULDBLOCK when another process holds it, or errno.
  [[nodiscard]] int acquire(const std::string& path);
  // Drops the lock (the file stays).
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Whether another process holds the lock on path, without taking it for
// longer than the test. False when the file is missing or can be locked.
bool file_lock_held_elsewhere(const std::string& path);
