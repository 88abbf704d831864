/*
 * Walks one directory: open takes the stream, next fills one entry per call, and close or a reopen
 * gives the stream back. The stream has a single owner, so a move empties the source.
 */
#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/file.h"

dir_enum::dir_enum(dir_enum&& o) noexcept : dir_(o.dir_), path_(std::move(o.path_)) { o.dir_ = nullptr; }

dir_enum& dir_enum::operator=(dir_enum&& o) noexcept {
  // Without this test a self-assignment would close the stream and then keep the dead pointer.
  if (this != &o) {
    close();
    dir_ = o.dir_;
    path_ = std::move(o.path_);
    o.dir_ = nullptr;
  }
  return *this;
}

int dir_enum::open(const std::string& path) {
  close();
  DIR* d = ::opendir(path.c_str());
  if (!d) return errno ? errno : ENOENT;
  dir_ = d;
  path_ = path;
  if (path_.empty() || path_.back() != '/') path_.push_back('/');
  return 0;
}

void dir_enum::close() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
  dir_ = nullptr;
}

// False means the end, a read error or nothing open. "." and ".." are skipped, and so is an entry
// that cannot be examined, such as one deleted since readdir returned it.
bool dir_enum::next(dir_entry& e) {
  if (!dir_) return false;
  DIR* d = static_cast<DIR*>(dir_);
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (!de) return false;
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    struct stat st;
    // fstatat on the open directory avoids building the path and, with
    // AT_SYMLINK_NOFOLLOW, reports a link as a link.
    if (::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    e.name = n;
    e.is_symlink = S_ISLNK(st.st_mode);
    e.is_dir = S_ISDIR(st.st_mode);
    e.hidden = n[0] == '.';
    // Whatever is not a file, directory or link counts as system: devices, pipes and sockets.
    e.system = !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
    e.size = int64_t(st.st_size);
    e.mtime = uint32_t(st.st_mtime);
    e.file_key = file_identity_key(uint64_t(st.st_dev), uint64_t(st.st_ino));
    return true;
  }
}
