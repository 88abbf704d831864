// The file operations of the node's save paths (profile, trusted keys,
// share cache, random seed, download state) behind one interface, so a test
// can make any of them fail, as a full disk or a failing device would, and
// keep the rest real. The base class is the real implementation; a test
// derives from it and overrides what it wants to break. The node holds one
// in its context (base_context::fs); it has no state of its own.
#pragma once
#include <cstddef>
#include <string>

#include "platform/file.h"

class file_system {
 public:
  file_system() = default;
  virtual ~file_system() = default;
  file_system(const file_system&) = delete;
  file_system& operator=(const file_system&) = delete;

  // f.open_write(path, mode, no_follow, perm). 0 or errno.
  [[nodiscard]] virtual int open_write(binary_file& f, const std::string& path, file_open_mode mode,
                                       bool no_follow, unsigned perm);
  // f.write(data, len): all bytes at the position. 0 or errno.
  [[nodiscard]] virtual int write(binary_file& f, const void* data, size_t len);
  // f.flush(): the data to the device. 0 or errno.
  [[nodiscard]] virtual int sync(binary_file& f);
  // rename_file(from, to), replacing to. 0 or errno.
  [[nodiscard]] virtual int rename(const std::string& from, const std::string& to);
};

// write_file_atomically (platform/file.h) with its open, write, sync and
// rename going through fs. On any failure the file at path is as it was
// and the temporary is gone. 0 or errno.
[[nodiscard]] int write_file_atomically(file_system& fs, const std::string& path, const void* data, size_t len,
                                        unsigned perm = 0644);
