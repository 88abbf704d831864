/*
 * Builds result paths in fixed buffers: search_displayed_dir picks a tail of d.path,
 * search_copy_path turns its separators into '/', and listing_path keeps that directory text while
 * with_name overwrites only what follows it.
 */
#include "files/search_paths.h"

#include <algorithm>
#include <cstring>

const char* search_displayed_dir(const share_dir& d) {
  const size_t len = std::strlen(d.path);
  // Clamped so that the backward scan stays inside d.path.
  const size_t root = d.root_len < 0 ? 0 : std::min(size_t(d.root_len), len);
  // A separator at position 0 is the top of the file system, not a
  // component boundary worth showing.
  for (size_t k = root; k > 1; k--)
    if (search_is_separator(d.path[k - 1])) return d.path + k;
  // Reached for a root like "/music", whose only separator is at position 0.
  return share_dir_below_root(d);
}

bool search_starts_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (search_ascii_lower(text[i]) != search_ascii_lower(prefix[i])) return false;
  return true;
}

bool search_equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && search_starts_nocase(a, b);
}

size_t search_copy_path(char* out, size_t cap, std::string_view src) {
  size_t n = std::min(src.size(), cap - 1);
  for (size_t i = 0; i < n; i++) out[i] = search_is_separator(src[i]) ? '/' : src[i];
  out[n] = 0;
  return n;
}

void listing_path::set_dir(const share_dir& d) {
  dir_len_ = search_copy_path(buf_, SHAREDB_PATH_MAX + 1, search_displayed_dir(d));
  // An empty displayed directory still gets its slash, so dir_part() is then "/".
  buf_[dir_len_++] = '/';
  buf_[dir_len_] = 0;
}

std::string_view listing_path::with_name(const char* name) {
  size_t n = search_copy_path(buf_ + dir_len_, CAPACITY - dir_len_, name ? name : "");
  // The view points into buf_, so the next with_name or set_dir call changes its text.
  return std::string_view(buf_, dir_len_ + n);
}
