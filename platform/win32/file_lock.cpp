/*
 * Uses a lock on a file's first byte to let one holder in at a time. acquire() opens or creates
 * the file and keeps the handle in fd_ while the lock lasts; release() closes it. The file stays
 * behind, so its existence says nothing about the lock.
 */
#include "platform/file_lock.h"

#include <errno.h>
#include <windows.h>

#include "platform/win32/win_error.h"

namespace {

HANDLE open_lock_file(const std::string& path, DWORD disposition) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An exclusive lock on the first byte, without waiting.
bool try_lock(HANDLE h) {
  OVERLAPPED at{};
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

}  // namespace

int file_lock::acquire(const std::string& path) {
  release();
  HANDLE h = open_lock_file(path, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return last_win32_errno();
  if (!try_lock(h)) {
    // Read before CloseHandle, which could replace the code that tells a held lock from other
    // failures.
    DWORD code = GetLastError();
    CloseHandle(h);
    return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? EWOULDBLOCK : errno_of_win32(code);
  }
  fd_ = reinterpret_cast<intptr_t>(h);
  return 0;
}

void file_lock::release() {
  if (fd_ == NONE) return;
  // Closing the handle drops the lock with it.
  CloseHandle(reinterpret_cast<HANDLE>(fd_));
  fd_ = NONE;
}

// Tries the lock itself and gives it up on closing, so a concurrent acquire() can briefly fail. A
// file that cannot be opened counts as not held.
bool file_lock_held_elsewhere(const std::string& path) {
  HANDLE h = open_lock_file(path, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool held = !try_lock(h) && GetLastError() == ERROR_LOCK_VIOLATION;
  CloseHandle(h);
  return held;
}
