#include "files/sharedb.h"

#include <cstring>

#include "files/sharedb_text.h"

namespace {

bool is_list_separator(char c) { return c == ';' || c == ' '; }

}  // namespace

const char* share_dir_below_root(const share_dir& d) {
  size_t len = std::strlen(d.path);
  // A file directly in a root has nothing below it; never step past the text.
  if (d.root_len < 0 || size_t(d.root_len) >= len) return d.path + len;
  return d.path + d.root_len + 1;
}

C_ShareDB::C_ShareDB() { std::memset(extlist_, 0, sizeof extlist_); }

C_ShareDB::~C_ShareDB() { destroy(); }

void C_ShareDB::set_extlist(const char* text) {
  // Room for the entry's terminator and the final empty entry must remain.
  constexpr size_t LIMIT = SHAREDB_EXTLIST_SIZE - 2;
  size_t out = 0;
  const char* p = text ? text : "";
  for (;;) {
    while (is_list_separator(*p)) p++;
    if (*p == 0) break;
    const char* start = p;
    while (*p && !is_list_separator(*p)) p++;
    size_t len = size_t(p - start);
    if (out + len + 1 > LIMIT) break;  // the entry that does not fit is dropped, and the list ends
    std::memcpy(extlist_ + out, start, len);
    extlist_[out + len] = 0;
    out += len + 1;
  }
  extlist_[out] = 0;
}

bool C_ShareDB::extension_accepted(const char* ext) const {
  for (const char* e = extlist_; *e; e += std::strlen(e) + 1) {
    if (e[0] == '*' && e[1] == 0) return true;
    if (ext[0] == 0 && e[0] == '.' && e[1] == 0) return true;
    if (sharedb_equal_nocase(e, ext)) return true;
  }
  return false;
}

void C_ShareDB::start_scan(const char* roots) {
  stop_scan();
  clear();
  match_pos_ = 0;
  match_state_ = 0;
  name_hint_ = 0;

  std::string list(roots ? roots : "");
  if (list.size() >= SHAREDB_ROOTS_MAX) {
    // A list cut at the limit ends in a partial root: drop it whole.
    list.resize(SHAREDB_ROOTS_MAX);
    size_t semi = list.rfind(';');
    list.resize(semi == std::string::npos ? 0 : semi);
  }
  size_t start = 0;
  for (;;) {
    size_t end = list.find(';', start);
    std::string part = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty() && part.back() == '/') part.pop_back();
    // Empty roots are nothing to walk; a root longer than a directory path
    // may be would have to be cut, and a cut path names another directory.
    if (!part.empty() && part.size() <= SHAREDB_PATH_MAX) {
      scan_frame f;
      f.root_len = int32_t(part.size());
      f.path = std::move(part);
      scan_stack_.push_back(std::move(f));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  scan_running_ = true;
}

void C_ShareDB::stop_scan() {
  scan_stack_.clear();  // closes any open enumeration
  scan_stack_.shrink_to_fit();
  scan_running_ = false;
}

void C_ShareDB::clear() {
  files_.clear();
  dirs_.clear();
  heap_.reset();
  total_mb_ = 0;
  total_rem_ = 0;
  newest_mtime_ = 0;
}

void C_ShareDB::destroy() {
  stop_scan();
  clear();
}

bool C_ShareDB::find_file(int32_t id, std::string* path, std::string* meta, uint32_t* size_low,
                          uint32_t* size_high, const share_file** entry) const {
  if (id < 0) return false;
  for (int32_t i = 0; i < files_.count(); i++) {
    const share_file& f = files_[i];
    if (f.id != id) continue;
    if (path) {
      path->assign(dirs_[f.dir].path);
      path->push_back('/');
      path->append(f.name);
    }
    if (meta) {
      meta->assign(f.meta ? f.meta : "");
      if (meta->size() > SHAREDB_META_MAX) meta->resize(SHAREDB_META_MAX);
    }
    if (size_low) *size_low = f.size_low;
    if (size_high) *size_high = f.size_high;
    if (entry) *entry = &f;
    return true;
  }
  return false;
}

void C_ShareDB::add_size(uint64_t size) {
  // Whole MiB carry into total_mb; total_rem keeps the rest below 1 MiB.
  uint64_t sum = uint64_t(total_rem_) + size;
  total_mb_ += uint32_t(sum >> 20);
  total_rem_ = uint32_t(sum & 0xFFFFF);
}

size_t C_ShareDB::memory_used() const {
  size_t index_bytes = size_t((files_.capacity() / SHAREDB_FILE_STEP) + (dirs_.capacity() / SHAREDB_DIR_STEP)) *
                       sizeof(void*);
  return heap_.bytes_reserved() + index_bytes;
}
