// Browse listings checked against a plain, file-by-file model of the
// listing rules: the real code decides whole directories at once, and the
// model catches a shortcut that names, folds or skips an entry differently.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/search.h"
#include "files/search_paths.h"
#include "files/sharedb.h"
#include "platform/clock.h"
#include "tests/files/sharedb_test_util.h"
#include "tests/platform/temp_dir.h"

namespace {

// One listed entry, in the form both the model and the real code are brought to. Vectors of these
// are compared whole, so the order of the entries counts as well as their fields.
struct ref_item {
  uint32_t id, size_low, size_high, mtime;
  std::string name, meta;
  bool operator==(const ref_item& o) const {
    return id == o.id && size_low == o.size_low && size_high == o.size_high && mtime == o.mtime && name == o.name &&
           meta == o.meta;
  }
};

// Lets a failed comparison print readable entries; it stands in the type's own namespace, where
// gtest finds it.
std::ostream& operator<<(std::ostream& os, const ref_item& i) {
  return os << "{" << i.name << " '" << i.meta << "' " << i.size_low << " " << i.size_high << " " << i.mtime << "}";
}

// Folds with the search code's own function, so model and server agree on which letters count as
// equal.
std::string lower(std::string s) {
  for (char& c : s) c = search_ascii_lower(c);
  return s;
}

// Prefix test that ignores ASCII case. An empty prefix matches everything, and a text shorter than
// the prefix never matches.
bool starts(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == lower(prefix);
}

std::string listing_of(const C_ShareDB& db, const share_file& f) {
  std::string l = search_displayed_dir(db.dir(f.dir));
  l += "/";
  l += f.name;
  for (char& c : l)
    if (c == '\\') c = '/';
  return l;
}

std::string last_component(const std::string& s) {
  const size_t k = s.rfind('/');
  return k == std::string::npos ? s : s.substr(k + 1);
}

// One level of path (already stripped of '*' and trailing '/'), walking
// every file on its own. Only directory entries merge: files whose names
// differ in case stay apart, as the server keeps them.
std::vector<ref_item> model_level(const C_ShareDB& db, const std::string& path, bool by_prefix) {
  // last_dir and rem describe out.back(): whether it is a directory, and its bytes beyond whole
  // MiB.
  std::vector<ref_item> out;
  bool last_dir = false;
  uint32_t rem = 0;
  for (int32_t i = 0; i < db.file_count(); i++) {
    const share_file& f = db.file(i);
    const std::string l = listing_of(db, f);
    const size_t n = path.size();
    if (n) {
      if (!starts(l, path)) continue;
      // Without a prefix search the path must end at a component: "music" takes "music/x.txt" but
      // not "musicbox/m.txt".
      if (!by_prefix && l.size() > n && l[n] != '/') continue;
    }
    // The search starts at n + 1 to step over the '/' that follows path. For "music" and
    // "music/rock/one.mp3" the cut is at 10, which names the directory "rock"; no further '/'
    // means the entry is a file.
    const size_t cut = l.size() > n + 1 ? l.find('/', n + 1) : std::string::npos;
    const bool dir = cut != std::string::npos;
    const std::string name = last_component(dir ? l.substr(0, cut) : l);
    const uint64_t size = (uint64_t(f.size_high) << 32) | f.size_low;
    // Only neighbours fold: the same directory name met again after another entry starts a new
    // one.
    if (dir && last_dir && !out.empty() && lower(out.back().name) == lower(name)) {
      // size_low counts files and size_high whole MiB, with the rest carried over. Two files of
      // 600000 bytes have no whole MiB each, but their rests add up to 1200000, which gives 1 MiB
      // and leaves 151424.
      rem += f.size_low & 0xFFFFF;
      out.back().size_low += 1;
      out.back().size_high += uint32_t(size >> 20) + (rem >> 20);
      rem &= 0xFFFFF;
      if (int32_t(f.mtime) > int32_t(out.back().mtime)) out.back().mtime = uint32_t(f.mtime);
      continue;
    }
    if (dir) {
      out.push_back({SEARCHREPLY_ENTRY_ID, 1, uint32_t(size >> 20), uint32_t(f.mtime), name, "Directory"});
      rem = f.size_low & 0xFFFFF;
    } else {
      out.push_back({uint32_t(f.id), f.size_low, f.size_high, uint32_t(f.mtime), name, f.meta ? f.meta : ""});
    }
    last_dir = dir;
  }
  return out;
}

// Every file below path, without merging. An empty path lists nothing.
std::vector<ref_item> model_recursive(const C_ShareDB& db, const std::string& path) {
  std::vector<ref_item> out;
  if (path.empty()) return out;
  const size_t k = path.rfind('/');
  // Names start at the component path ends in: "music/rock" gives "rock/one.mp3", while
  // "music/rock/" gives "one.mp3".
  const size_t from = k == std::string::npos ? 0 : k + 1;
  for (int32_t i = 0; i < db.file_count(); i++) {
    const share_file& f = db.file(i);
    const std::string l = listing_of(db, f);
    // No component boundary is asked for, so "music/rock" also takes "music/rocky/r.txt". A file
    // whose listing equals path is left out.
    if (l.size() <= path.size() || !starts(l, path)) continue;
    out.push_back({uint32_t(f.id), f.size_low, f.size_high, uint32_t(f.mtime), l.substr(from), f.meta ? f.meta : ""});
  }
  return out;
}

// Joins the items of all replies in sending order, so the comparison does not depend on where a
// listing was split.
std::vector<ref_item> served(const C_ShareDB& db, const std::string& query) {
  std::vector<ref_item> out;
  auto reply = std::make_unique<searchreply>();
  search_answer(db, query.c_str(), "NICK", *reply, [&](const searchreply& r) {
    for (int i = 0; i < r.numitems; i++) {
      const searchreply_item& s = r.items[i];
      out.push_back({s.id, s.size_low, s.size_high, s.mtime, s.name, s.meta});
    }
  });
  return out;
}

TEST(SearchBrowseModel, EveryListingAgreesWithTheFileByFileRules) {
  temp_dir dir;
  const char* files[] = {
      "a/music/x.txt",         "a/music/rock/one.mp3",   "a/music/rock/two.mp3", "a/music/rock/live/big.bin",
      "a/music/rocky/r.txt",   "a/music/Rock.txt",       "a/music/ro/deep/z.txt", "a/music/mus/ic/q.txt",
      "b/musicbox/m.txt",      "c/music/again.txt",      "d/r.txt",              "d/sub/s.txt",
  };
  // Steps size and time together. The first size is 1000077777 % 3000000 = 1077777 bytes, one MiB
  // and 29201 bytes over, so the rests matter as well.
  uint32_t t = 1000000000;
  for (const char* p : files) {
    t += 77777;  // sizes with and without whole MiB, times in no order
    sharedb_test::make_file(dir.file(p), int64_t(t % 3000000), t);
  }
  const std::string roots =
      dir.file("a/music") + ";" + dir.file("b/musicbox") + ";" + dir.file("c/music") + ";" + dir.file("d");
  C_ShareDB db;
  db.set_extlist("*");
  db.start_scan(roots.c_str());
  ASSERT_GE(sharedb_test::scan_all(db), 0);
  ASSERT_EQ(db.file_count(), int32_t(sizeof files / sizeof files[0]));

  // 22 paths with six suffixes each make 132 queries. Several differ only in where a name ends,
  // such as "music/ro", "music/rock" and "music/rocky".
  const char* paths[] = {"",          "music",      "MUSIC",       "mus",          "music/",     "music/rock",
                         "music/ro",  "music/rock/", "music/rock/live", "music/rocky", "musicbox", "d",
                         "d/sub",     "music/mus",  "music/mus/ic", "music/x.txt",  "m",          "music/r",
                         "musicbox/m.txt", "nothing", "music/ro/deep", "d/s"};
  int answered = 0;
  for (const char* p : paths) {
    const std::string path = p;
    for (const char* suffix : {"", "/", "*", "*s", "/*s", "/*"}) {
      const std::string s = suffix;
      const std::string query = "/NICK/" + path + s;
      SCOPED_TRACE(query);
      std::string bp = path + s;
      while (!bp.empty() && bp.front() == '/') bp.erase(0, 1);  // runs of '/' after the node name
      std::vector<ref_item> want;
      // A bare "*s" is too short for a recursive listing and falls through as a plain path.
      if (bp.size() > 2 && bp.substr(bp.size() - 2) == "*s") {
        want = model_recursive(db, bp.substr(0, bp.size() - 2));
      } else {
        const bool by_prefix = !bp.empty() && bp.back() == '*';
        if (by_prefix) bp.pop_back();
        while (!bp.empty() && bp.back() == '/') bp.pop_back();
        want = model_level(db, bp, by_prefix);
      }
      EXPECT_EQ(served(db, query), want);
      // Counts queries with a result, since two empty lists would agree as well.
      answered += !want.empty();
    }
  }
  EXPECT_GT(answered, 60) << "the model must list something for most queries";
}

}  // namespace
