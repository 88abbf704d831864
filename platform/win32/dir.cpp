#include "platform/dir.h"

#include <errno.h>
#include <windows.h>

#include "platform/win32/file_time.h"
#include "platform/win32/win_error.h"

namespace {

// The enumeration state: FindFirstFile already returns the first entry,
// so it is held until next() hands it out.
struct find_state {
  HANDLE h = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA data;
  bool have = false;  // data holds an entry not handed out yet
};

}  // namespace

dir_enum::dir_enum(dir_enum&& o) noexcept : dir_(o.dir_), path_(std::move(o.path_)) { o.dir_ = nullptr; }

dir_enum& dir_enum::operator=(dir_enum&& o) noexcept {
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
  std::string pattern = path;
  if (pattern.empty() || (pattern.back() != '/' && pattern.back() != '\\')) pattern.push_back('\\');
  path_ = pattern;
  pattern.push_back('*');
  auto* s = new find_state;
  s->h = FindFirstFileA(pattern.c_str(), &s->data);
  if (s->h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    delete s;
    // An empty directory has no entries at all (not even "."), which is
    // not an error.
    if (code == ERROR_FILE_NOT_FOUND && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES &&
        (GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY)) {
      dir_ = new find_state;
      return 0;
    }
    if (code == ERROR_DIRECTORY) return ENOTDIR;
    int e = errno_of_win32(code);
    return e ? e : ENOENT;
  }
  s->have = true;
  dir_ = s;
  return 0;
}

void dir_enum::close() {
  auto* s = static_cast<find_state*>(dir_);
  if (s) {
    if (s->h != INVALID_HANDLE_VALUE) FindClose(s->h);
    delete s;
  }
  dir_ = nullptr;
}

bool dir_enum::next(dir_entry& e) {
  auto* s = static_cast<find_state*>(dir_);
  if (!s || s->h == INVALID_HANDLE_VALUE) return false;
  for (;;) {
    if (!s->have && !FindNextFileA(s->h, &s->data)) return false;
    s->have = false;
    const char* n = s->data.cFileName;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    DWORD a = s->data.dwFileAttributes;
    e.name = n;
    // A reparse point (symbolic link, junction) counts as a link, never as
    // a directory, so a scan cannot be led in a circle.
    e.is_symlink = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    e.is_dir = !e.is_symlink && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Windows marks hidden and system files by attribute; a leading '.'
    // still hides, as it does for files copied from elsewhere.
    e.hidden = (a & FILE_ATTRIBUTE_HIDDEN) != 0 || n[0] == '.';
    e.system = (a & (FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE)) != 0;
    e.size = e.is_dir ? 0 : int64_t((uint64_t(s->data.nFileSizeHigh) << 32) | s->data.nFileSizeLow);
    e.mtime = seconds_of_filetime(s->data.ftLastWriteTime);
    return true;
  }
}
