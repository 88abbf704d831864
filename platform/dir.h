// Directory enumeration. Each entry is examined with lstat, so a symbolic
// link is reported as a link and never as a directory: a scan that only
// descends into is_dir entries cannot loop. "." and ".." are skipped.
#pragma once
#include <cstdint>
#include <string>

struct dir_entry {
  std::string name;         // the entry's own name, no directory part
  bool is_dir = false;      // a real directory (not a link to one)
  bool is_symlink = false;  // a symbolic link (to anything, or dangling)
  bool hidden = false;      // the name starts with '.'
  bool system = false;      // not a regular file, directory or link (device, fifo, socket)
  int64_t size = 0;         // bytes, 64-bit
  uint32_t mtime = 0;       // last-write time, seconds since 1970
  uint64_t file_key = 0;    // file_identity key (platform/file.h) of the entry itself
};

// An owning directory stream; move-only, closed on destruction.
class dir_enum {
 public:
  dir_enum() = default;
  ~dir_enum() { close(); }
  dir_enum(dir_enum&& o) noexcept;
  dir_enum& operator=(dir_enum&& o) noexcept;
  dir_enum(const dir_enum&) = delete;
  dir_enum& operator=(const dir_enum&) = delete;

  // Opens the directory at path (closing any open one). 0 or errno.
  [[nodiscard]] int open(const std::string& path);
  bool is_open() const { return dir_ != nullptr; }
  void close();
  // Fills e with the next entry; false at the end or when nothing is open.
  // An entry that vanishes between listing and lstat is skipped.
  bool next(dir_entry& e);

 private:
  void* dir_ = nullptr;  // DIR*, kept opaque so callers need no OS header
  std::string path_;     // directory path with a trailing '/'
};
