/*
 * Implements file access over Win32 handles and reports failures as errno values. A binary_file
 * keeps one handle as an integer in fd_, with NONE for a closed file: the open calls fill it,
 * close() empties it, and the other methods test it before use. Reading, writing and truncating
 * share the handle's single position. Path queries such as stat_path need no open file. Atomic
 * writing fills a temporary file, syncs and closes it, and then renames it over the target.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstring>

#include "platform/file_system.h"
#include "platform/win32/file_time.h"
#include "platform/win32/win_error.h"

namespace {

HANDLE handle_of(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Every share mode, so a file can be read, written, renamed and deleted
// while another handle has it open, as the node expects from Linux.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A path whose attributes cannot be read counts as no reparse point, so the open that follows
// reports the actual error.
bool is_reparse_point(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

// Closes the file held so far, then takes the other's handle and leaves NONE there, so the handle
// has one owner. Self-assignment is skipped because close() would throw away the very handle to be
// kept.
binary_file& binary_file::operator=(binary_file&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = NONE;
  }
  return *this;
}

int binary_file::open_read(const std::string& path, bool no_follow) {
  close();
  if (no_follow && is_reparse_point(path)) return ELOOP;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_win32_errno();
  // A link could appear between the path test and the open, so the opened handle is asked again.
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, not its target, which is what lets this
  // test see it.
  if (no_follow) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      return ELOOP;
    }
  }
  fd_ = reinterpret_cast<intptr_t>(h);
  return 0;
}

int binary_file::open_write(const std::string& path, file_open_mode mode, bool no_follow, unsigned perm) {
  (void)perm;  // a new file takes the access list of its folder
  close();
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case FILE_OPEN_EXISTING: disposition = OPEN_EXISTING; break;
    case FILE_CREATE_TRUNC: disposition = OPEN_ALWAYS; break;  // emptied below, keeping a link check first
    case FILE_CREATE_NEW: disposition = CREATE_NEW; break;
  }
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // A symbolic link or junction at the path is refused, so a planted link
  // cannot redirect a download onto another file.
  if (no_follow) {
    if (is_reparse_point(path)) return ELOOP;
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  }
  // Read access is requested too, so a file opened for writing can also be read back through the
  // same object.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, disposition, flags,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved at once, because is_directory makes a system call that can overwrite the thread's last
    // error.
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS && mode == FILE_CREATE_NEW) return EEXIST;
    // A directory cannot be opened as a file: the error Linux gives for it.
    if (code == ERROR_ACCESS_DENIED && is_directory(path)) return EISDIR;
    // A code that maps to 0 would look like success to the caller, so it becomes EIO.
    return errno_of_win32(code) ? errno_of_win32(code) : EIO;
  }
  // This second test must come before the truncation below: OPEN_ALWAYS has kept any old content,
  // so a refusal here loses no data.
  if (no_follow) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      return ELOOP;
    }
  }
  fd_ = reinterpret_cast<intptr_t>(h);
  // truncate() works through fd_, which is why fd_ is set first. If it fails the handle is closed
  // again, so an error return leaves the object closed.
  if (mode == FILE_CREATE_TRUNC) {
    if (int e = truncate(0)) {
      close();
      return e;
    }
  }
  return 0;
}

// Closing a closed file returns 0. fd_ becomes NONE even when CloseHandle fails, so the same
// handle is not closed twice.
int binary_file::close() {
  if (fd_ == NONE) return 0;
  BOOL ok = CloseHandle(handle_of(fd_));
  fd_ = NONE;
  return ok ? 0 : last_win32_errno();
}

// Returns the new position counted from the start of the file, or -1 with the reason in err, which
// may be null. A whence other than SEEK_CUR or SEEK_END counts as SEEK_SET. Moving past the end is
// allowed and does not grow the file by itself.
int64_t binary_file::seek(int64_t offset, int whence, int* err) {
  if (fd_ == NONE) {
    if (err) *err = EBADF;
    return -1;
  }
  DWORD method = whence == SEEK_CUR ? FILE_CURRENT : whence == SEEK_END ? FILE_END : FILE_BEGIN;
  LARGE_INTEGER dist, pos;
  dist.QuadPart = offset;
  if (!SetFilePointerEx(handle_of(fd_), dist, &pos, method)) {
    if (err) *err = last_win32_errno();
    return -1;
  }
  if (err) *err = 0;
  return int64_t(pos.QuadPart);
}

int64_t binary_file::tell() const {
  if (fd_ == NONE) return -1;
  LARGE_INTEGER zero, pos;
  zero.QuadPart = 0;
  // A move of zero bytes from the current position changes nothing and yields that position.
  if (!SetFilePointerEx(handle_of(fd_), zero, &pos, FILE_CURRENT)) return -1;
  return int64_t(pos.QuadPart);
}

// Loops until len bytes have arrived or the file ends. If a later call fails, the bytes already
// read are returned and the error is not reported, so a short count does not prove the end of the
// file.
int64_t binary_file::read(void* buf, size_t len) {
  if (fd_ == NONE) return -1;
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    // ReadFile takes a 32-bit count, so one call asks for at most 0x40000000 bytes (1 GiB): a
    // request for 2.5 GiB goes out as 1, 1 and 0.5.
    DWORD want = len - done > 0x40000000u ? 0x40000000u : DWORD(len - done);
    DWORD got = 0;
    if (!ReadFile(handle_of(fd_), p + done, want, &got, nullptr)) return done ? int64_t(done) : -1;
    if (got == 0) break;
    done += got;
  }
  return int64_t(done);
}

// Returns 0 only when the whole buffer was taken. After an error, part of it may already be in the
// file, with the position moved past that part.
int binary_file::write(const void* buf, size_t len) {
  if (fd_ == NONE) return EBADF;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    DWORD want = len - done > 0x40000000u ? 0x40000000u : DWORD(len - done);
    DWORD put = 0;
    if (!WriteFile(handle_of(fd_), p + done, want, &put, nullptr)) {
      // A handle opened for reading only: the same error Linux gives.
      if (GetLastError() == ERROR_ACCESS_DENIED) return EBADF;
      return last_win32_errno();
    }
    // Success with no bytes taken would otherwise repeat this loop without end.
    if (put == 0) return EIO;
    done += put;
  }
  return 0;
}

// A size beyond the end extends the file. The old position is put back even if it now lies past
// the end: at position 500, truncate(100) leaves 100 bytes and the position at 500.
int binary_file::truncate(int64_t size) {
  if (fd_ == NONE) return EBADF;
  if (size < 0) return EINVAL;
  // SetEndOfFile cuts at the position: move there and back.
  int err = 0;
  int64_t pos = seek(0, SEEK_CUR, &err);
  if (pos < 0) return err;
  if (seek(size, SEEK_SET, &err) < 0) return err;
  int e = SetEndOfFile(handle_of(fd_)) ? 0 : last_win32_errno();
  // An error from the cut takes precedence; failing to move back is reported only when the cut
  // worked.
  if (seek(pos, SEEK_SET, &err) < 0 && !e) e = err;
  return e;
}

int binary_file::truncate_here() {
  int64_t pos = tell();
  // tell() gives no reason for a failure, so each one is reported as EBADF.
  if (pos < 0) return EBADF;
  return truncate(pos);
}

int64_t binary_file::size() const {
  if (fd_ == NONE) return -1;
  LARGE_INTEGER s;
  if (!GetFileSizeEx(handle_of(fd_), &s)) return -1;
  return int64_t(s.QuadPart);
}

// A result of 0 can mean a closed file, a failed query or a time before 1970.
uint32_t binary_file::mtime() const {
  if (fd_ == NONE) return 0;
  FILETIME w;
  if (!GetFileTime(handle_of(fd_), nullptr, nullptr, &w)) return 0;
  return seconds_of_filetime(w);
}

// This is the creation time, whereas ctime on Linux is the last status change.
uint32_t binary_file::ctime() const {
  if (fd_ == NONE) return 0;
  FILETIME c;
  if (!GetFileTime(handle_of(fd_), &c, nullptr, nullptr)) return 0;
  return seconds_of_filetime(c);
}

// Sets the last-access time to the same moment. It fails on a file from open_read, as GENERIC_READ
// does not include the right to change attributes.
bool binary_file::set_mtime(uint32_t seconds) {
  if (fd_ == NONE) return false;
  FILETIME ft = filetime_of_seconds(seconds);
  return SetFileTime(handle_of(fd_), nullptr, &ft, &ft) != 0;
}

bool binary_file::set_ctime(uint32_t seconds) {
  if (fd_ == NONE) return false;
  FILETIME ft = filetime_of_seconds(seconds);
  return SetFileTime(handle_of(fd_), &ft, nullptr, nullptr) != 0;
}

int binary_file::set_permissions(unsigned perm) {
  (void)perm;
  return fd_ == NONE ? EBADF : 0;
}

// On false, out is left unchanged. The key is built by file_identity_key, as in dir_enum::next, so
// a listed entry can be matched with the open file.
bool binary_file::identity(file_identity& out) const {
  if (fd_ == NONE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(fd_), &info)) return false;
  out.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                                          FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  // The volume serial and the file index are what device and inode are on Linux.
  out.key = file_identity_key(info.dwVolumeSerialNumber,
                              (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  out.mtime = seconds_of_filetime(info.ftLastWriteTime);
  return true;
}

// FlushFileBuffers requires write access, so this returns an error for a file from open_read.
int binary_file::flush() {
  if (fd_ == NONE) return EBADF;
  return FlushFileBuffers(handle_of(fd_)) ? 0 : last_win32_errno();
}

path_stat stat_path(const std::string& path) {
  path_stat r;
  WIN32_FILE_ATTRIBUTE_DATA d;
  // Any failed query returns r as constructed, so a path that may not be examined looks the same
  // as a missing one.
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &d)) return r;
  r.exists = true;
  // A reparse point (symbolic link, junction) is what Linux calls a link:
  // never a directory to descend into.
  r.is_symlink = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  r.is_dir = !r.is_symlink && (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
  r.size = r.is_dir ? 0 : int64_t((uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
  r.mtime = seconds_of_filetime(d.ftLastWriteTime);
  return r;
}

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Unlike stat_path, this also accepts a junction or directory link, whose own attributes include
// the directory bit.
bool is_directory(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

int make_directory(const std::string& path) {
  return CreateDirectoryA(path.c_str(), nullptr) ? 0 : last_win32_errno();
}

int remove_directory(const std::string& path) {
  return RemoveDirectoryA(path.c_str()) ? 0 : last_win32_errno();
}

int remove_file(const std::string& path) { return DeleteFileA(path.c_str()) ? 0 : last_win32_errno(); }

// An existing file at the target is replaced. Copying is not allowed as a fallback, so moving a
// file to another volume fails.
int rename_file(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : last_win32_errno();
}

// An error leaves out empty, never partly filled. An empty file also gives an empty out, so only
// the return value tells the two apart.
int read_whole_file(const std::string& path, std::string& out) {
  out.clear();
  binary_file f;
  if (int e = f.open_read(path)) return e;
  char buf[16384];
  for (;;) {
    int64_t n = f.read(buf, sizeof buf);
    if (n < 0) {
      out.clear();
      return EIO;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return 0;
}

// The temporary file sits beside the target, which keeps the later rename on one volume. The
// process id separates processes, not threads, so writes to one path within a process must not
// overlap. In process 4120, "a.dat" gives "a.dat.tmp4120".
std::string atomic_temp_path(const std::string& path) {
  return path + ".tmp" + std::to_string(static_cast<unsigned long>(GetCurrentProcessId()));
}

int write_file_atomically(const std::string& path, const void* data, size_t len, unsigned perm) {
  file_system real;
  return write_file_atomically(real, path, data, len, perm);
}

// The order protects the target: the data is written, synced and closed before the rename, so a
// failure in those steps leaves the old content in place.
int write_file_atomically(file_system& fs, const std::string& path, const void* data, size_t len, unsigned perm) {
  std::string tmp = atomic_temp_path(path);
  binary_file f;
  int e = fs.open_write(f, tmp, FILE_CREATE_TRUNC, true, perm);
  if (e) return e;
  e = fs.write(f, data, len);
  if (!e) e = fs.sync(f);
  // The file is closed whether or not the write worked, because the rename or deletion comes next;
  // the first error is the one returned.
  int ce = f.close();
  if (!e) e = ce;
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
  if (!e) e = fs.rename(tmp, path);
  if (e) {
    (void)DeleteFileA(tmp.c_str());
    return e;
  }
  return 0;
}

int text_reader::open(const std::string& path) {
  close();
  // Binary: lines keep their bytes (a carriage return included), as on Linux.
  f_ = std::fopen(path.c_str(), "rb");
  // A failed open must not return 0, so ENOENT stands in when errno was not set.
  if (!f_) return errno ? errno : ENOENT;
  return 0;
}

void text_reader::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

// Follows fgets: the line feed stays in buf, and a line longer than size - 1 bytes arrives in
// pieces over several calls.
bool text_reader::read_line(char* buf, int size) {
  if (!f_) return false;
  return std::fgets(buf, size, f_) != nullptr;
}

// The handle is wrapped twice: _open_osfhandle puts a descriptor around it and _fdopen puts a FILE
// around that. Each layer owns the one below, so fclose on the result closes them all.
FILE* open_text_stream(const std::string& path, const char* mode, unsigned perm) {
  (void)perm;  // a new file takes the access list of its folder
  if (!mode || !*mode) {
    errno = EINVAL;
    return nullptr;
  }
  bool plus = std::strchr(mode, '+') != nullptr;
  DWORD access = 0, disposition = 0;
  int crt = _O_BINARY;
  switch (mode[0]) {
    case 'r':
      access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      crt |= plus ? _O_RDWR : _O_RDONLY;
      break;
    case 'w':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = CREATE_ALWAYS;
      crt |= plus ? _O_RDWR : _O_WRONLY;
      break;
    case 'a':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = OPEN_ALWAYS;
      // _O_APPEND makes the runtime move to the end of the file before each write.
      crt |= (plus ? _O_RDWR : _O_WRONLY) | _O_APPEND;
      break;
    default: errno = EINVAL; return nullptr;
  }
  // An 'x' overrides the choice above, so "wx" and "ax" alike fail when the file already exists.
  if (std::strchr(mode, 'x')) disposition = CREATE_NEW;
  // Opened with every share mode, so a log can be renamed away (rotated)
  // while the server still writes it, as on Linux.
  HANDLE h = CreateFileA(path.c_str(), access, SHARE_ALL, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = last_win32_errno();
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    // No descriptor has taken over the handle yet, so it must be closed directly; later, _close
    // does it.
    CloseHandle(h);
    return nullptr;
  }
  // Binary mode: a file holds the same bytes as one written on Linux (line
  // feeds, not carriage return and line feed).
  const char* m = mode[0] == 'r' ? (plus ? "r+b" : "rb") : mode[0] == 'w' ? (plus ? "w+b" : "wb") : (plus ? "a+b" : "ab");
  FILE* f = _fdopen(fd, m);
  if (!f) {
    // _close can change errno, so the reason for the failure is kept across it.
    int e = errno;
    _close(fd);
    errno = e;
  }
  return f;
}
