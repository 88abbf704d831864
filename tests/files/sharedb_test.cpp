// The share databases over a node's life: start-up from the cache and a
// scan, the per-tick slice, replacement when a scan ends, rescans on
// reload and on the refresh timer, the cache at exit, and the log lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/sharedb_manage.h"
#include "tests/files/sharedb_test_util.h"

using namespace sharedb_test;
namespace fs = std::filesystem;

namespace {

struct logged_line {
  int level;
  std::string text;  // from "DB: " on, or the whole line
};

class Lifecycle : public ::testing::Test {
 protected:
  // ctx is built from clock, so clock has to stay declared ahead of it: members are constructed in
  // the order of their declaration.
  Lifecycle() : ctx(clock) {
    ctx.profile_base = store.file("default");
    ctx.log.close();
    ctx.log.threshold = 9;
    ctx.log.sink = [this](int level, const std::string& line) {
      // The operator's summary at level 2 is a test of its own.
      if (level == LOG_CRITICAL) return;
      // The prefix ahead of "DB: " is cut so that tests compare fixed text. A line without that
      // mark is kept whole and escapes the level 5 check below, which is how the level 3 report of
      // an unwritable cache gets through.
      size_t at = line.find("DB: ");
      lines.push_back({level, at == std::string::npos ? line : line.substr(at)});
      // Every line of the database's life is informational.
      if (at != std::string::npos) {
        EXPECT_EQ(level, 5) << line;
      }
    };
    ctx.settings->set_string("databasepath", share.path().c_str());
    // File i is i bytes long with time 1000 + i, so the tree adds up to 780 bytes and its newest
    // time is 1039.
    for (int i = 0; i < 40; i++) make_file(share.file("f" + std::to_string(i) + ".txt"), i, 1000 + uint32_t(i));
  }

  // One main tick's share steps: the slice first, the rescan check later.
  bool tick() {
    // The result tells whether the slice left a scan running, not whether one runs after the tick:
    // a rescan that sharedb_autorescan starts here still gives false.
    bool scanning = sharedb_run(ctx);
    sharedb_autorescan(ctx, scanning);
    return scanning;
  }
  // Ticks until no scan runs; returns the live file count seen after each
  // tick that still scanned.
  std::vector<int32_t> tick_until_idle() {
    std::vector<int32_t> seen;
    // The tick that ends the scan returns false and adds no count, so the end state has to be
    // checked through live(ctx). The limit of 1000 keeps a scan that does not end from hanging the
    // test, and -1 stands for no live database.
    for (int i = 0; i < 1000 && tick(); i++) seen.push_back(live(ctx) ? live(ctx)->file_count() : -1);
    return seen;
  }
  // Hands over the lines since the last call and empties the list, so each comparison covers one
  // phase. A bare texts() throws away lines that a test does not care about.
  std::vector<std::string> texts() {
    std::vector<std::string> t;
    for (const auto& l : lines) t.push_back(l.text);
    lines.clear();
    return t;
  }
  // A cache of the current tree, as a finished earlier run left it.
  void write_cache() {
    C_ShareDB db;
    scan_tree(db, share.path());
    ASSERT_EQ(db.save(sharedb_cache_path(ctx)), 0);
  }

  temp_dir share;
  temp_dir store;
  stepping_clock clock{1};  // 15 entries per slice
  files_context ctx;
  std::vector<logged_line> lines;
};

using lines_t = std::vector<std::string>;

TEST_F(Lifecycle, WithoutACacheTheScanningDatabaseIsLiveAtOnce) {
  sharedb_startup(ctx);
  EXPECT_EQ(texts(), (lines_t{"DB: reinitializing database", "DB: making scanning db live"}));
  ASSERT_NE(live(ctx), nullptr);
  EXPECT_EQ(sharedb_scanning(ctx), live(ctx));
  EXPECT_FALSE(sharedb_ready(ctx));

  // Each file takes one entry to list and one to record. With 15 entries a slice, two slices list
  // 30 names, the third lists the last 10 and records 5 files, and the next ones bring 20, 35 and
  // 40.
  const C_ShareDB* first = live(ctx);
  // Search results grow while the walk runs, in the same object.
  // Two slices list the first entries before any file is recorded.
  EXPECT_EQ(tick_until_idle(), (std::vector<int32_t>{0, 0, 5, 20, 35, 40}));
  EXPECT_EQ(live(ctx), first);
  // The "(cached)" line comes from the first tick, not from sharedb_startup, and reports 0 when
  // there is no cache file to read.
  EXPECT_EQ(texts(), (lines_t{"DB: 0 files (cached)", "DB: Scanned 40",
                              "DB: removing temp database reference, scanning done"}));
  EXPECT_EQ(sharedb_scanning(ctx), nullptr);
  EXPECT_TRUE(sharedb_ready(ctx));
}

TEST_F(Lifecycle, ACachedDatabaseAnswersUntilTheScanEnds) {
  write_cache();
  make_file(share.file("late.txt"));
  sharedb_startup(ctx);
  EXPECT_EQ(texts(), (lines_t{"DB: reinitializing database"}));
  const C_ShareDB* cached = live(ctx);
  ASSERT_NE(cached, nullptr);
  EXPECT_NE(sharedb_scanning(ctx), cached);
  int32_t id_before = id_of(*cached, "f7.txt");

  std::vector<int32_t> seen = tick_until_idle();
  EXPECT_EQ(seen, std::vector<int32_t>(6, 40));
  EXPECT_EQ(texts(), (lines_t{"DB: 40 files (cached)", "DB: Scanned 41",
                              "DB: replacing old database with temp database"}));
  ASSERT_NE(live(ctx), nullptr);
  EXPECT_EQ(live(ctx)->file_count(), 41);
  // The scan takes over the ids of files the old database knew, so f7.txt keeps its id and
  // late.txt gets the next unused one, 40 after 0 to 39.
  EXPECT_EQ(id_of(*live(ctx), "f7.txt"), id_before);
  EXPECT_EQ(id_of(*live(ctx), "late.txt"), 40);
  EXPECT_EQ(sharedb_scanning(ctx), nullptr);
}

TEST_F(Lifecycle, ReinitializingDropsASeparateScanAndStartsAfresh) {
  write_cache();
  sharedb_startup(ctx);
  tick();
  texts();
  sharedb_reinit(ctx);
  // The temp database can go because it is not the live one; the next test, where both are the
  // same object, sees no such line.
  EXPECT_EQ(texts(), (lines_t{"DB: reinitializing database", "DB: deleting temp db"}));
  ASSERT_NE(sharedb_scanning(ctx), nullptr);
  EXPECT_NE(sharedb_scanning(ctx), live(ctx));
  EXPECT_EQ(sharedb_scanning(ctx)->file_count(), 0);
  tick_until_idle();
  EXPECT_EQ(texts(), (lines_t{"DB: Scanned 40", "DB: replacing old database with temp database"}));
}

TEST_F(Lifecycle, ReinitializingDuringALiveScanKeepsWhatWasFoundAnswering) {
  sharedb_startup(ctx);
  for (int i = 0; i < 3; i++) tick();
  const C_ShareDB* partial = live(ctx);
  ASSERT_EQ(partial->file_count(), 5);
  texts();
  sharedb_reinit(ctx);
  EXPECT_EQ(texts(), (lines_t{"DB: reinitializing database"}));
  EXPECT_EQ(live(ctx), partial);
  EXPECT_FALSE(partial->scanning()) << "the old walk stops where it was";
  EXPECT_NE(sharedb_scanning(ctx), partial);
  // The new walk fills a separate database, so the last slice still sees the 5 old files and the
  // tick that ends the scan brings 40.
  EXPECT_EQ(tick_until_idle().back(), 5);
  EXPECT_EQ(live(ctx)->file_count(), 40);
}

TEST_F(Lifecycle, WithoutCacheSavingTheScanIsLiveWithoutReplacingAnything) {
  ctx.settings->set_string("db_save", "0");
  write_cache();  // present, but not to be read
  sharedb_startup(ctx);
  // With db_save off the scan goes live without the "making scanning db live" line, and the count
  // of 0 below shows that the 40 files of the cache were not read.
  EXPECT_EQ(texts(), (lines_t{"DB: reinitializing database"}));
  ASSERT_NE(live(ctx), nullptr);
  EXPECT_EQ(live(ctx)->file_count(), 0);
  tick_until_idle();
  EXPECT_EQ(texts(), (lines_t{"DB: Scanned 40", "DB: removing temp database reference, scanning done"}));
}

struct no_scan_case {
  const char* label;
  const char* scanonstartup;
  // 7 and 6 differ in the lowest bit, whose absence turns sharing off. Each case closes one of the
  // two conditions and leaves the other open, so each is shown to stop the scan by itself.
  int32_t downloadflags;
};

class NoScanAtStartup : public Lifecycle, public ::testing::WithParamInterface<no_scan_case> {};

TEST_P(NoScanAtStartup, OnlyTheCacheIsOpened) {
  write_cache();
  ctx.settings->set_string("scanonstartup", GetParam().scanonstartup);
  ctx.prof.downloadflags = GetParam().downloadflags;
  sharedb_startup(ctx);
  EXPECT_EQ(sharedb_scanning(ctx), nullptr);
  EXPECT_FALSE(tick());
  EXPECT_EQ(texts(), (lines_t{"DB: 40 files (cached)"}));
  EXPECT_TRUE(sharedb_ready(ctx));
}

INSTANTIATE_TEST_SUITE_P(Settings, NoScanAtStartup,
                         ::testing::Values(no_scan_case{"scanonstartup_off", "0", 7},
                                           no_scan_case{"sharing_off", "1", 6}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Lifecycle, AReloadDuringAScanStartsNoSecondScan) {
  sharedb_startup(ctx);
  ASSERT_TRUE(tick());
  const C_ShareDB* running = sharedb_scanning(ctx);
  texts();
  sharedb_request_rescan(ctx);
  // The slice leaves the scan running, so sharedb_autorescan gets true and clears the request
  // instead of keeping it for later.
  EXPECT_TRUE(tick());
  EXPECT_FALSE(ctx.rescan_requested) << "a request meeting a scan is dropped";
  EXPECT_EQ(sharedb_scanning(ctx), running);
  tick_until_idle();
  EXPECT_EQ(texts(), (lines_t{"DB: Scanned 40", "DB: removing temp database reference, scanning done"}));
  // The dropped request does not come back later.
  EXPECT_FALSE(tick());
  EXPECT_EQ(sharedb_scanning(ctx), nullptr);
}

TEST_F(Lifecycle, AReloadAtRestStartsARescanInTheSameTick) {
  write_cache();
  ctx.settings->set_string("scanonstartup", "0");
  sharedb_startup(ctx);
  const C_ShareDB* cached = live(ctx);
  texts();
  sharedb_request_rescan(ctx);
  EXPECT_FALSE(tick());  // nothing ran in this tick's slice yet
  EXPECT_EQ(texts(), (lines_t{"DB: 40 files (cached)", "DB: initiating autorescan of files"}));
  ASSERT_NE(sharedb_scanning(ctx), nullptr);
  EXPECT_EQ(live(ctx), cached);  // the cache keeps answering
  tick_until_idle();
  EXPECT_EQ(texts(), (lines_t{"DB: Scanned 40", "DB: replacing old database with temp database"}));
}

TEST_F(Lifecycle, ARescanWithNothingLiveMakesTheScanLive) {
  // Both settings off leave startup with neither a cache nor a scan. No live database could answer
  // while the rescan runs, so the new one takes that place at once.
  ctx.settings->set_string("db_save", "0");
  ctx.settings->set_string("scanonstartup", "0");
  sharedb_startup(ctx);
  EXPECT_EQ(live(ctx), nullptr);
  sharedb_request_rescan(ctx);
  tick();
  EXPECT_EQ(texts(), (lines_t{"DB: initiating autorescan of files", "DB: making scanning db live"}));
  ASSERT_NE(live(ctx), nullptr);
  EXPECT_EQ(sharedb_scanning(ctx), live(ctx));
}

TEST_F(Lifecycle, TheRefreshTimerArmsAfterAScanAndFiresAfterTheInterval) {
  ctx.prof.dorefresh = 1;
  // 2 minutes, which gives the 120 seconds used below. Reading the tick does not move
  // clock.seconds, so the armed time can be checked exactly.
  ctx.settings->set_string("refreshint", "2");
  sharedb_startup(ctx);
  while (tick()) EXPECT_EQ(ctx.next_rescan, 0u) << "armed while scanning";
  // The tick whose slice found the end arms the timer.
  EXPECT_EQ(ctx.next_rescan, clock.seconds + 120);
  texts();
  std::vector<int32_t> ids;
  for (int i = 0; i < 40; i++) ids.push_back(id_of(*live(ctx), "f" + std::to_string(i) + ".txt"));

  clock.seconds += 120;  // not yet past
  tick();
  EXPECT_EQ(sharedb_scanning(ctx), nullptr);
  // The time has to be past next_rescan, not equal to it: 120 seconds after arming nothing starts,
  // 121 seconds after it the rescan does.
  clock.seconds += 1;
  tick();
  EXPECT_EQ(texts(), (lines_t{"DB: initiating autorescan of files"}));
  EXPECT_NE(sharedb_scanning(ctx), nullptr);
  EXPECT_EQ(ctx.next_rescan, 0u);
  // The rescan keeps every id, since nothing changed.
  tick_until_idle();
  for (int i = 0; i < 40; i++) EXPECT_EQ(id_of(*live(ctx), "f" + std::to_string(i) + ".txt"), ids[size_t(i)]);
}

TEST_F(Lifecycle, WithoutRefreshTheTimerNeverArms) {
  sharedb_startup(ctx);
  tick_until_idle();
  for (int i = 0; i < 5; i++) {
    clock.seconds += 100000;
    EXPECT_FALSE(tick());
  }
  EXPECT_EQ(ctx.next_rescan, 0u);
}

TEST_F(Lifecycle, ExitSavesAFinishedDatabase) {
  sharedb_startup(ctx);
  tick_until_idle();
  sharedb_shutdown(ctx);
  EXPECT_EQ(live(ctx), nullptr);
  C_ShareDB back;
  ASSERT_TRUE(back.load(sharedb_cache_path(ctx)));
  EXPECT_EQ(back.file_count(), 40);
  // The next id comes back with the files, so a file found after a restart does not get an id
  // already in use.
  EXPECT_EQ(back.next_id(), 40);
}

TEST_F(Lifecycle, ExitNeverSavesADatabaseStillBeingFilled) {
  sharedb_startup(ctx);
  tick();
  // Makes sure the unfinished scan is the live database. Saving it would give the next start a
  // cache that lacks files.
  ASSERT_EQ(sharedb_scanning(ctx), live(ctx));
  sharedb_shutdown(ctx);
  EXPECT_FALSE(fs::exists(sharedb_cache_path(ctx)));
}

TEST_F(Lifecycle, ExitDuringARescanSavesTheDatabaseThatAnswered) {
  write_cache();
  make_file(share.file("late.txt"));
  sharedb_startup(ctx);
  tick();
  sharedb_shutdown(ctx);
  C_ShareDB back;
  ASSERT_TRUE(back.load(sharedb_cache_path(ctx)));
  // 40 and not 41: late.txt was known to the unfinished scan at most, and that one is not saved.
  EXPECT_EQ(back.file_count(), 40);
}

TEST_F(Lifecycle, ExitWithoutCacheSavingWritesNothing) {
  ctx.settings->set_string("db_save", "0");
  sharedb_startup(ctx);
  tick_until_idle();
  sharedb_shutdown(ctx);
  EXPECT_FALSE(fs::exists(sharedb_cache_path(ctx)));
}

TEST_F(Lifecycle, ACacheThatCannotBeWrittenIsReported) {
  // The folder gone is not created, so writing the cache fails. The cache path is profile_base
  // with .pr2 added.
  ctx.profile_base = store.file("gone/default");
  sharedb_startup(ctx);
  tick_until_idle();
  texts();
  sharedb_shutdown(ctx);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_NE(lines[0].text.find(store.file("gone/default.pr2")), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find("No such file or directory"), std::string::npos) << lines[0].text;
}

TEST_F(Lifecycle, TheExtensionListIsReadWhenAScanStarts) {
  make_file(share.file("keep.doc"));
  ctx.settings->set_string("use_extlist", "1");
  ctx.settings->set_string("extlist", "doc");
  sharedb_startup(ctx);
  tick_until_idle();
  EXPECT_EQ(listing(*live(ctx)), lines_t{"keep.doc"});
  ctx.settings->set_string("use_extlist", "0");
  sharedb_request_rescan(ctx);
  // This tick starts the scan and returns false, so tick_until_idle() alone would stop at once,
  // before any slice.
  tick();
  tick_until_idle();
  EXPECT_EQ(live(ctx)->file_count(), 41);
}

TEST_F(Lifecycle, TotalsForTheNodeEntryAndWhois) {
  uint32_t files = 9, mb = 9, newest = 9;
  sharedb_totals(ctx, files, mb, newest);
  EXPECT_EQ(files + mb + newest, 27u) << "untouched without a live database";
  EXPECT_EQ(sharedb_whois_total_mb(ctx), 0u);
  // 3 MB exactly; the 780 bytes of the other files do not make a fourth. Time 5000 is above their
  // 1039, so newest has to come from this file.
  make_file(share.file("big.bin"), int64_t(3) << 20, 5000);
  sharedb_startup(ctx);
  tick_until_idle();
  sharedb_totals(ctx, files, mb, newest);
  EXPECT_EQ(files, 41u);
  EXPECT_EQ(mb, 3u);
  EXPECT_EQ(newest, 5000u);
  EXPECT_EQ(sharedb_whois_total_mb(ctx), 3u);
}

}  // namespace
