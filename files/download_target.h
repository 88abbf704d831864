// Where a pushed file goes: the name a peer offered, mapped into the
// download directory. A peer's name is never trusted: both '/' and '\'
// separate its directories, "." and ".." steps are refused, and every
// directory between the download directory and the file must be a real
// directory (not a symbolic link), so nothing is ever written outside it.
#pragma once
#include <string>

// Whether a peer's name can be placed under the download directory: not
// empty, no zero byte, not starting with a separator, no "." or ".."
// step, and a non-empty last step (a file name).
[[nodiscard]] bool download_name_safe(const std::string& name);

// A peer's name in local form: '\' becomes '/', and each of * : < > ? |
// becomes '_' (names stay portable to systems that forbid them).
std::string download_local_name(const std::string& name);

// The name split for numbering: ext is the text from the last '.' when no
// separator follows it, base the rest (directories included).
struct download_name_parts {
  std::string dir;   // directory part without its last separator; empty when none
  std::string base;
  std::string ext;
};
// REQUIRES: name in local form.
download_name_parts download_split_name(const std::string& name);

// dir joined with a relative path by one '/'.
std::string download_join(const std::string& dir, const std::string& rel);
// Candidate n (from 1) for a name: dir/base+ext, then dir/base.n+ext.
std::string download_candidate(const std::string& dir, const download_name_parts& parts, int n);

// Whether path lies inside dir: it starts with dir and a separator, and the
// rest is a safe relative name. Purely on the text, nothing is looked up.
[[nodiscard]] bool download_path_inside(const std::string& dir, const std::string& path);
// Whether any directory between dir and the file at path (both excluded)
// is a symbolic link or not a directory at all. REQUIRES: path inside dir.
[[nodiscard]] bool download_path_has_link(const std::string& dir, const std::string& path);

// Creates the missing directories of rel (a safe relative directory in
// local form) below dir, from the top down. An existing step that is a
// symbolic link or not a directory stops it. top_created receives the
// first directory this call created (empty when it created none), so a
// failed download can remove exactly what was made for it. 0 or errno.
[[nodiscard]] int download_make_dirs(const std::string& dir, const std::string& rel, std::string& top_created);

// Removes the directory holding path and then its parents, deepest first,
// while they lie at or below top (as download_make_dirs reported it),
// stopping at the first that cannot be removed (not empty).
void download_remove_made_dirs(const std::string& path, const std::string& top);
