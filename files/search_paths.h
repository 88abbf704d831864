// Paths as search results show them. Inside the share database a path uses
// the platform's separator; everything that leaves the node uses '/', and a
// directory is shown from the last component of its share root onward.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/sharedb.h"

// The displayed directory of files in d: the text after the last separator
// ('/' or '\\') that lies inside the root's path at a position above 0, or,
// when the root has no such separator, the part below the root ("" for the
// root itself). For the root /srv/share/music and the directory
// /srv/share/music/rock it is "music/rock". Points into d.path.
const char* search_displayed_dir(const share_dir& d);

// Whether c separates path components in the database or on the wire.
inline bool search_is_separator(char c) { return c == '/' || c == '\\'; }

inline char search_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
// Whether text begins with prefix, comparing A-Z without regard to case.
bool search_starts_nocase(std::string_view text, std::string_view prefix);
bool search_equal_nocase(std::string_view a, std::string_view b);

// The listing path of a file, "<displayed dir>/<name>" with every separator
// as '/', built in a fixed buffer: the directory part is kept while the
// files of one directory follow each other, so each file costs one copy
// of its name and no allocation.
class listing_path {
 public:
  // Room for a displayed directory (<= 1023), '/', a name (<= 259) and the
  // terminator.
  static constexpr size_t CAPACITY = SHAREDB_PATH_MAX + 1 + SHAREDB_NAME_MAX + 1;

  // Starts the paths of files in d.
  void set_dir(const share_dir& d);
  // The path of the file name in the current directory.
  std::string_view with_name(const char* name);
  // "<displayed dir>/" of the current directory.
  std::string_view dir_part() const { return std::string_view(buf_, dir_len_); }

 private:
  char buf_[CAPACITY];
  size_t dir_len_ = 0;  // bytes of "<displayed dir>/"
};

// Walks the files of db in table order, where the files of one directory
// follow each other: on_dir(index, dir) once as each directory's run
// begins, then on_file(file) for every file of it, until on_file returns
// false. Files whose directory is not in the table are passed over.
template <class OnDir, class OnFile>
void search_dir_runs(const C_ShareDB& db, OnDir&& on_dir, OnFile&& on_file) {
  int32_t cur = -1;
  const int32_t files = db.file_count();
  for (int32_t i = 0; i < files; i++) {
    const share_file& f = db.file(i);
    if (f.dir != cur) {
      if (f.dir < 0 || f.dir >= db.dir_count()) continue;
      cur = f.dir;
      on_dir(cur, db.dir(cur));
    }
    if (!on_file(f)) return;
  }
}

// Copies at most cap - 1 bytes of src to out with separators turned into
// '/' and terminates it; returns the bytes copied. REQUIRES: cap >= 1.
size_t search_copy_path(char* out, size_t cap, std::string_view src);
