// Browse requests: the user entry, one level of a directory (by exact path
// or by prefix) with subdirectories folded into counted entries, and the
// recursive listing of everything below a path.
#include <cstring>
#include <string_view>

#include "common/hex.h"
#include "files/search_browse.h"
#include "files/search_paths.h"

namespace {

enum class browse_mode { level, prefix, recursive };

// Adds an item, flushing the reply first when it does not fit.
void add_flushing(searchreply& reply, const searchreply_sink& sink, uint32_t id, const char* name, const char* meta,
                  uint32_t size_low, uint32_t size_high, uint32_t mtime) {
  if (!reply.fits(name, meta)) search_flush(reply, sink);
  (void)reply.add_item(id, name, meta, size_low, size_high, mtime);
}

// The length of a node name at the start of text when it is followed by
// '/' or the end, else npos.
size_t node_prefix(std::string_view text, std::string_view name) {
  if (!search_starts_nocase(text, name)) return std::string_view::npos;
  if (text.size() > name.size() && text[name.size()] != '/') return std::string_view::npos;
  return name.size();
}

void user_entry(const C_ShareDB& db, std::string_view prefix, const char* browse_name, const char* hex,
                searchreply& reply, const searchreply_sink& sink) {
  const char* name = nullptr;
  if (search_starts_nocase(browse_name, prefix))
    name = browse_name;
  else if (search_starts_nocase(hex, prefix))
    name = hex;
  else
    return;
  (void)reply.add_item(SEARCHREPLY_ENTRY_ID, name, SEARCHREPLY_META_USER, uint32_t(db.file_count()), db.total_mb(),
                       uint32_t(db.newest_mtime()));
  search_flush(reply, sink);
}

// A file's size in whole MiB.
uint32_t whole_mib(const share_file& f) {
  return uint32_t(((uint64_t(f.size_high) << 32) | f.size_low) >> 20);
}
constexpr uint32_t MIB_MASK = (1u << 20) - 1;

// How the files of one directory fare in a listing, decided once per
// directory from "<displayed dir>/" and the browse path.
enum class dir_fate {
  skip,      // no file of it can be listed
  folded,    // every file falls into the same subdirectory entry
  per_file,  // decided file by file
};

// One directory level below path. Consecutive files that fall into the
// same subdirectory (the database keeps subtrees contiguous) become one
// entry counting them all.
class level_listing {
 public:
  level_listing(std::string_view path, bool by_prefix, searchreply& reply, const searchreply_sink& sink)
      : path_(path), by_prefix_(by_prefix), reply_(reply), sink_(sink) {}

  void run(const C_ShareDB& db) {
    dir_fate fate = dir_fate::skip;
    std::string_view folded;  // the entry name of a folded directory, inside lp_
    bool folded_added = false;
    auto on_dir = [&](int32_t, const share_dir& d) {
      lp_.set_dir(d);
      fate = classify(lp_.dir_part(), folded);
      folded_added = false;
    };
    auto on_file = [&](const share_file& f) {
      if (fate == dir_fate::skip) return true;
      if (fate == dir_fate::folded) {
        // After its first file the directory's entry is the one added last.
        if (folded_added)
          merge(f);
        else
          add_directory(folded, f);
        folded_added = true;
        return true;
      }
      add_path(lp_.with_name(f.name), f);
      return true;
    };
    search_dir_runs(db, on_dir, on_file);
  }

 private:
  // Every listing path of a directory is dir + name with a non-empty name
  // that holds no '/'. When the cut (the first '/' from one character past
  // the browse path) lies inside dir, all its files share one entry.
  dir_fate classify(std::string_view dir, std::string_view& folded) const {
    const size_t n = path_.size(), m = dir.size();
    if (n + 1 < m) {
      if (n > 0 && !search_starts_nocase(dir, path_)) return dir_fate::skip;
      if (n > 0 && !by_prefix_ && dir[n] != '/') return dir_fate::skip;
      const size_t cut = dir.find('/', n + 1);  // found: dir ends with '/'
      folded = last_component(dir.substr(0, cut));
      return dir_fate::folded;
    }
    // The browse path reaches into the names: dir must lie along it.
    if (n >= m ? !search_starts_nocase(path_, dir) : !search_starts_nocase(dir, path_)) return dir_fate::skip;
    return dir_fate::per_file;
  }

  static std::string_view last_component(std::string_view s) {
    const size_t slash = s.rfind('/');
    return slash == std::string_view::npos ? s : s.substr(slash + 1);
  }

  void add_path(std::string_view l, const share_file& f) {
    if (!path_.empty()) {
      if (!search_starts_nocase(l, path_)) return;
      if (!by_prefix_ && l.size() > path_.size() && l[path_.size()] != '/') return;
    }
    // The entry ends at the first '/' past the browse path; one there
    // makes it a directory.
    size_t end = std::string_view::npos;
    if (path_.size() + 1 < l.size()) end = l.find('/', path_.size() + 1);
    if (end != std::string_view::npos) {
      add_directory(last_component(l.substr(0, end)), f);
      return;
    }
    const std::string_view entry = last_component(l);
    std::memcpy(name_, entry.data(), entry.size());
    name_[entry.size()] = 0;
    add_flushing(reply_, sink_, uint32_t(f.id), name_, f.meta, f.size_low, f.size_high, uint32_t(f.mtime));
    last_is_dir_ = false;
  }

  // A file that falls into the subdirectory entry `entry`: merged into the
  // entry added last when that is the same directory, else a new entry.
  // Only directories merge: files whose names differ only in case stay
  // apart, and a file never absorbs a directory or the reverse.
  void add_directory(std::string_view entry, const share_file& f) {
    if (last_is_dir_ && reply_.numitems > 0 && search_equal_nocase(entry, reply_.items[reply_.numitems - 1].name)) {
      merge(f);
      return;
    }
    std::memcpy(name_, entry.data(), entry.size());
    name_[entry.size()] = 0;
    add_flushing(reply_, sink_, SEARCHREPLY_ENTRY_ID, name_, SEARCHREPLY_META_DIRECTORY, 1, whole_mib(f),
                 uint32_t(f.mtime));
    rem_ = f.size_low & MIB_MASK;
    last_is_dir_ = true;
  }

  // Counts f into the directory entry added last; the parts below 1 MiB
  // add up, and every full MiB they make is carried into the entry.
  void merge(const share_file& f) {
    rem_ += f.size_low & MIB_MASK;
    const uint32_t carry = rem_ >> 20;
    rem_ &= MIB_MASK;
    reply_.merge_last(1, whole_mib(f) + carry, uint32_t(f.mtime));
  }

  std::string_view path_;
  bool by_prefix_;
  searchreply& reply_;
  const searchreply_sink& sink_;
  listing_path lp_;
  bool last_is_dir_ = false;  // the entry added last is a directory entry
  uint32_t rem_ = 0;          // bytes below 1 MiB summed over the last directory entry
  char name_[listing_path::CAPACITY];
};

// Every file below path, named from the component in which path ends.
void list_recursive(const C_ShareDB& db, std::string_view path, searchreply& reply, const searchreply_sink& sink) {
  if (path.empty()) return;
  // Names start after the last '/' that lies inside path.
  const size_t slash = path.rfind('/');
  const size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  listing_path lp;
  bool skip = false;
  auto on_dir = [&](int32_t, const share_dir& d) {
    lp.set_dir(d);
    // Directories off the path are passed over without building names.
    const std::string_view dir = lp.dir_part();
    skip = dir.size() >= path.size() ? !search_starts_nocase(dir, path) : !search_starts_nocase(path, dir);
  };
  auto on_file = [&](const share_file& f) {
    if (skip) return true;
    const std::string_view l = lp.with_name(f.name);
    if (l.size() <= path.size() || !search_starts_nocase(l, path)) return true;
    add_flushing(reply, sink, uint32_t(f.id), l.data() + from, f.meta, f.size_low, f.size_high, uint32_t(f.mtime));
    return true;
  };
  search_dir_runs(db, on_dir, on_file);
}

}  // namespace

void search_browse(const C_ShareDB& db, const char* query, const char* nick, searchreply& reply,
                   const searchreply_sink& sink) {
  // The hex client id names the node too, also while it has a public nick.
  char hex[33];
  hex_encode(reply.client_id, sizeof reply.client_id, hex);
  const char* browse_name = search_browse_name(nick, reply.client_id, hex);
  const std::string_view q(query);
  const std::string_view after = q.substr(1);

  if (after.empty() || (after.find('/') == std::string_view::npos && after.back() == '*')) {
    user_entry(db, after.empty() ? after : after.substr(0, after.size() - 1), browse_name, hex, reply, sink);
    return;
  }

  size_t n = node_prefix(after, browse_name);
  if (n == std::string_view::npos) n = node_prefix(after, hex);
  if (n == std::string_view::npos) return;
  std::string_view path = after.substr(n);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  browse_mode mode = browse_mode::level;
  if (path.size() > 2 && path.substr(path.size() - 2) == "*s") {
    mode = browse_mode::recursive;
    path.remove_suffix(2);
  } else if (!path.empty() && path.back() == '*') {
    mode = browse_mode::prefix;
    path.remove_suffix(1);
  }
  if (mode == browse_mode::recursive) {
    list_recursive(db, path, reply, sink);
  } else {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    level_listing(path, mode == browse_mode::prefix, reply, sink).run(db);
  }
  search_flush(reply, sink);
}
