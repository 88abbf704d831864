/*
 * Reports free disk space and open handles, leaving the outputs unchanged on failure.
 */
#include "platform/resources.h"

#include <windows.h>

#include <climits>

#include "platform/win32/win_error.h"

int free_space(const std::string& dir, uint64_t& bytes) {
  ULARGE_INTEGER avail;
  // This figure is what the calling user may still use, which a quota can hold below the disk's
  // total free space.
  if (!GetDiskFreeSpaceExA(dir.c_str(), &avail, nullptr, nullptr)) return last_win32_errno();
  bytes = avail.QuadPart;
  return 0;
}

int descriptor_usage(int32_t& limit, int32_t& in_use) {
  // Windows sets no small per-process limit on handles.
  DWORD n = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return last_win32_errno();
  limit = INT32_MAX;
  in_use = n > DWORD(INT32_MAX) ? INT32_MAX : int32_t(n);
  return 0;
}
