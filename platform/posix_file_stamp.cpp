/*
 * Fills a stamp from a single stat call, so its fields describe the same file even if the path is
 * replaced meanwhile.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>
#include <unistd.h>

file_stamp stamp_of(const std::string& path) {
  file_stamp s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  // Widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
  s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = int64_t(st.st_size);
  s.inode = uint64_t(st.st_ino);
  s.device = uint64_t(st.st_dev);
  s.mode = unsigned(st.st_mode) & 07777;
  return s;
}

bool directory_writable(const std::string& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; }
