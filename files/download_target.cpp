/*
 * Maps a pushed file's name to a path under the download directory, and makes or removes the
 * directories it needs. The name check accepts both separators, while the splitting and the
 * directory walks look for '/' alone, so a name has to pass through download_local_name before
 * them. What download_make_dirs reports in top_created is the upper bound that
 * download_remove_made_dirs takes.
 */
#include "files/download_target.h"

#include <cstring>

#include "platform/file.h"
#include "platform/os_error.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

std::string with_sep(const std::string& dir) {
  return !dir.empty() && dir.back() == '/' ? dir : dir + '/';
}

}  // namespace

// Steps are compared whole, so "a..b" passes and "a/../b" does not. After a trailing separator
// start equals the length, the last step is empty and the name is refused.
bool download_name_safe(const std::string& name) {
  if (name.empty() || is_sep(name[0]) || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < name.size() && !is_sep(name[end])) end++;
    const std::string step = name.substr(start, end - start);
    if (step == "." || step == "..") return false;
    if (end == name.size()) return !step.empty();
    start = end + 1;
  }
}

std::string download_local_name(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    // strchr also finds the terminating zero of its list, hence the extra test that leaves zero
    // bytes alone.
    if (c == '\\') c = '/';
    else if (std::strchr("*:<>?|", c) && c != 0) c = '_';
  }
  return out;
}

download_name_parts download_split_name(const std::string& name) {
  download_name_parts p;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) p.dir = name.substr(0, slash);
  const size_t dot = name.rfind('.');
  // A dot in a directory name starts no extension: "a.b/c" stays whole as base.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    p.base = name.substr(0, dot);
    p.ext = name.substr(dot);
  } else {
    p.base = name;
  }
  return p;
}

std::string download_join(const std::string& dir, const std::string& rel) { return with_sep(dir) + rel; }

std::string download_candidate(const std::string& dir, const download_name_parts& parts, int n) {
  std::string name = parts.base;
  if (n >= 2) name += "." + std::to_string(n);
  return download_join(dir, name + parts.ext);
}

bool download_path_inside(const std::string& dir, const std::string& path) {
  const std::string prefix = with_sep(dir);
  // The separator in prefix keeps "/dl2/x" out of "/dl". An empty dir would make prefix "/" and
  // match every absolute path.
  if (dir.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return download_name_safe(path.substr(prefix.size()));
}

bool download_path_has_link(const std::string& dir, const std::string& path) {
  const std::string prefix = with_sep(dir);
  for (size_t pos = path.find('/', prefix.size()); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const path_stat st = stat_path(path.substr(0, pos));
    if (!st.exists) return false;  // nothing below a missing step can be a link yet
    if (st.is_symlink || !st.is_dir) return true;
  }
  return false;
}

int download_make_dirs(const std::string& dir, const std::string& rel, std::string& top_created) {
  top_created.clear();
  const std::string full = download_join(dir, rel);
  const size_t first = with_sep(dir).size();
  for (size_t pos = first;; pos++) {
    pos = full.find('/', pos);
    const std::string step = full.substr(0, pos);
    if (step.size() > first) {
      const path_stat st = stat_path(step);
      if (st.is_symlink) return OS_ERR_IS_LINK;
      if (st.exists && !st.is_dir) return OS_ERR_NOT_DIR;
      if (!st.exists) {
        const int rc = make_directory(step);
        if (rc != 0 && rc != OS_ERR_EXISTS) return rc;
        // Only the topmost new directory is noted, since later ones lie below it. It stays set
        // when a deeper step fails, so the caller can still clean up.
        if (rc == 0 && top_created.empty()) top_created = step;
      }
    }
    if (pos == std::string::npos) return 0;
  }
}

void download_remove_made_dirs(const std::string& path, const std::string& top) {
  if (top.empty()) return;
  std::string d = path;
  for (;;) {
    const size_t slash = d.rfind('/');
    if (slash == std::string::npos) return;
    d.resize(slash);
    if (d.size() < top.size() || d.compare(0, top.size(), top) != 0) return;
    // Comparing the text alone would take "/dl/ab" as lying below "/dl/a".
    if (d.size() > top.size() && d[top.size()] != '/') return;
    if (remove_directory(d) != 0) return;
  }
}
