/*
 * Folds Win32 codes that mean the same to a caller into one errno value, and moves the codes it
 * has no errno for into a number range of their own.
 */
#include "platform/win32/win_error.h"

#include <errno.h>
#include <windows.h>

int errno_of_win32(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_CRC: return EIO;
    // The mask leaves 28 bits, so the sum stays below 0x30000000 and cannot overflow an int: code
    // 1460 (0x5B4) gives 0x200005B4.
    default: return WIN32_ERROR_BASE + int(code & 0x0FFFFFFF);
  }
}

int last_win32_errno() {
  // Read before anything else runs, as a later system call may overwrite the thread's code.
  int e = errno_of_win32(GetLastError());
  return e ? e : EIO;
}
