// The walk of the share roots: which entries are shared, the order of the
// tables, id and metadata reuse, totals, time slicing and hostile trees.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "files/jpeg_info.h"
#include "files/mp3_info.h"
#include "tests/files/sharedb_test_util.h"
#include "tests/platform/os_traits.h"

using namespace sharedb_test;
namespace fs = std::filesystem;

namespace {

std::string sample(const char* name) { return std::string(KESTA_SOURCE_DIR) + "/tests/files/data/" + name; }

class ScanTest : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return tmp.file(rel); }
  temp_dir tmp;
  C_ShareDB db;
};

// ---- which files are shared ---------------------------------------------

struct filter_case {
  const char* label;
  const char* extlist;
  std::vector<std::string> shared;  // of the fixed set of names below, sorted
};

const std::vector<std::string> FILTER_NAMES = {
    "REPORT.DOC", "notes.txt", "paper.pdf", "noext", "trailing.", ".hidden.txt", ".profile", "a.b.TxT", "Book.Doc",
};

class ExtensionFilter : public ::testing::TestWithParam<filter_case> {};

TEST_P(ExtensionFilter, SharesExactlyTheAcceptedNames) {
  const filter_case& c = GetParam();
  // "trailing." is stored as "trailing" where names lose a trailing dot.
  for (const auto& n : c.shared)
    if (n == "trailing.") SKIP_WITHOUT_POSIX_FILE_NAMES();
  temp_dir tmp;
  for (const auto& n : FILTER_NAMES) make_file(tmp.file(n));
  C_ShareDB db;
  scan_tree(db, tmp.path(), c.extlist);
  EXPECT_EQ(sorted(listing(db)), sorted(c.shared));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ExtensionFilter,
    ::testing::Values(
        // Names beginning with a dot are never shared, whatever the list.
        filter_case{"star", "*", {"Book.Doc", "REPORT.DOC", "a.b.TxT", "noext", "notes.txt", "paper.pdf", "trailing."}},
        filter_case{"office", "ppt;doc;xls;txt;zip;", {"Book.Doc", "REPORT.DOC", "a.b.TxT", "notes.txt"}},
        filter_case{"dot_means_none", ".;txt", {"a.b.TxT", "noext", "notes.txt", "trailing."}},
        filter_case{"spaces_and_runs", " ;; PDF  doc;;", {"Book.Doc", "REPORT.DOC", "paper.pdf"}},
        filter_case{"empty", "", {}},
        filter_case{"star_among_others", "pdf;*", {"Book.Doc", "REPORT.DOC", "a.b.TxT", "noext", "notes.txt",
                                                   "paper.pdf", "trailing."}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ExtensionList, AnEntryPastTheBufferIsDroppedAndEndsTheList) {
  // Entries of eight bytes each (seven characters and a terminator): entry
  // 4,095 would end at byte 32,768 and leave no room for the end mark.
  std::string text;
  for (int i = 0; i < 4200; i++) {
    char e[16];
    std::snprintf(e, sizeof e, "e%06d;", i);
    text += e;
  }
  C_ShareDB db;
  db.set_extlist(text.c_str());
  EXPECT_TRUE(db.extension_accepted("e000000"));
  EXPECT_TRUE(db.extension_accepted("E004094"));
  EXPECT_FALSE(db.extension_accepted("e004095"));  // would end at byte 32,768
  EXPECT_FALSE(db.extension_accepted("e004199"));
}

TEST_F(ScanTest, UnfinishedDownloadsAndStateFilesAreNotShared) {
  make_file(at("movie.avi"), 10);
  make_file(at("movie.avi.KESTASTATE"), 10);
  make_file(at("orphan.kestastate"), 10);  // a state file without its target
  make_file(at("done.avi"), 10);
  make_file(at("Done.avi.kestastate"), 10);  // names compare exactly: not done.avi's
  make_file(at("elsewhere/done.avi.KESTASTATE"), 10);  // another directory's
  fs::create_directories(at("dirstate/x.txt.KESTASTATE"));  // any kind of entry counts
  make_file(at("dirstate/x.txt"), 1);
  scan_tree(db, tmp.path());
  EXPECT_EQ(listing(db), std::vector<std::string>{"done.avi"});
  // The same when slices end between a file and its state file.
  for (uint32_t step : {1u, 5u, 8u}) {
    C_ShareDB sliced;
    sliced.set_extlist("*");
    sliced.start_scan(tmp.path().c_str());
    ASSERT_GE(scan_all(sliced, nullptr, step), 0);
    EXPECT_EQ(listing(sliced), std::vector<std::string>{"done.avi"}) << step;
  }
}

TEST_F(ScanTest, HiddenDirectoriesAreNotWalked) {
  make_file(at(".git/config.txt"));
  make_file(at("visible/a.txt"));
  scan_tree(db, tmp.path());
  EXPECT_EQ(listing(db), std::vector<std::string>{"visible/a.txt"});
}

// ---- roots and order --------------------------------------------------------

TEST_F(ScanTest, TwoRootsLoseTheirTrailingSeparatorAndTheSecondIsWalkedFirst) {
  make_file(at("one/a.txt"));
  make_file(at("two/b.txt"));
  scan_tree(db, at("one") + "/;" + at("two"));
  ASSERT_EQ(db.dir_count(), 2);
  EXPECT_EQ(std::string(db.dir(0).path), at("two"));
  EXPECT_EQ(std::string(db.dir(1).path), at("one"));
  EXPECT_EQ(db.dir(1).root_len, int32_t(at("one").size()));
  EXPECT_EQ(full_paths(db), (std::vector<std::string>{at("two/b.txt"), at("one/a.txt")}));
}

TEST_F(ScanTest, MissingEmptyAndOverlongRootsAreSkipped) {
  make_file(at("real/a.txt"));
  std::string overlong = "/" + std::string(1100, 'x');
  scan_tree(db, ";" + at("missing") + ";;" + overlong + ";" + at("real") + ";");
  EXPECT_EQ(full_paths(db), std::vector<std::string>{at("real/a.txt")});
}

TEST_F(ScanTest, ARootListCutAtItsLimitDropsThePartialRoot) {
  make_file(at("real/a.txt"));
  // The list is longer than 4,095 characters; the root that the cut would
  // split is dropped instead of walked under a wrong name.
  std::string roots = at("real") + ";" + std::string(4200, 'y');
  scan_tree(db, roots);
  EXPECT_EQ(full_paths(db), std::vector<std::string>{at("real/a.txt")});
  // Without any separator before the cut the list is empty.
  scan_tree(db, std::string(4200, 'z'));
  EXPECT_EQ(db.file_count(), 0);
}

TEST_F(ScanTest, WalkIsDepthFirstWithContiguousSubtrees) {
  for (const char* f : {"top.txt", "a/a1.txt", "a/a2.txt", "a/x/ax.txt", "a/x/deep/axd.txt", "a/y/ay.txt",
                        "b/b1.txt", "b/z/bz.txt", "c/c1.txt", "top2.txt"})
    make_file(at(f));
  fs::create_directories(at("empty/inner"));
  scan_tree(db, tmp.path());
  std::vector<std::string> l = listing(db);
  ASSERT_EQ(l.size(), 10u);

  // The root's own files come first: subdirectories are only pushed while
  // their parent is listed.
  EXPECT_EQ(sorted({l[0], l[1]}), (std::vector<std::string>{"top.txt", "top2.txt"}));
  // Every directory's files, and all files below it, form one run.
  for (const char* d : {"a", "a/x", "a/x/deep", "a/y", "b", "b/z", "c"}) {
    std::string prefix = std::string(d) + "/";
    std::vector<size_t> at_idx;
    for (size_t i = 0; i < l.size(); i++)
      if (l[i].compare(0, prefix.size(), prefix) == 0) at_idx.push_back(i);
    ASSERT_FALSE(at_idx.empty()) << d;
    EXPECT_EQ(at_idx.back() - at_idx.front() + 1, at_idx.size()) << "subtree " << d << " is split";
  }
  // A directory is recorded once, with its first file; empty ones never.
  std::set<std::string> paths;
  for (int32_t i = 0; i < db.dir_count(); i++) EXPECT_TRUE(paths.insert(db.dir(i).path).second);
  EXPECT_EQ(db.dir_count(), 8);
  EXPECT_EQ(paths.count(at("empty")), 0u);
  for (int32_t i = 0; i < db.file_count(); i++) EXPECT_EQ(db.file(i).id, i);
  EXPECT_EQ(db.next_id(), 10);
}

// ---- ids and metadata across rescans -------------------------------------

class RescanTest : public ScanTest {
 protected:
  void SetUp() override {
    make_file(at("music/song.txt"), 100, 1000);
    make_file(at("music/other.txt"), 200, 2000);
    make_file(at("docs/a.txt"), 300, 3000);
    make_file(at("docs/b.txt"), 400, 4000);
    make_file(at("top.txt"), 500, 5000);
    scan_tree(old, tmp.path());
    ASSERT_EQ(old.next_id(), 5);
  }
  C_ShareDB old;
};

TEST_F(RescanTest, UnchangedTreeKeepsEveryId) {
  scan_tree(db, tmp.path(), "*", &old);
  EXPECT_TRUE(db.reuse_ids());
  ASSERT_EQ(db.file_count(), 5);
  for (const auto& e : listing(old)) EXPECT_EQ(id_of(db, e), id_of(old, e)) << e;
  EXPECT_EQ(db.next_id(), 5);
}

TEST_F(RescanTest, ChangedFilesGetNewIdsAndTheRestKeepTheirs) {
  make_file(at("music/song.txt"), 101, 1000);   // size changed
  make_file(at("docs/a.txt"), 300, 3001);       // time changed
  make_file(at("docs/new.txt"), 1, 1);          // new
  fs::remove(at("top.txt"));                    // gone
  scan_tree(db, tmp.path(), "*", &old);
  EXPECT_EQ(id_of(db, "music/other.txt"), id_of(old, "music/other.txt"));
  EXPECT_EQ(id_of(db, "docs/b.txt"), id_of(old, "docs/b.txt"));
  std::set<int32_t> fresh = {id_of(db, "music/song.txt"), id_of(db, "docs/a.txt"), id_of(db, "docs/new.txt")};
  EXPECT_EQ(fresh, (std::set<int32_t>{5, 6, 7}));
  EXPECT_EQ(db.next_id(), 8);
}

TEST_F(RescanTest, ADirectoryMovedInTheOrderIsStillFound) {
  // A new directory walked before the others makes the search wrap.
  make_file(at("zzz_new/n.txt"));
  make_file(at("aaa_new/n.txt"));
  scan_tree(db, tmp.path(), "*", &old);
  for (const auto& e : listing(old)) EXPECT_EQ(id_of(db, e), id_of(old, e)) << e;
}

TEST_F(ScanTest, AnOldTableInAnotherOrderStillGivesEveryId) {
  for (int i = 0; i < 6; i++) make_file(at("one/f" + std::to_string(i) + ".txt"), i);
  C_ShareDB first;
  scan_tree(first, at("one"));
  // The same records with the files of the directory in reverse order.
  temp_dir store;
  std::string cache = store.file("reversed.pr2");
  ASSERT_EQ(first.save(cache), 0);
  std::string b = read_file(cache);
  const size_t files_at = SHAREDB_CACHE_HEADER + SHAREDB_CACHE_DIR_RECORD + 4;
  auto rec_at = [&](int i) { return files_at + size_t(i) * SHAREDB_CACHE_FILE_RECORD; };
  std::vector<std::string> recs;
  for (int i = 0; i < 6; i++) recs.push_back(b.substr(rec_at(i), SHAREDB_CACHE_FILE_RECORD));
  for (int i = 0; i < 6; i++) b.replace(rec_at(i), SHAREDB_CACHE_FILE_RECORD, recs[size_t(5 - i)]);
  ASSERT_EQ(write_file_atomically(cache, b.data(), b.size()), 0);
  C_ShareDB old;
  ASSERT_TRUE(old.load(cache));
  ASSERT_EQ(listing(old).front(), listing(first).back());

  scan_tree(db, at("one"), "*", &old);
  for (const auto& e : listing(first)) EXPECT_EQ(id_of(db, e), id_of(first, e)) << e;
  EXPECT_EQ(db.next_id(), 6);
}

TEST_F(RescanTest, IdsRestartAtZeroWhenTheOldNextIdReachedTheLimit) {
  // Old ids far from 0..4 and a next id at the limit, through the cache.
  temp_dir store;  // outside the share, or the walk would find the cache
  std::string cache = store.file("old.pr2");
  ASSERT_EQ(old.save(cache), 0);
  std::string bytes = read_file(cache);
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) bytes[off + i] = char(v >> (8 * i));
  };
  size_t files_at = SHAREDB_CACHE_HEADER + size_t(old.dir_count()) * SHAREDB_CACHE_DIR_RECORD + 4;
  for (int32_t i = 0; i < old.file_count(); i++)
    put32(files_at + size_t(i) * SHAREDB_CACHE_FILE_RECORD + 340, uint32_t(0x10000 + i));

  struct limit_case {
    uint32_t next_id;
    bool reuse;
  };
  for (limit_case c : {limit_case{0x60000000u, false}, limit_case{0x7FFFFFFFu, false}, limit_case{0x5FFFFFFFu, true}}) {
    SCOPED_TRACE(c.next_id);
    put32(24, c.next_id);
    ASSERT_EQ(write_file_atomically(cache, bytes.data(), bytes.size()), 0);
    C_ShareDB loaded;
    ASSERT_TRUE(loaded.load(cache));
    scan_tree(db, tmp.path(), "*", &loaded);
    EXPECT_EQ(db.reuse_ids(), c.reuse);
    std::set<int32_t> ids;
    for (int32_t i = 0; i < db.file_count(); i++) ids.insert(db.file(i).id);
    if (c.reuse) {
      EXPECT_EQ(ids, (std::set<int32_t>{0x10000, 0x10001, 0x10002, 0x10003, 0x10004}));
    } else {
      EXPECT_EQ(ids, (std::set<int32_t>{0, 1, 2, 3, 4}));
      EXPECT_EQ(db.next_id(), 5);
    }
  }
}

TEST_F(ScanTest, MetadataIsReadForMediaAndCarriedOverUnread) {
  make_file_with(at("pics/SHOT.JPG"), read_file(sample("baseline_640x480.jpg")), 7000);
  make_file_with(at("pics/copy.jfif"), read_file(sample("progressive_457x123.jpg")), 7000);
  make_file_with(at("pics/song.Mp3"), read_file(sample("cbr128_44k_joint.mp3")), 7000);
  make_file_with(at("pics/not_a_picture.txt"), read_file(sample("baseline_640x480.jpg")), 7000);
  scan_tree(db, tmp.path());

  char mp3_text[256] = {};
  std::string mp3 = read_file(sample("cbr128_44k_joint.mp3"));
  memory_media_source src(reinterpret_cast<const uint8_t*>(mp3.data()), mp3.size());
  mp3_read_info(src, mp3_text, sizeof mp3_text, uint32_t(mp3.size()));
  ASSERT_NE(mp3_text[0], 0);

  std::map<std::string, std::string> want = {{"pics/SHOT.JPG", "JPEG 640x480"},
                                             {"pics/copy.jfif", "JPEG 457x123"},
                                             {"pics/song.Mp3", mp3_text},
                                             {"pics/not_a_picture.txt", ""}};
  auto metas = [](const C_ShareDB& d) {
    std::map<std::string, std::string> m;
    std::vector<std::string> l = listing(d);
    for (size_t i = 0; i < l.size(); i++) m[l[i]] = d.file(int32_t(i)).meta ? d.file(int32_t(i)).meta : "";
    return m;
  };
  EXPECT_EQ(metas(db), want);
  for (int32_t i = 0; i < db.file_count(); i++) {
    const char* m = db.file(i).meta;
    EXPECT_LE(m ? std::strlen(m) : 0, SHAREDB_META_MAX);
  }

  // Same size and time but other content: the old text is taken, the file
  // is not read again. With a changed time it is read again.
  std::string other = read_file(sample("baseline_640x480.jpg"));
  other[0] = 0;  // no longer a JPEG
  make_file_with(at("pics/SHOT.JPG"), other, 7000);
  C_ShareDB again;
  scan_tree(again, tmp.path(), "*", &db);
  EXPECT_EQ(metas(again), want);
  make_file_with(at("pics/SHOT.JPG"), other, 7001);
  C_ShareDB third;
  scan_tree(third, tmp.path(), "*", &again);
  EXPECT_EQ(metas(third)["pics/SHOT.JPG"], "");
}

// ---- totals ---------------------------------------------------------------

TEST_F(ScanTest, TotalsCarryWholeMebibytes) {
  const int64_t six_tenths = 629146;  // 0.6 MiB
  make_file(at("a.bin"), six_tenths, 100);
  make_file(at("b.bin"), six_tenths, 300);
  make_file(at("big.iso"), int64_t(5) << 30, 200);
  scan_tree(db, tmp.path());
  EXPECT_EQ(db.total_mb(), 1u + 5u * 1024u);
  EXPECT_EQ(db.total_rem(), uint32_t(2 * six_tenths - (1 << 20)));
  EXPECT_EQ(db.newest_mtime(), 300);
  int32_t big = id_of(db, "big.iso");
  uint32_t lo = 0, hi = 0;
  std::string path, meta = "junk";
  ASSERT_TRUE(db.find_file(big, &path, &meta, &lo, &hi));
  EXPECT_EQ(path, at("big.iso"));
  EXPECT_EQ(meta, "");
  EXPECT_EQ(lo, 1u << 30);
  EXPECT_EQ(hi, 1u);
}

// ---- time slicing -----------------------------------------------------------

TEST_F(ScanTest, ASliceEndsAtTheBudgetAndTheNextGoesOnWithTheNextEntry) {
  for (int i = 0; i < 40; i++) make_file(at("f" + std::to_string(i) + ".txt"));
  db.set_extlist("*");
  db.start_scan(tmp.path().c_str());
  // Every read moves the tick by 1 ms: the first read sets the deadline,
  // and the 15th read after an entry reaches it. A directory's entries are
  // counted once as they are listed and once as they are recorded.
  stepping_clock clock(1);
  std::vector<int32_t> counts;
  for (int32_t r; (r = db.scan_step(clock, 15, nullptr)) != SHAREDB_SCAN_IDLE;) counts.push_back(r);
  // 15, 15 and 10 listed (then 5 recorded), 15, 15, and the last 5: the
  // walk ends in that slice.
  EXPECT_EQ(counts, (std::vector<int32_t>{0, 0, 5, 20, 35, 40}));
  EXPECT_FALSE(db.scanning());
  std::vector<std::string> l = listing(db);
  EXPECT_EQ(std::set<std::string>(l.begin(), l.end()).size(), 40u) << "an entry was lost or repeated";

  // The same walk in one slice gives the same table in the same order.
  C_ShareDB whole;
  scan_tree(whole, tmp.path());
  EXPECT_EQ(listing(whole), l);
}

TEST_F(ScanTest, SlicedWalkOfATreeEqualsAnUnslicedOne) {
  for (int d = 0; d < 6; d++)
    for (int f = 0; f < 7; f++) make_file(at("d" + std::to_string(d) + "/s/f" + std::to_string(f) + ".txt"));
  for (int d = 0; d < 30; d++) fs::create_directories(at("hollow/e" + std::to_string(d)));
  C_ShareDB whole;
  scan_tree(whole, tmp.path());
  db.set_extlist("*");
  db.start_scan(tmp.path().c_str());
  int slices = scan_all(db, nullptr, 7);  // a slice covers about two entries
  EXPECT_GT(slices, 20);
  EXPECT_EQ(listing(db), listing(whole));
}

TEST_F(ScanTest, ATickThatWrapsStillEndsTheSlice) {
  for (int i = 0; i < 20; i++) make_file(at("f" + std::to_string(i) + ".txt"));
  db.set_extlist("*");
  db.start_scan(tmp.path().c_str());
  stepping_clock clock(1, 0xFFFFFFF8u);
  // The deadline lies past the wrap; compared as plain numbers every tick
  // before the wrap would look late, and each slice would take one entry.
  EXPECT_EQ(db.scan_step(clock, 15, nullptr), 0);
  EXPECT_EQ(clock.reads, 16);
  EXPECT_EQ(db.scan_step(clock, 15, nullptr), 10);
}

// ---- hostile trees ------------------------------------------------------------

TEST_F(ScanTest, SymbolicLinksAreNeverFollowed) {
  SKIP_WITHOUT_SYMLINKS(at(""));
  make_file(at("share/real.txt"));
  make_file(at("outside/secret.txt"));
  fs::create_directory_symlink(at("share"), at("share/loop"));
  fs::create_directory_symlink(at("outside"), at("share/escape"));
  fs::create_symlink(at("outside/secret.txt"), at("share/link.txt"));
  fs::create_symlink(at("nowhere"), at("share/dangling.txt"));
  db.set_extlist("*");
  db.start_scan(at("share").c_str());
  ASSERT_GE(scan_all(db, nullptr, 0, 1000), 0) << "the walk did not end";
  EXPECT_EQ(listing(db), std::vector<std::string>{"real.txt"});
}

TEST_F(ScanTest, DirectoriesBeyondThePathLimitAreSkippedNotCut) {
  SKIP_WITHOUT_LONG_PATHS();
  // Nested names of 200 characters pass 1,023 characters after a few
  // levels; a cut path would name another directory (or one already walked).
  std::string rel;
  for (int level = 1; level <= 7; level++) {
    rel += (rel.empty() ? "" : "/") + std::string(200, char('a' + level));
    make_file(at(rel + "/f.txt"));
  }
  db.set_extlist("*");
  db.start_scan(tmp.path().c_str());
  ASSERT_GE(scan_all(db, nullptr, 0, 1000), 0);
  for (int32_t i = 0; i < db.dir_count(); i++) EXPECT_LE(std::strlen(db.dir(i).path), SHAREDB_PATH_MAX);
  size_t expected = 0;
  std::string p = tmp.path();
  for (int level = 1; level <= 7; level++) {
    p += "/" + std::string(200, char('a' + level));
    if (p.size() <= SHAREDB_PATH_MAX) expected++;
  }
  EXPECT_EQ(size_t(db.file_count()), expected);
  EXPECT_GT(expected, 0u);
  EXPECT_LT(expected, 7u);
}

TEST_F(ScanTest, StartingAgainDropsTheRunningWalkAndTheTables) {
  for (int i = 0; i < 30; i++) make_file(at("f" + std::to_string(i) + ".txt"));
  db.set_extlist("*");
  db.start_scan(tmp.path().c_str());
  stepping_clock clock(1);
  EXPECT_EQ(db.scan_step(clock, 15, nullptr), 0);
  EXPECT_EQ(db.scan_step(clock, 15, nullptr), 0);
  EXPECT_EQ(db.scan_step(clock, 15, nullptr), 15);
  db.start_scan(tmp.path().c_str());
  EXPECT_EQ(db.file_count(), 0);
  EXPECT_EQ(db.total_mb(), 0u);
  ASSERT_GE(scan_all(db), 0);
  EXPECT_EQ(db.file_count(), 30);
  // Without an old database ids start at 0 again.
  EXPECT_EQ(db.next_id(), 30);
}

TEST_F(ScanTest, TablesGrowInBlocksOfTheirStep) {
  for (int i = 0; i < 2049; i++) make_file(at("d" + std::to_string(i % 513) + "/f" + std::to_string(i) + ".txt"));
  scan_tree(db, tmp.path());
  EXPECT_EQ(db.file_count(), 2049);
  EXPECT_EQ(db.file_capacity(), 4096);
  EXPECT_EQ(db.dir_count(), 513);
  EXPECT_EQ(db.dir_capacity(), 1024);
  db.clear();
  EXPECT_EQ(db.file_capacity(), 0);
  EXPECT_EQ(db.next_id(), 2049);  // clear keeps the id counter
}

}  // namespace
