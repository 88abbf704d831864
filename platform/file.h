// Binary files and free file-system helpers. Failures return the errno
// value (0 = success) or false; nothing here logs. Paths are plain byte
// strings with '/' separators. Linux has no share modes: any number of
// handles may read and write a file at once, which covers every sharing
// mode the node asks for.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// How binary_file::open_write treats the path.
enum file_open_mode {
  FILE_OPEN_EXISTING,  // read/write an existing file, no truncation; fails (ENOENT) if absent
  FILE_CREATE_TRUNC,   // read/write, created when absent, emptied when present
  FILE_CREATE_NEW,     // read/write, created; fails (EEXIST) if anything is at the path
};

// Which file an open handle or a directory entry is.
struct file_identity {
  bool regular = false;  // a regular file
  uint64_t key = 0;      // device and inode folded into one value; never 0 for a real file
  uint32_t mtime = 0;    // last-write time, seconds since 1970
};

// An owning binary file; move-only, closes on destruction. The system's
// handle stays inside the platform layer.
// (Not called file_handle: glibc's <fcntl.h> already has a struct of that name.)
class binary_file {
 public:
  binary_file() = default;
  ~binary_file() { close(); }
  binary_file(binary_file&& o) noexcept : fd_(o.fd_) { o.fd_ = NONE; }
  binary_file& operator=(binary_file&& o) noexcept;
  binary_file(const binary_file&) = delete;
  binary_file& operator=(const binary_file&) = delete;

  // Opens for reading only (closing any file held before). With no_follow
  // a symbolic link at the path is refused (ELOOP). Returns 0 or errno.
  [[nodiscard]] int open_read(const std::string& path, bool no_follow = false);
  // Opens for reading and writing as mode says; created files get perm
  // (before umask). With no_follow a symbolic link at the path is refused
  // (ELOOP) instead of followed. Returns 0 or errno.
  [[nodiscard]] int open_write(const std::string& path, file_open_mode mode, bool no_follow = false,
                               unsigned perm = 0644);
  bool is_open() const { return fd_ != NONE; }
  // Closes; returns 0 or errno of close (0 when nothing was open).
  int close();

  // Moves the position; whence is SEEK_SET, SEEK_CUR or SEEK_END. Returns
  // the new position, or -1 (errno in *err when given).
  int64_t seek(int64_t offset, int whence = SEEK_SET, int* err = nullptr);
  // Current position, -1 on failure.
  int64_t tell() const;
  // Reads up to len bytes at the position (retrying EINTR; stops short only
  // at end of file). Returns the byte count, 0 at end, -1 on error.
  int64_t read(void* buf, size_t len);
  // Writes all len bytes at the position. Returns 0 or errno.
  [[nodiscard]] int write(const void* buf, size_t len);
  // Cuts (or extends with a hole) the file to size; position unchanged. 0 or errno.
  [[nodiscard]] int truncate(int64_t size);
  // Cuts the file at the current position. 0 or errno.
  [[nodiscard]] int truncate_here();
  // Size in bytes, -1 on failure.
  int64_t size() const;
  // Last-write time, seconds since 1970 UTC (0 on failure).
  uint32_t mtime() const;
  // Creation (birth) time, seconds since 1970, where the file system records
  // it; 0 when it does not.
  uint32_t ctime() const;
  // Sets the last-write time (seconds since 1970 UTC); the access time is
  // set to the same value. True on success.
  bool set_mtime(uint32_t seconds);
  // Sets the creation time where the system can (Windows); Linux cannot set
  // a birth time, and there this is a no-op that reports success.
  bool set_ctime(uint32_t seconds);
  // Gives the file the permission bits perm (Linux). Windows files take the
  // access list of their folder: a no-op that reports success. 0 or errno.
  [[nodiscard]] int set_permissions(unsigned perm);
  // Pushes written data to the device (fsync). 0 or errno.
  int flush();
  // What the open file is: false when it cannot be read.
  [[nodiscard]] bool identity(file_identity& out) const;

 private:
  // An int descriptor on Linux, a HANDLE on Windows.
  using native = intptr_t;
  static constexpr native NONE = -1;
  native fd_ = NONE;
};

struct path_stat {
  bool exists = false;
  bool is_dir = false;      // a directory (never true for a symbolic link itself)
  bool is_symlink = false;  // the path itself is a symbolic link (lstat)
  int64_t size = 0;         // bytes; of the link itself for a symlink
  uint32_t mtime = 0;       // last-write time, seconds since 1970
};
// The key of file_identity for a device and inode number.
uint64_t file_identity_key(uint64_t dev, uint64_t ino);

// lstat of path; a missing path gives exists = false. Never follows a link.
path_stat stat_path(const std::string& path);

// True when something exists at path (following links, like an attribute query).
bool file_exists(const std::string& path);
// True when path is a directory (following links).
bool is_directory(const std::string& path);
// Creates one directory (mode 0755 before umask). 0 or errno (EEXIST when present).
[[nodiscard]] int make_directory(const std::string& path);
// Removes an empty directory. 0 or errno.
int remove_directory(const std::string& path);
// Removes a file (or a symbolic link, never its target). 0 or errno.
int remove_file(const std::string& path);
// Renames, replacing any file at to. 0 or errno.
[[nodiscard]] int rename_file(const std::string& from, const std::string& to);

// Reads the whole file into out (binary-exact). 0 or errno; out cleared on error.
[[nodiscard]] int read_whole_file(const std::string& path, std::string& out);
// The temporary name write_file_atomically uses for path: path + ".tmp<pid>".
std::string atomic_temp_path(const std::string& path);
// Replaces path with data as one step: writes atomic_temp_path(path) beside it
// with perm, fsyncs, renames it over path and syncs the directory. On any
// failure the old file is left as it was and the temporary is removed (a
// link planted at the temporary name is refused, not followed). 0 or errno.
[[nodiscard]] int write_file_atomically(const std::string& path, const void* data, size_t len,
                                        unsigned perm = 0644);

// Line reading of text files with fgets semantics, over a FILE* it owns.
class text_reader {
 public:
  text_reader() = default;
  ~text_reader() { close(); }
  text_reader(const text_reader&) = delete;
  text_reader& operator=(const text_reader&) = delete;
  // Opens path for reading. 0 or errno.
  [[nodiscard]] int open(const std::string& path);
  bool is_open() const { return f_ != nullptr; }
  void close();
  // Exactly fgets(buf, size, f): reads at most size-1 bytes, stopping after
  // a line feed (which is kept); a longer line is continued by the next call.
  // False at end of file with nothing read, or on error; buf is then left
  // as fgets leaves it.
  bool read_line(char* buf, int size);
 private:
  FILE* f_ = nullptr;
};

// Text output (log, key files) stays on standard FILE* streams; this opens
// one with an explicit permission for new files. fopen-style mode "w", "a",
// "r+" etc.; new files get perm before umask. nullptr on failure (errno set).
FILE* open_text_stream(const std::string& path, const char* mode, unsigned perm = 0644);
