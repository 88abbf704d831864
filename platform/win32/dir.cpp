#include "platform/dir.h"

#include <errno.h>
#include <windows.h>

#include <memory>

#include "platform/file.h"
#include "platform/win32/file_time.h"
#include "platform/win32/win_error.h"

namespace {

// The directory read in blocks of entries that carry each file's id, so
// every entry has the identity that an open file of it will report.
struct listing {
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD volume = 0;
  bool started = false;  // the first block was asked for
  bool ended = false;
  size_t at = 0;         // offset of the next entry in buf, SIZE_MAX: block used up
  static constexpr size_t BLOCK = 64 * 1024;
  std::unique_ptr<unsigned char[]> buf = std::make_unique<unsigned char[]>(BLOCK);
};

bool next_block(listing& l) {
  const auto cls = l.started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
  l.started = true;
  if (!GetFileInformationByHandleEx(l.h, cls, l.buf.get(), DWORD(listing::BLOCK))) {
    l.ended = true;
    return false;
  }
  l.at = 0;
  return true;
}

// The entry's name in the ANSI code page, the one the file calls use.
bool ansi_name(const FILE_ID_BOTH_DIR_INFO& info, std::string& out) {
  const int wide = int(info.FileNameLength / sizeof(WCHAR));
  char buf[MAX_PATH * 4];
  int n = WideCharToMultiByte(CP_ACP, 0, info.FileName, wide, buf, int(sizeof buf), nullptr, nullptr);
  if (n <= 0) return false;
  out.assign(buf, size_t(n));
  return true;
}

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
  DWORD attrs = GetFileAttributesA(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_win32_errno();
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
  auto l = std::make_unique<listing>();
  l->h = CreateFileA(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (l->h == INVALID_HANDLE_VALUE) return last_win32_errno();
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(l->h, &info)) l->volume = info.dwVolumeSerialNumber;
  l->at = SIZE_MAX;
  path_ = path;
  if (path_.empty() || (path_.back() != '/' && path_.back() != '\\')) path_.push_back('\\');
  dir_ = l.release();
  return 0;
}

void dir_enum::close() {
  auto* l = static_cast<listing*>(dir_);
  if (l) {
    if (l->h != INVALID_HANDLE_VALUE) CloseHandle(l->h);
    delete l;
  }
  dir_ = nullptr;
}

bool dir_enum::next(dir_entry& e) {
  auto* l = static_cast<listing*>(dir_);
  if (!l) return false;
  for (;;) {
    if (l->ended) return false;
    if (l->at == SIZE_MAX && !next_block(*l)) return false;
    const auto& info = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(l->buf.get() + l->at);
    l->at = info.NextEntryOffset ? l->at + info.NextEntryOffset : SIZE_MAX;
    std::string name;
    if (!ansi_name(info, name)) continue;
    if (name == "." || name == "..") continue;
    const DWORD a = info.FileAttributes;
    e.name = std::move(name);
    // A reparse point (symbolic link, junction) counts as a link, never as
    // a directory, so a scan cannot be led in a circle.
    e.is_symlink = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    e.is_dir = !e.is_symlink && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Windows marks hidden and system files by attribute; a leading '.'
    // still hides, as it does for files copied from elsewhere.
    e.hidden = (a & FILE_ATTRIBUTE_HIDDEN) != 0 || e.name[0] == '.';
    e.system = (a & (FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE)) != 0;
    e.size = e.is_dir ? 0 : int64_t(info.EndOfFile.QuadPart);
    FILETIME w;
    w.dwLowDateTime = DWORD(uint64_t(info.LastWriteTime.QuadPart) & 0xFFFFFFFFu);
    w.dwHighDateTime = DWORD(uint64_t(info.LastWriteTime.QuadPart) >> 32);
    e.mtime = seconds_of_filetime(w);
    // The volume and the file id are what device and inode are on Linux.
    e.file_key = file_identity_key(l->volume, uint64_t(info.FileId.QuadPart));
    return true;
  }
}
