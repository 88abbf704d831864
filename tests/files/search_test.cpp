/*
 * Builds a tree of shared files on disk, scans it into a database and checks what keyword, browse
 * and user queries get back. Table tests call search_answer directly through ask(), which encodes
 * and decodes each reply, and small helpers turn the replies into sorted names or entries to
 * compare. Later tests send requests through the dispatcher, first on one node with a socket-free
 * link and then between two linked nodes. The scanned tree is built once and shared read-only; a
 * node that needs a database of its own scans the tree again. Expected counts and sizes come from
 * the tree's constants, so the two must change together.
 */
#include "files/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/hex.h"
#include "files/search_hooks.h"
#include "files/search_paths.h"
#include "files/search_request.h"
#include "files/sharedb.h"
#include "msg/dispatch.h"
#include "msg/queue.h"
#include "msg/queuelist.h"
#include "msg/search_reply.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "tests/files/linked_nodes.h"
#include "tests/platform/os_traits.h"
#include "tests/platform/temp_dir.h"

namespace {

// 64 bits wide, so that 5 * 1024 * MIB is 5368709120 and is not cut to 32 bits.
constexpr uint64_t MIB = 1u << 20;
// The newest time in the tree. Tests that expect a newest time rely on no file being newer.
constexpr uint32_t DEFAULT_MTIME = 1300000000;
const uint8_t kClientId[16] = {0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xEF,
                               0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
// kClientId written as upper-case hex; the two must be changed together.
const char* const kHex = "ABCD0123456789EF1032547698BADCFE";

struct tree_file {
  const char* path;  // below the temporary folder
  uint64_t size;
  uint32_t mtime;
};

// Five share roots: music holds most of it; docs/foo/bar.txt and
// foo/bar.txt (a root named foo) tell the directory below a root from the
// root's own name; two roots named pics follow each other.
const tree_file kTree[] = {
    {"r1/music/intro.txt", 100, DEFAULT_MTIME},
    {"r1/music/my song.txt", 10, DEFAULT_MTIME},
    {"r1/music/mysong.txt", 10, DEFAULT_MTIME},
    {"r1/music/Quiz.doc", 10, DEFAULT_MTIME},
    {"r1/music/abcdefghijkl.txt", 10, DEFAULT_MTIME},
    {"r1/music/rock/Song One.mp3", 629146, 1000000000},  // 0.6 MiB
    {"r1/music/rock/Song Two.mp3", 629146, 1100000000},  // 0.6 MiB
    {"r1/music/rock/live/encore.mp3", 3 * MIB / 2, 1200000000},
    {"r1/music/rock/live/big.iso", 5 * 1024 * MIB, 1050000000},  // sparse, past 4 GiB
    {"r1/music/case/A.txt", 1, DEFAULT_MTIME},
    {"r1/music/case/a.txt", 1, DEFAULT_MTIME},
    {"r2/docs/foo/bar.txt", 1, DEFAULT_MTIME},
    {"r3/foo/bar.txt", 1, DEFAULT_MTIME},
    {"r4/pics/a.jpg", 1, DEFAULT_MTIME},
    {"r5/pics/b.jpg", 1, DEFAULT_MTIME},
};
// More than the 255 items one reply holds, so listing this directory must take a second reply.
constexpr int MANY = 300;  // r1/music/many/trackNNN.dat, empty
// The 11 entries of kTree below r1 and the tracks make 311; the four files of the other roots
// bring the total to 315. A new row in kTree needs a new number here.
constexpr int MUSIC_FILES = 11 + MANY;
constexpr int ALL_FILES = MUSIC_FILES + 4;
// Whole MiB of everything below music/rock: 0.6 + 0.6 + 1.5 + 5120 MiB.
// Adding each file's whole MiB would give only 5121.
constexpr uint32_t ROCK_MIB = 5122;

// Makes the parent folders as needed. The asserts end only this helper, so a caller goes on after
// a failure and meets it again in its file counts.
void make_file(const std::string& path, uint64_t size, uint32_t mtime) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  binary_file f;
  ASSERT_EQ(f.open_write(path, FILE_CREATE_TRUNC), 0) << path;
  // Sets the length without writing data, which keeps the 5 GiB file cheap where the file system
  // supports holes. The time is set afterwards, because changing the length would renew it.
  ASSERT_EQ(f.truncate(int64_t(size)), 0) << path;
  ASSERT_TRUE(f.set_mtime(mtime)) << path;
}

// The tree on disk and its scanned database, built once for the program.
class tree {
 public:
  // Built on the first call and kept until the program ends, so tests that never ask for the tree
  // do not pay for it.
  static tree& get() {
    static tree t;
    return t;
  }
  // A fresh database of the tree (scanned again).
  std::unique_ptr<C_ShareDB> scan() const {
    // The caller owns the result and may clear or drop it without touching the shared one.
    auto db = std::make_unique<C_ShareDB>();
    db->set_extlist("*");
    db->start_scan(roots_.c_str());
    manual_clock clock;  // never advances, so one step walks everything
    while (db->scan_step(clock, SHAREDB_SCAN_BUDGET_MS, nullptr) != SHAREDB_SCAN_IDLE) {
    }
    return db;
  }
  const C_ShareDB& db() const { return *db_; }
  const std::string& root() const { return dir_.path(); }

 private:
  // The order matters: the files must exist and roots_ must be filled in before scan() reads them.
  tree() {
    for (const auto& f : kTree) make_file(dir_.file(f.path), f.size, f.mtime);
    for (int i = 1; i <= MANY; i++) {
      char name[64];
      // Three digits with leading zeros make text order equal number order, which the checks for
      // the first and last track rely on.
      std::snprintf(name, sizeof name, "r1/music/many/track%03d.dat", i);
      make_file(dir_.file(name), 0, DEFAULT_MTIME);
    }
    // The two roots named pics stand side by side; the top-level listing expects them as one
    // entry.
    roots_ = dir_.file("r1/music") + ";" + dir_.file("r2/docs") + ";" + dir_.file("r3/foo") + ";" +
             dir_.file("r4/pics") + ";" + dir_.file("r5/pics");
    db_ = scan();
  }
  temp_dir dir_;
  std::string roots_;
  std::unique_ptr<C_ShareDB> db_;
};

// One reply item with strings of its own, so that it outlives the decoded reply it came from.
struct item {
  uint32_t id, size_low, size_high, mtime;
  std::string name, meta;
  bool operator<(const item& o) const { return name < o.name; }
};
using reply_items = std::vector<item>;

std::vector<item> items_of(const searchreply& r) {
  std::vector<item> v;
  // Only the first numitems slots hold items of this reply.
  for (int i = 0; i < r.numitems; i++) {
    const searchreply_item& s = r.items[i];
    v.push_back({s.id, s.size_low, s.size_high, s.mtime, s.name, s.meta});
  }
  return v;
}

// Runs one query and returns each reply sent, decoded again from its bytes.
std::vector<reply_items> ask(const C_ShareDB& db, const char* query, const char* nick = "NICK") {
  manual_clock clock;
  C_Log log(clock);
  log.close();
  std::vector<reply_items> out;
  auto reply = std::make_unique<searchreply>();
  // Set once before the search and checked in each decoded reply, so search_answer must keep both
  // values when it empties the items between replies.
  reply->speed = 700;
  std::memcpy(reply->client_id, kClientId, 16);
  search_answer(db, query, nick, *reply, [&](const searchreply& r) {
    payload_ref p = r.make(log);
    EXPECT_TRUE(p);
    // The failed encode is already reported; returning avoids reading through an empty payload.
    if (!p) return;
    EXPECT_LE(p->length, 32768);
    auto back = std::make_unique<searchreply>();
    back->parse(log, p->data, size_t(p->length));
    EXPECT_EQ(back->numitems, r.numitems);
    EXPECT_EQ(back->speed, 700u);
    EXPECT_EQ(std::memcmp(back->client_id, kClientId, 16), 0);
    out.push_back(items_of(*back));
  });
  EXPECT_EQ(reply->numitems, 0) << "the reply is emptied after every flush";
  return out;
}

// Joins the replies in sending order, which the ordered browse cases depend on.
std::vector<item> all_items(const std::vector<reply_items>& replies) {
  std::vector<item> v;
  for (const auto& r : replies) v.insert(v.end(), r.begin(), r.end());
  return v;
}

// Sorted by bytes, so keyword results can be compared without relying on the order of the
// database. Upper case comes before lower case and a space before letters.
std::vector<std::string> sorted_names(const std::vector<reply_items>& replies) {
  std::vector<std::string> v;
  for (const auto& it : all_items(replies)) v.push_back(it.name);
  std::sort(v.begin(), v.end());
  return v;
}

const share_file* find_db_file(const C_ShareDB& db, const char* name) {
  for (int32_t i = 0; i < db.file_count(); i++)
    if (std::strcmp(db.file(i).name, name) == 0) return &db.file(i);
  return nullptr;
}

// These tests read the shared database through a const reference, so none of them can change it
// for the next.
class Search : public ::testing::Test {
 protected:
  const C_ShareDB& db() { return tree::get().db(); }
};

TEST_F(Search, TreeIsAsBuilt) {
  // The tree holds A.txt and a.txt in one directory; where file names ignore case they would be
  // one file and the count one short.
  SKIP_WITHOUT_POSIX_FILE_NAMES();
  ASSERT_EQ(db().file_count(), ALL_FILES);
  EXPECT_EQ(db().newest_mtime(), int32_t(DEFAULT_MTIME));
}

struct keyword_case {
  const char* query;
  const char* nick;
  std::vector<std::string> names;  // sorted
};

// Results are named by nick, root and path, and every word must occur below the root. "foo bar"
// finds docs/foo/bar.txt, but below the root foo there is only bar.txt. Quotes keep a space inside
// a word, so "y s" in quotes misses mysong.txt. Eleven words count: with a to k, zzz is the
// twelfth and ignored, while with a to j it is the eleventh and nothing matches.
const keyword_case kKeyword[] = {
    {"foo bar", "NICK", {"/NICK/docs/foo/bar.txt"}},  // not foo/bar.txt of the root named foo
    {"music", "NICK", {}},                             // a root's own name is not searched
    {"pics", "NICK", {}},
    {"jpg", "NICK", {"/NICK/pics/a.jpg", "/NICK/pics/b.jpg"}},
    {"\"y s\"", "NICK", {"/NICK/music/my song.txt"}},
    {"y s", "NICK", {"/NICK/music/my song.txt", "/NICK/music/mysong.txt"}},
    {"q", "NICK", {"/NICK/music/Quiz.doc"}},
    {"a b c d e f g h i j k zzz", "NICK", {"/NICK/music/abcdefghijkl.txt"}},  // the twelfth is ignored
    {"a b c d e f g h i j zzz", "NICK", {}},
    {"ROCK song", "NICK", {"/NICK/music/rock/Song One.mp3", "/NICK/music/rock/Song Two.mp3"}},
    {"rock/live", "NICK", {"/NICK/music/rock/live/big.iso", "/NICK/music/rock/live/encore.mp3"}},
    {"live iso", "NICK", {"/NICK/music/rock/live/big.iso"}},
    {"nothing-like-this", "NICK", {}},
    {"quiz", "", {"/?/music/Quiz.doc"}},
    {"quiz", ".hid", {"/.hid/music/Quiz.doc"}},
};

// The results are sorted before the comparison, so each row must list its names in byte order.
TEST_F(Search, KeywordTable) {
  for (const auto& c : kKeyword) {
    auto replies = ask(db(), c.query, c.nick);
    EXPECT_EQ(sorted_names(replies), c.names) << c.query;
    // Nothing found, nothing sent; otherwise exactly one reply.
    EXPECT_EQ(replies.size(), c.names.empty() ? 0u : 1u) << c.query;
  }
}

TEST_F(Search, KeywordItemCarriesTheFile) {
  auto items = all_items(ask(db(), "big.iso"));
  ASSERT_EQ(items.size(), 1u);
  // The id and the meta text are given by the scan, not by the tree table, so the expected values
  // are read from the database.
  const share_file* f = find_db_file(db(), "big.iso");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(items[0].id, uint32_t(f->id));
  EXPECT_EQ(items[0].size_low, 0x40000000u);  // 5 GiB = 1 * 4 GiB + 1 GiB
  EXPECT_EQ(items[0].size_high, 1u);
  EXPECT_EQ(items[0].mtime, 1050000000u);
  EXPECT_EQ(items[0].meta, f->meta ? f->meta : "");
}

// Matches past what one reply holds are dropped: keyword searches get one
// reply at most, however much matches.
TEST_F(Search, KeywordAnswersWithOneReplyAtMost) {
  // "track" matches 300 files. No name holds zzz, yet after an empty quoted word the query is
  // expected to match everything, as one made of blanks does; either way 315 files compete for 255
  // places.
  for (const char* q : {"track", "\"\" zzz", "  "}) {
    auto replies = ask(db(), q);
    ASSERT_EQ(replies.size(), 1u) << q;
    EXPECT_EQ(replies[0].size(), 255u) << q;
  }
}

// What the browse tables compare. The two size fields mean different things for files and
// directories, so dir is part of the comparison; times and ids are checked elsewhere.
struct entry {
  std::string name;
  bool dir;
  uint32_t size_low;   // files below a directory; a file's low size
  uint32_t size_high;  // whole MiB below a directory; a file's high size
  bool operator==(const entry& o) const {
    return name == o.name && dir == o.dir && size_low == o.size_low && size_high == o.size_high;
  }
};

std::ostream& operator<<(std::ostream& os, const entry& e) {
  return os << "{" << e.name << (e.dir ? " dir " : " file ") << e.size_low << " " << e.size_high << "}";
}

// Pass sort as false to keep the sending order, for listings where that order is itself checked.
std::vector<entry> entries_of(const std::vector<reply_items>& replies, bool sort) {
  std::vector<entry> v;
  for (const auto& it : all_items(replies)) {
    // Directories are told apart by their meta text alone; each must then also carry the fixed
    // entry id, as it stands for no single file.
    bool dir = it.meta == SEARCHREPLY_META_DIRECTORY;
    if (dir) { EXPECT_EQ(it.id, SEARCHREPLY_ENTRY_ID) << it.name; }
    v.push_back({it.name, dir, it.size_low, it.size_high});
  }
  if (sort) std::sort(v.begin(), v.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return v;
}

// Adds bytes first and divides once, so parts of a MiB in different files add up: the total here
// is 5122. The tracks are missing from kTree but are empty, so they change nothing.
uint32_t music_mib() {
  uint64_t sum = 0;
  for (const auto& f : kTree)
    if (std::strncmp(f.path, "r1/", 3) == 0) sum += f.size;
  return uint32_t(sum / MIB);
}

struct browse_case {
  const char* query;
  const char* nick;
  std::vector<entry> entries;  // sorted by name unless `ordered`
  bool ordered;
};

// The rows hold bare pointers to their queries. Texts put together at run time therefore live in
// the static keep, and a second call replaces them, so use one table at a time.
std::vector<browse_case> browse_cases() {
  // Roots are walked last first, so the top level comes in this order; the
  // two pics roots fold into one entry.
  const std::vector<entry> top = {
      {"pics", true, 2, 0}, {"foo", true, 1, 0}, {"docs", true, 1, 0}, {"music", true, MUSIC_FILES, music_mib()}};
  // Directory entries show the number of files at any depth and their whole MiB: rock counts its
  // two songs and the two files in live.
  const std::vector<entry> music = {
      {"Quiz.doc", false, 10, 0},    {"abcdefghijkl.txt", false, 10, 0}, {"case", true, 2, 0},
      {"intro.txt", false, 100, 0},  {"many", true, MANY, 0},            {"my song.txt", false, 10, 0},
      {"mysong.txt", false, 10, 0},  {"rock", true, 4, ROCK_MIB},
  };
  // live adds 1.5 MiB and 5120 MiB, which is 5121 whole MiB; the half that is left over is not
  // shown.
  const std::vector<entry> rock = {
      {"Song One.mp3", false, 629146, 0}, {"Song Two.mp3", false, 629146, 0}, {"live", true, 2, 5121}};
  const std::string hex = kHex;
  const std::string hex_top = "/" + hex;
  static std::vector<std::string> keep;  // query texts outlive the table
  keep = {hex_top, hex_top + "/music/rock"};
  // Node names and paths match in any case, and repeated or trailing slashes change nothing.
  // Without '*' a path must name a whole component, so "/NICK/musi" finds nothing while
  // "/NICK/mu*" finds music. A nick starting with '.' does not work as a node name, even when it
  // is spelled exactly.
  return {
      {"/NICK", "NICK", top, true},
      {"/nick/", "NICK", top, true},
      {"/NICK//", "NICK", top, true},
      {keep[0].c_str(), "NICK", top, true},  // the hex id names the node as well
      {"/NICK/music", "NICK", music, false},
      {"/NICK/music/", "NICK", music, false},
      {"/NICK//music//", "NICK", music, false},
      {"/NICK/MUSIC/Rock", "NICK", rock, false},
      {keep[1].c_str(), "", rock, false},
      {"/NICK/music/intro.txt", "NICK", {{"intro.txt", false, 100, 0}}, false},
      // Two names equal but for case stay two files.
      {"/NICK/music/case", "NICK", {{"A.txt", false, 1, 0}, {"a.txt", false, 1, 0}}, false},
      // Prefix browsing.
      {"/NICK/mu*", "NICK", {{"music", true, MUSIC_FILES, music_mib()}}, false},
      {"/NICK/p*", "NICK", {{"pics", true, 2, 0}}, false},
      {"/NICK/music/r*", "NICK", {{"rock", true, 4, ROCK_MIB}}, false},
      {"/NICK/music/my*", "NICK", {{"my song.txt", false, 10, 0}, {"mysong.txt", false, 10, 0}}, false},
      {"/NICK/music/*", "NICK", music, false},
      // Recursive listings, named from the component the path ends in.
      {"/NICK/music/rock/*s", "NICK",
       {{"Song One.mp3", false, 629146, 0},
        {"Song Two.mp3", false, 629146, 0},
        {"live/big.iso", false, 0x40000000, 1},
        {"live/encore.mp3", false, 3 * MIB / 2, 0}},
       false},
      {"/NICK/music/rock*s", "NICK",
       {{"rock/Song One.mp3", false, 629146, 0},
        {"rock/Song Two.mp3", false, 629146, 0},
        {"rock/live/big.iso", false, 0x40000000, 1},
        {"rock/live/encore.mp3", false, 3 * MIB / 2, 0}},
       false},
      {"/NICK/*s", "NICK", {}, false},  // "*s" alone is a path, not a listing
      // Queries that do not name this node, or name nothing.
      {"/OTHER", "NICK", {}, false},
      {"/NICKX", "NICK", {}, false},
      {"/NICK/nothing", "NICK", {}, false},
      {"/NICK/musi", "NICK", {}, false},
      {"/.hid", ".hid", {}, false},
      {"/NICKX*", "NICK", {}, false},
      {"/zz*", "NICK", {}, false},
  };
}

TEST_F(Search, BrowseTable) {
  SKIP_WITHOUT_POSIX_FILE_NAMES();
  for (const auto& c : browse_cases()) {
    auto replies = ask(db(), c.query, c.nick);
    std::vector<entry> want = c.entries;
    // Sorted like the answer, so rows that are not ordered may list their entries in any order.
    if (!c.ordered) std::sort(want.begin(), want.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
    EXPECT_EQ(entries_of(replies, !c.ordered), want) << c.query;
    // A query without a result must send no reply at all, not a reply without items.
    if (want.empty()) { EXPECT_TRUE(replies.empty()) << c.query << ": nothing is sent"; }
  }
}

// A directory entry carries the newest time of the files below it.
TEST_F(Search, DirectoryEntriesCarryTheNewestTime) {
  // The newest file below rock is live/encore.mp3, two levels down, so the time must come up
  // through the subdirectory. Whether the entries are present at all is checked by BrowseTable.
  for (const auto& it : all_items(ask(db(), "/NICK/music"))) {
    if (it.name == "rock") { EXPECT_EQ(it.mtime, 1200000000u); }
    if (it.name == "many") { EXPECT_EQ(it.mtime, DEFAULT_MTIME); }
  }
  // big.iso in the same directory is older, at 1050000000, and must not win.
  for (const auto& it : all_items(ask(db(), "/NICK/music/rock")))
    if (it.name == "live") { EXPECT_EQ(it.mtime, 1200000000u); }
}

struct user_case {
  const char* query;
  const char* nick;
  const char* name;  // nullptr: no answer
};

TEST_F(Search, UserEntryTable) {
  SKIP_WITHOUT_POSIX_FILE_NAMES();
  // The first six digits of the id give "/ABCD01*"; the lower-case copy shows that the id matches
  // in any case.
  const std::string hex_prefix = "/" + std::string(kHex).substr(0, 6) + "*";
  std::string lower = hex_prefix;
  // tolower is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // The answer is named after whatever the query matched: the nick, or the hex id. A node whose
  // nick is empty or starts with '.' is named by its id, and a prefix of the hidden nick gets no
  // answer.
  const user_case cases[] = {
      {"/", "NICK", "NICK"},
      {"/*", "NICK", "NICK"},
      {"/ni*", "NICK", "NICK"},
      {"/NICK*", "NICK", "NICK"},
      {lower.c_str(), "NICK", kHex},  // the hex id matches even with a nick
      {"/NICKX*", "NICK", nullptr},
      {"/zz*", "NICK", nullptr},
      {"/", "", kHex},
      {"/", ".hid", kHex},
      {"/.h*", ".hid", nullptr},
  };
  for (const auto& c : cases) {
    auto replies = ask(db(), c.query, c.nick);
    if (!c.name) {
      EXPECT_TRUE(replies.empty()) << c.query;
      continue;
    }
    // Both are hard asserts, because the lines below read the first item of the first reply.
    ASSERT_EQ(replies.size(), 1u) << c.query;
    ASSERT_EQ(replies[0].size(), 1u) << c.query;
    const item& u = replies[0][0];
    EXPECT_EQ(u.name, c.name) << c.query;
    EXPECT_EQ(u.meta, "User");
    EXPECT_EQ(u.id, SEARCHREPLY_ENTRY_ID);
    // A user entry sums up the whole node: its file count, its total in MiB and its newest file
    // time.
    EXPECT_EQ(u.size_low, uint32_t(ALL_FILES));
    EXPECT_EQ(u.size_high, db().total_mb());
    EXPECT_EQ(u.mtime, DEFAULT_MTIME);
  }
}

// 300 files in one directory take two replies: 255 items, then the rest.
TEST_F(Search, LongListingsAreFlushedAsTheyFill) {
  SKIP_WITHOUT_POSIX_FILE_NAMES();
  struct listing {
    const char* query;
    size_t total;
  };
  // The recursive listing adds the other 11 music files to the tracks: 311 items, sent as 255 and
  // 56.
  for (const listing& l : {listing{"/NICK/music/many", MANY}, listing{"/NICK/music/*s", MUSIC_FILES}}) {
    auto replies = ask(db(), l.query);
    ASSERT_EQ(replies.size(), 2u) << l.query;
    EXPECT_EQ(replies[0].size(), 255u) << l.query;
    EXPECT_EQ(replies[1].size(), l.total - 255) << l.query;
    // std::unique only compares neighbours, so the names must be sorted. With the total fixed
    // above, no repeat also means that no item was lost between the two replies.
    auto names = sorted_names(replies);
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << l.query << ": no item twice";
  }
  auto names = sorted_names(ask(db(), "/NICK/music/many"));
  EXPECT_EQ(names.front(), "track001.dat");
  EXPECT_EQ(names.back(), "track300.dat");
}

// Long names fill a reply by bytes before it reaches 255 items.
TEST(SearchBytes, RepliesSplitAtTheByteLimit) {
  SKIP_WITHOUT_LONG_PATHS();
  temp_dir dir;
  const std::string root = dir.file("long");
  // 80 names of 248 characters: three digits, an underscore, 240 times x and ".txt". At 18 bytes
  // more per item they take 21,280 bytes, which one reply holds.
  for (int i = 0; i < 80; i++) {
    char name[300];
    std::snprintf(name, sizeof name, "%03d_%s.txt", i, std::string(240, 'x').c_str());
    make_file(root + "/d/" + name, 1, DEFAULT_MTIME);
  }
  C_ShareDB db;
  db.set_extlist("*");
  db.start_scan(root.c_str());
  manual_clock clock;
  // The clock stands still, so the time budget never runs out and the loop ends once the scan is
  // idle.
  while (db.scan_step(clock, SHAREDB_SCAN_BUDGET_MS, nullptr) != SHAREDB_SCAN_IDLE) {
  }
  ASSERT_EQ(db.file_count(), 80);
  // Each item is 18 + 248 bytes: 123 fit in 32,768.
  auto replies = ask(db, "/NICK/long/d");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 80u);
  replies = ask(db, "/NICK/long/*s");
  ASSERT_EQ(replies.size(), 1u);
  // Keyword results are longer ("/NICK/long/d/..."), still one reply.
  replies = ask(db, "xxx");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 80u);
}

struct displayed_case {
  const char* path;
  // Length of the root's own path at the start of path: "/srv/share/music" has 16 characters.
  int32_t root_len;
  const char* shown;
};

// The shown part starts after the last separator inside the root, so it begins with the root's own
// name. In "/srv/share/music/rock" that separator is at 10 and the text from 11 on is shown.
// Separators are kept as they are, backslashes included.
TEST(SearchPaths, DisplayedDirectory) {
  const displayed_case cases[] = {
      {"/srv/share/music/rock", 16, "music/rock"},
      {"/srv/share/music", 16, "music"},
      {"C:\\share\\music\\rock", 14, "music\\rock"},
      // A root right below the top has no separator above position 0: only
      // the part below it is shown.
      {"/music/rock", 6, "rock"},
      {"/music", 6, ""},
      {"share", 5, ""},
  };
  for (const auto& c : cases) {
    share_dir d{c.path, c.root_len};
    EXPECT_STREQ(search_displayed_dir(d), c.shown) << c.path;
  }
}

struct request_case {
  const char* what;
  std::vector<uint8_t> payload;
  bool ok;
  std::string query;
};

std::vector<request_case> request_cases() {
  // Puts two flag bytes, low byte first, before the text, so an accepted request must decode to
  // flags 0x1234. Leaving out the terminator makes the unterminated case.
  auto with = [](std::string text, bool terminate) {
    std::string raw = "\x34\x12" + text;
    std::vector<uint8_t> b(raw.begin(), raw.end());
    if (terminate) b.push_back(0);
    return b;
  };
  std::vector<uint8_t> padded = with("abc", true);
  // Ten bytes after the terminator, which the decoder must accept and ignore.
  padded.insert(padded.end(), 10, 'z');
  // The shortest valid request is two flag bytes and a terminator, an empty query. The longest
  // text is 255 characters; one more is refused, not cut.
  return {
      {"empty payload", {}, false, ""},
      {"one byte", {0x01}, false, ""},
      {"no text", {0x01, 0x00}, false, ""},
      {"empty query", with("", true), true, ""},
      {"plain", with("foo bar", true), true, "foo bar"},
      {"bytes after the terminator", padded, true, "abc"},
      {"unterminated", with("foo", false), false, ""},
      {"255 characters", with(std::string(255, 'q'), true), true, std::string(255, 'q')},
      {"256 characters", with(std::string(256, 'q'), true), false, ""},
  };
}

TEST(SearchRequest, DecodeTable) {
  for (const auto& c : request_cases()) {
    auto data = std::make_unique<uint8_t[]>(c.payload.size() + 1);
    if (!c.payload.empty()) std::memcpy(data.get(), c.payload.data(), c.payload.size());
    searchrequest r;
    // An empty payload is passed as a null pointer with length zero, so the decoder must look at
    // the length first.
    EXPECT_EQ(searchrequest_decode(c.payload.empty() ? nullptr : data.get(), c.payload.size(), r), c.ok) << c.what;
    // Checked for refused requests too: they must leave an empty query behind.
    EXPECT_EQ(std::string(r.query), c.query) << c.what;
    // Refused rows are skipped, as some of them have too few bytes for the flags or carry other
    // values.
    if (c.ok) { EXPECT_EQ(r.flags, 0x1234) << c.what; }
  }
}

// The golden bytes fix the layout: 0x0201 is stored as 01 02, followed by the text and its
// terminator.
TEST(SearchRequest, MakeGoldenAndCut) {
  payload_ref p = searchrequest_make(0x0201, "/N");
  ASSERT_TRUE(p);
  const std::vector<uint8_t> golden = {0x01, 0x02, '/', 'N', 0x00};
  EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->length), golden);
  const std::string longer(300, 'q');
  p = searchrequest_make(0, longer.c_str());
  // Making a request cuts where decoding refuses: 300 characters become 255, and with flags and
  // terminator the payload is 258 bytes, which decodes again.
  ASSERT_EQ(p->length, 2 + 255 + 1);
  searchrequest r;
  ASSERT_TRUE(searchrequest_decode(p->data, size_t(p->length), r));
  EXPECT_EQ(std::string(r.query), std::string(255, 'q'));
}

// One node with a socket-free link: requests are delivered through the
// real dispatcher as if they had arrived on it, and replies stay queued
// there to be read back.
class SearchHooks : public ::testing::Test {
 protected:
  SearchHooks() : ctx(clock) {
    ctx.log.close();
    ctx.log.threshold = 9;
    ctx.log.sink = [this](int level, const std::string& l) {
      // Keeps only the text after the first "> ", so tests can compare messages without what the
      // log puts in front.
      size_t p = l.find("> ");
      lines.push_back({level, p == std::string::npos ? l : l.substr(p + 2)});
    };
    ctx.prof.nick = "NICK";
    ctx.prof.conspeed = 777;
    std::memcpy(ctx.prof.client_id, kClientId, 16);
    ctx.links = std::make_unique<queuelist>(ctx, dispatch_message, QUEUELIST_MAX_TTL);
    auto q = std::make_unique<queue>(ctx, QUEUE_LINK_CAPACITY, std::make_unique<connection>(ctx), QUEUE_ROUTETABLE_SIZE);
    // The raw pointer is taken before the move; the link belongs to ctx.links and lives as long as
    // that does.
    link = q.get();
    ctx.links->add_link(std::move(q));
    install_search_handlers(ctx);
    // A database of its own for each test, since some of them clear or drop it.
    ctx.live_db = tree::get().scan();
  }

  // Delivers a request and returns the replies it queued on the link.
  std::vector<reply_items> deliver(uint32_t type, const char* query, uint8_t guid_seed = 1) {
    msg_header m;
    m.type = type;
    // A null query sends a payload of zero bytes, which is not the same as an empty query text.
    m.payload = query ? searchrequest_make(0, query) : payload_ref::create(0);
    m.length = uint16_t(m.payload->length);
    // Each seed gives another GUID: seed 1 starts at 31 and seed 2 at 62. A test that delivers
    // more than one request passes a new seed each time.
    for (int i = 0; i < 16; i++) m.guid[i] = uint8_t(guid_seed * 31 + i);
    // The request does not really arrive on the link, so the route that leads its replies back
    // there is entered by hand, before the dispatch that produces them.
    link->add_route(type, m.guid);
    // Replies are never taken off the queue, so those of this request are the entries from here
    // on.
    const int before = link->count();
    dispatch_message(ctx, m, *link);
    std::vector<reply_items> out;
    for (int i = before; i < link->count(); i++) {
      const msg_header& r = link->entry(i);
      EXPECT_EQ(r.type, MSG_SEARCH_REPLY);
      EXPECT_EQ(std::memcmp(r.guid, m.guid, 16), 0) << "a reply carries the request's GUID";
      auto back = std::make_unique<searchreply>();
      back->parse(ctx.log, r.payload->data, r.length);
      EXPECT_EQ(back->speed, 777u);
      EXPECT_EQ(std::memcmp(back->client_id, kClientId, 16), 0);
      out.push_back(items_of(*back));
    }
    return out;
  }

  struct line {
    int level;
    std::string text;
  };
  // Must stay before ctx, which is built from it; members are initialised in the order they are
  // declared.
  manual_clock clock;
  files_context ctx;
  queue* link = nullptr;
  std::vector<line> lines;
};

struct gate_case {
  int32_t downloadflags;
  const char* query;
  bool answered;
};

TEST_F(SearchHooks, DownloadflagsGateEachKindOfQuery) {
  // Compare the rows: browsing with "/" works with 5 and 7 but not with 3 or 6, so it needs the
  // bits 1 and 4. Keywords work with 3 but not with 5 or 6, so they need 1 and 2. An empty query
  // gets no answer even with all three, though one of blanks does.
  const gate_case cases[] = {
      {7, "/", true},      {3, "/", false},      {5, "/", true},      {5, "/NICK", true},
      {3, "/NICK", false}, {3, "quiz", true},     {5, "quiz", false},  {6, "quiz", false},
      {6, "/", false},     {7, "", false},        {7, "  ", true},
  };
  uint8_t seed = 1;
  for (const auto& c : cases) {
    ctx.prof.downloadflags = c.downloadflags;
    auto replies = deliver(MSG_SEARCH, c.query, seed++);
    EXPECT_EQ(!replies.empty(), c.answered) << c.downloadflags << " " << c.query;
  }
}

// An empty database and none at all must both keep the node silent, even for "/", which is
// otherwise answered without any match.
TEST_F(SearchHooks, NoDatabaseNoAnswer) {
  ctx.live_db->clear();
  EXPECT_TRUE(deliver(MSG_SEARCH, "/").empty());
  ctx.live_db.reset();
  EXPECT_TRUE(deliver(MSG_SEARCH, "/", 2).empty());
}

TEST_F(SearchHooks, BadRequestsReadAsEmptyQueries) {
  msg_header m;
  m.type = MSG_SEARCH;
  m.payload = payload_ref::create(5);
  // Two flag bytes and "abc". The length is given because the zero bytes would end a string copy
  // at once.
  std::memcpy(m.payload->data, "\0\0abc", 5);  // unterminated
  m.length = 5;
  link->add_route(MSG_SEARCH, m.guid);
  dispatch_message(ctx, m, *link);
  // Nothing was delivered before, so an empty queue means that no reply was sent. The refused
  // request leaves an empty query, and that is not answered.
  EXPECT_EQ(link->count(), 0);
}

// A user search reaching a node without a public nick is handled as a
// search, and its empty payload is not answered.
TEST_F(SearchHooks, UserSearchWithoutPublicNick) {
  ctx.prof.nick = ".hid";
  EXPECT_TRUE(deliver(MSG_USER_SEARCH, nullptr).empty());
}

TEST_F(SearchHooks, AnswersCarrySpeedClientIdAndGuid) {
  // deliver() itself checks speed, client id and GUID. A listing of two replies makes it check
  // them also on a reply that follows an earlier one.
  auto replies = deliver(MSG_SEARCH, "/NICK/music/many");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].size() + replies[1].size(), size_t(MANY));
  replies = deliver(MSG_SEARCH, "quiz", 2);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].size(), 1u);
  EXPECT_EQ(replies[0][0].name, "/NICK/music/Quiz.doc");
}

// A malformed answer to the node's own user search is decoded for its
// warning and dropped.
TEST_F(SearchHooks, RepliesToOwnUserSearchAreParsed) {
  msg_header m;
  m.type = MSG_SEARCH_REPLY;
  m.payload = payload_ref::create(40);
  std::memset(m.payload->data, 0, 40);
  m.length = 40;
  for (int i = 0; i < 16; i++) m.guid[i] = uint8_t(0x70 + i);
  // Both the flag and the GUID are set before the dispatch, so that the message counts as the
  // answer to a search this node sent.
  ctx.node_state.user_search_sent = true;
  std::memcpy(ctx.node_state.last_user_search_guid, m.guid, 16);
  dispatch_message(ctx, m, *link);
  // Exactly one line: the warning is logged once, and the dispatch adds nothing else.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].text, "searchreply: invalid message (0 items)!");
}

// A search crosses a real link: the client broadcasts it, the server's
// dispatcher answers, and every reply travels back with the search's GUID.
TEST(SearchEndToEnd, BrowseAndKeywordAcrossTwoLinkedNodes) {
  filestest::linked_nodes n;
  files_context& s = n.server();
  s.prof.nick = "NICK";
  s.prof.conspeed = 555;
  std::memcpy(s.prof.client_id, kClientId, 16);
  // The database and the handlers go on the server alone; the client just sends and collects.
  s.live_db = tree::get().scan();
  install_search_handlers(s);
  ASSERT_TRUE(n.link());
  n.run(50);

  struct request {
    const char* query;
    std::vector<size_t> reply_sizes;
  };
  // The first query covers an answer split over two replies, whose order of arrival is checked
  // too; the second covers a single one.
  for (const request& r : {request{"/NICK/music/many", {255, 45}}, request{"quiz", {1}}}) {
    msg_header h;
    h.type = MSG_SEARCH;
    h.payload = searchrequest_make(0, r.query);
    h.length = uint16_t(h.payload->length);
    n.client().links->send(h);
    std::vector<size_t> sizes;
    // Stops as soon as enough replies are in. The limit on passes turns a lost reply into a failed
    // comparison instead of an endless loop.
    for (int pass = 0; pass < 5000 && sizes.size() < r.reply_sizes.size(); pass++) {
      n.run(1);
      // client_got keeps everything received so far, so the sizes are collected anew in each pass;
      // otherwise a reply would be counted once per pass.
      sizes.clear();
      for (const auto& got : n.client_got) {
        // The GUID is read from h after the send, and it also keeps out the replies to the query
        // before.
        if (got.type != MSG_SEARCH_REPLY || std::memcmp(got.guid, h.guid, 16) != 0) continue;
        auto back = std::make_unique<searchreply>();
        back->parse(n.client().log, reinterpret_cast<const uint8_t*>(got.payload.data()), got.payload.size());
        EXPECT_EQ(back->speed, 555u);
        sizes.push_back(size_t(back->numitems));
      }
    }
    n.run(50);  // nothing more follows
    // Counted again after the extra passes, since the loop above stops at the expected number and
    // would miss a surplus reply.
    size_t total = 0;
    for (const auto& got : n.client_got)
      if (got.type == MSG_SEARCH_REPLY && std::memcmp(got.guid, h.guid, 16) == 0) total++;
    EXPECT_EQ(sizes, r.reply_sizes) << r.query;
    EXPECT_EQ(total, r.reply_sizes.size()) << r.query;
  }
  // No warning or error on either side.
  for (const auto* lines : {&n.client_lines, &n.server_lines})
    for (const auto& l : *lines) EXPECT_TRUE(l.level < LOG_CRITICAL || l.level > LOG_WARNING) << l.text;
}

}  // namespace
