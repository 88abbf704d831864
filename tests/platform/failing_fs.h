// A file system that fails one kind of operation on the files whose path
// contains a given text, as a full disk (ENOSPC) or a failing device (EIO)
// would, and passes everything else to the real one. A failing write first
// writes half of its bytes, as a disk that fills up part-way does.
// Header-only so the tests of every layer can use it.
#pragma once
#include <map>
#include <string>

#include "platform/file_system.h"

enum fs_op { FS_OPEN, FS_WRITE, FS_SYNC, FS_RENAME, FS_NONE };

inline const char* fs_op_name(fs_op op) {
  switch (op) {
    case FS_OPEN: return "open";
    case FS_WRITE: return "write";
    case FS_SYNC: return "sync";
    case FS_RENAME: return "rename";
    default: return "none";
  }
}

class failing_fs : public file_system {
 public:
  // Nothing fails until fail() is called.
  failing_fs(int error, std::string match) : error_(error), match_(std::move(match)) {}
  // From now on every op on a matching file fails.
  void fail(fs_op op) { op_ = op; }
  // From now on nothing fails.
  void heal() { op_ = FS_NONE; }
  // How many operations were made to fail.
  int failures() const { return failures_; }

  int open_write(binary_file& f, const std::string& path, file_open_mode mode, bool no_follow,
                 unsigned perm) override {
    if (hit(FS_OPEN, path)) return error_;
    const int e = file_system::open_write(f, path, mode, no_follow, perm);
    if (e == 0) paths_[&f] = path;
    return e;
  }
  int write(binary_file& f, const void* data, size_t len) override {
    if (hit(FS_WRITE, path_of(f))) {
      (void)file_system::write(f, data, len / 2);
      return error_;
    }
    return file_system::write(f, data, len);
  }
  int sync(binary_file& f) override { return hit(FS_SYNC, path_of(f)) ? error_ : file_system::sync(f); }
  int rename(const std::string& from, const std::string& to) override {
    return hit(FS_RENAME, to) ? error_ : file_system::rename(from, to);
  }

 private:
  bool hit(fs_op op, const std::string& path) {
    if (op != op_ || path.find(match_) == std::string::npos) return false;
    failures_++;
    return true;
  }
  std::string path_of(const binary_file& f) const {
    auto it = paths_.find(&f);
    return it == paths_.end() ? std::string() : it->second;
  }

  fs_op op_ = FS_NONE;
  int error_;
  std::string match_;
  int failures_ = 0;
  // The file object -> the path it was last opened with (a reused object is
  // opened again before it is written, which replaces its entry).
  std::map<const binary_file*, std::string> paths_;
};
