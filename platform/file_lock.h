// An advisory lock on a file (flock), held while the object lives, so two
// processes can tell that they would share one program directory.
#pragma once
#include <cstdint>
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
  bool held() const { return fd_ != NONE; }

 private:
  // An int descriptor on Linux, a HANDLE on Windows.
  using native = intptr_t;
  static constexpr native NONE = -1;
  native fd_ = NONE;
};

// Whether another process holds the lock on path, without taking it for
// longer than the test. False when the file is missing or can be locked.
bool file_lock_held_elsewhere(const std::string& path);
