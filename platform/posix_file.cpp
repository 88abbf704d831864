/*
 * Wraps the POSIX file calls. A binary_file owns one descriptor, and its methods report failure as
 * an errno value, -1, 0 or false, depending on their return type. Reads and writes advance the
 * kernel's file position, which seek, tell and truncate_here work on too. Built on top are
 * whole-file reading and atomic replacement, which writes a temporary, syncs it and renames it
 * over the target; the stdio helpers for text stand apart.
 */
#include "platform/file.h"
#include "platform/file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

binary_file& binary_file::operator=(binary_file&& o) noexcept {
  // Assigning an object to itself must not close the descriptor it is about to keep.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = NONE;
  }
  return *this;
}

int binary_file::open_read(const std::string& path, bool no_follow) {
  close();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  fd_ = fd;
  return 0;
}

// The file is opened for reading too, whatever the mode. Any file already open is closed first,
// even if this open then fails. The umask still trims perm when a file is created.
int binary_file::open_write(const std::string& path, file_open_mode mode, bool no_follow, unsigned perm) {
  close();
  int flags = O_RDWR | O_CLOEXEC;
  switch (mode) {
    case FILE_OPEN_EXISTING: break;
    case FILE_CREATE_TRUNC: flags |= O_CREAT | O_TRUNC; break;
    // O_EXCL makes an existing name fail with EEXIST, so the caller knows the file is its own.
    case FILE_CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
  }
  // O_NOFOLLOW refuses a link in the last component with ELOOP, so a planted
  // link cannot redirect a download onto another file.
  if (no_follow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode_t(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  fd_ = fd;
  return 0;
}

int binary_file::close() {
  if (fd_ == NONE) return 0;
  int r = ::close(int(fd_));
  // Forgotten even when close fails: Linux has freed the number by then, and a second close could
  // hit a file opened meanwhile.
  fd_ = NONE;
  return r == 0 ? 0 : errno;
}

int64_t binary_file::seek(int64_t offset, int whence, int* err) {
  if (fd_ == NONE) {
    if (err) *err = EBADF;
    return -1;
  }
  off_t r = ::lseek(int(fd_), off_t(offset), whence);
  if (r < 0) {
    if (err) *err = errno;
    return -1;
  }
  if (err) *err = 0;
  return int64_t(r);
}

int64_t binary_file::tell() const {
  if (fd_ == NONE) return -1;
  return int64_t(::lseek(int(fd_), 0, SEEK_CUR));
}

// Keeps reading until len bytes or the end of the file, so a short count is not just a short read:
// asking for 100 with 60 left gives 60, and the next call gives 0. An error after some bytes
// returns those bytes; -1 means none were read.
int64_t binary_file::read(void* buf, size_t len) {
  if (fd_ == NONE) return -1;
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    size_t want = len - done;
    // The system call returns a signed count, so one request must not exceed SSIZE_MAX.
    if (want > size_t(SSIZE_MAX)) want = size_t(SSIZE_MAX);
    ssize_t n = ::read(int(fd_), p + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done ? int64_t(done) : -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return int64_t(done);
}

// All or an error: on failure, part of the data may already be in the file and the position has
// moved past it.
int binary_file::write(const void* buf, size_t len) {
  if (fd_ == NONE) return EBADF;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    size_t want = len - done;
    if (want > size_t(SSIZE_MAX)) want = size_t(SSIZE_MAX);
    ssize_t n = ::write(int(fd_), p + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no error would otherwise loop forever.
    if (n == 0) return EIO;
    done += size_t(n);
  }
  return 0;
}

// Growing the file fills the new part with zeros; the position stays where it was, even past a
// new, shorter end.
int binary_file::truncate(int64_t size) {
  if (fd_ == NONE) return EBADF;
  if (size < 0) return EINVAL;
  int r;
  do {
    r = ::ftruncate(int(fd_), off_t(size));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

int binary_file::truncate_here() {
  int64_t pos = tell();
  if (pos < 0) return errno ? errno : EBADF;
  return truncate(pos);
}

int64_t binary_file::size() const {
  if (fd_ == NONE) return -1;
  struct stat st;
  if (::fstat(int(fd_), &st) != 0) return -1;
  return int64_t(st.st_size);
}

uint32_t binary_file::mtime() const {
  if (fd_ == NONE) return 0;
  struct stat st;
  if (::fstat(int(fd_), &st) != 0) return 0;
  return uint32_t(st.st_mtime);
}

// The creation time, not the inode change time that POSIX calls ctime. 0 when the file system does
// not record it, which the returned mask tells.
uint32_t binary_file::ctime() const {
  if (fd_ == NONE) return 0;
#ifdef STATX_BTIME
  struct statx sx;
  if (::statx(int(fd_), "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return uint32_t(sx.stx_btime.tv_sec);
#endif
  return 0;
}

bool binary_file::set_mtime(uint32_t seconds) {
  if (fd_ == NONE) return false;
  struct timespec ts[2];
  ts[0].tv_sec = time_t(seconds);
  ts[0].tv_nsec = 0;
  // futimens takes access and modification time together, so the access time is set to the same
  // second.
  ts[1] = ts[0];
  return ::futimens(int(fd_), ts) == 0;
}

bool binary_file::set_ctime(uint32_t seconds) {
  (void)seconds;
  return true;
}

int binary_file::set_permissions(unsigned perm) {
  if (fd_ == NONE) return EBADF;
  return ::fchmod(int(fd_), mode_t(perm)) == 0 ? 0 : errno;
}

// write only hands data to the kernel; fsync waits until it has reached the device.
int binary_file::flush() {
  if (fd_ == NONE) return EBADF;
  return ::fsync(int(fd_)) == 0 ? 0 : errno;
}

// Asks the open descriptor rather than a path, so the answer stays about this file even if its
// name was renamed or replaced.
bool binary_file::identity(file_identity& out) const {
  if (fd_ == NONE) return false;
  struct stat st;
  if (::fstat(int(fd_), &st) != 0) return false;
  out.regular = S_ISREG(st.st_mode);
  out.key = file_identity_key(uint64_t(st.st_dev), uint64_t(st.st_ino));
  out.mtime = uint32_t(st.st_mtime);
  return true;
}

// lstat describes a link itself. A dangling link therefore exists here, while file_exists, which
// follows links, says it does not.
path_stat stat_path(const std::string& path) {
  path_stat r;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return r;
  r.exists = true;
  r.is_symlink = S_ISLNK(st.st_mode);
  r.is_dir = S_ISDIR(st.st_mode);
  r.size = int64_t(st.st_size);
  r.mtime = uint32_t(st.st_mtime);
  return r;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int make_directory(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }

int remove_directory(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

int remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// Replaces an existing target in one step, but only within one file system; across two it fails
// with EXDEV.
int rename_file(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int read_whole_file(const std::string& path, std::string& out) {
  out.clear();
  binary_file f;
  if (int e = f.open_read(path)) return e;
  char buf[16384];
  for (;;) {
    int64_t n = f.read(buf, sizeof buf);
    if (n < 0) {
      int e = errno ? errno : EIO;
      // A failed read leaves no partial content for the caller to mistake for the whole file.
      out.clear();
      return e;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return 0;
}

// The temporary sits beside the target so the rename stays in one file system. The process id
// keeps two processes from sharing it.
std::string atomic_temp_path(const std::string& path) { return path + ".tmp" + std::to_string(long(::getpid())); }

int write_file_atomically(const std::string& path, const void* data, size_t len, unsigned perm) {
  file_system real;
  return write_file_atomically(real, path, data, len, perm);
}

int write_file_atomically(file_system& fs, const std::string& path, const void* data, size_t len, unsigned perm) {
  std::string tmp = atomic_temp_path(path);
  binary_file f;
  // A stale temporary of ours (an earlier crash) is replaced; a link planted
  // at its name is refused rather than written through.
  int e = fs.open_write(f, tmp, FILE_CREATE_TRUNC, true, perm);
  if (e) return e;
  // O_CREAT applies perm only to a new file; make a reused one match too.
  e = f.set_permissions(perm);
  if (!e) e = fs.write(f, data, len);
  // The data must be on the device before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (!e) e = fs.sync(f);
  // Closed on every path. Its error counts only when nothing failed earlier, so the first cause is
  // the one reported.
  int ce = f.close();
  if (!e) e = ce;
  if (!e) e = fs.rename(tmp, path);
  if (e) {
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename itself lives in the directory; sync it too so a crash right
  // after cannot bring back the old file (best effort: some file systems
  // refuse fsync on a directory).
  size_t slash = path.rfind('/');
  // "/var/a.ini" gives "/var/", and a bare "a.ini" gives ".".
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

int text_reader::open(const std::string& path) {
  close();
  // "e" is glibc's close-on-exec flag, which keeps the file from programs started later.
  f_ = std::fopen(path.c_str(), "rbe");
  if (!f_) return errno ? errno : ENOENT;
  return 0;
}

void text_reader::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

// Stores at most size - 1 characters and keeps the line feed. A longer line continues in the next
// call, so a buffer without a line feed is a partial line or the unterminated last one.
bool text_reader::read_line(char* buf, int size) {
  if (!f_) return false;
  return std::fgets(buf, size, f_) != nullptr;
}

FILE* open_text_stream(const std::string& path, const char* mode, unsigned perm) {
  if (!mode || !*mode) {
    errno = EINVAL;
    return nullptr;
  }
  // fopen cannot take a permission; open the descriptor ourselves with the
  // same flags fopen would use, then wrap it.
  bool plus = std::strchr(mode, '+') != nullptr;
  int flags = O_CLOEXEC;
  switch (mode[0]) {
    case 'r': flags |= plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  // "x" acts only here, at the open; the mode given to fdopen leaves it out.
  if (std::strchr(mode, 'x')) flags |= O_EXCL;
  int fd = ::open(path.c_str(), flags, mode_t(perm));
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, mode[0] == 'r' ? (plus ? "r+" : "r") : mode[0] == 'w' ? (plus ? "w+" : "w") : (plus ? "a+" : "a"));
  if (!f) {
    // close may overwrite errno, and the caller should see why fdopen failed.
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}
