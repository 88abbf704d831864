// What tells a changed file from an unchanged one, and who may read it:
// enough to notice a file replaced by rename within the same second, and to
// warn about secrets in files others can read.
#pragma once
#include <cstdint>
#include <string>

struct file_stamp {
  bool exists = false;
  int64_t mtime_ns = 0;  // last-write time, nanoseconds since 1970
  int64_t size = 0;
  uint64_t inode = 0;    // a rename over the file gives a new one
  uint64_t device = 0;
  unsigned mode = 0;     // permission bits (07777)
  bool operator==(const file_stamp& o) const {
    return exists == o.exists && mtime_ns == o.mtime_ns && size == o.size && inode == o.inode && device == o.device;
  }
};

// stat of path (following links); exists = false when it cannot be stat'ed.
file_stamp stamp_of(const std::string& path);

// Whether the permission bits let the group or others read or write.
inline bool mode_open_to_others(unsigned mode) { return (mode & 077) != 0; }

// The permission bits as four octal digits ("0644").
std::string mode_text(unsigned mode);

// Whether this process may write into the directory at path (access W_OK|X_OK).
bool directory_writable(const std::string& path);
