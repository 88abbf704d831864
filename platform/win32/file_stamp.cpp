#include "platform/file_stamp.h"

#include <windows.h>

file_stamp stamp_of(const std::string& path) {
  file_stamp s;
  // Opened without any access right, only to read what the file is; a
  // directory needs the backup flag to be opened at all.
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return s;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return s;
  s.exists = true;
  const uint64_t w = (uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  // 100 ns steps since 1601 to nanoseconds since 1970.
  s.mtime_ns = (int64_t(w) - int64_t(116444736000000000ll)) * 100;
  s.size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  s.inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.device = info.dwVolumeSerialNumber;
  // No permission bits: who may read a file is its access list, which the
  // folder hands down. Reported as owner-only so no chmod advice is given
  // that cannot be followed.
  s.mode = 0600;
  return s;
}

bool directory_writable(const std::string& path) {
  // The read-only attribute says little about a folder on Windows: try it.
  std::string probe = path;
  if (!probe.empty() && probe.back() != '\\' && probe.back() != '/') probe += '\\';
  probe += "kesta-write-probe.tmp";
  HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS;
  CloseHandle(h);
  return true;
}
