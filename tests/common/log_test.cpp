/*
 * Checks the logger's line format, level filter, line counter, file handling and tap, with a
 * manual clock so that the time stamps are fixed text. Tests of the lines themselves close the
 * stream and catch each line through the sink, which still runs; the file tests read back what
 * reached the disk. The line number ends the stamp, so it also shows which writes were counted.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/platform/os_traits.h"
#include "tests/platform/temp_dir.h"

namespace {

struct Captured {
  std::vector<std::string> lines;
};

// 2004-12-21 14:05:09 UTC; the manual clock's local time is UTC.
constexpr uint32_t kStamp = 1103637909u;

TEST(LogTest, FormatAndLineNumber) {
  manual_clock clock(kStamp);
  C_Log log(clock);
  log.close();  // keep the test output clean; the sink still sees lines
  Captured c;
  log.sink = [&](int, const std::string& l) { c.lines.push_back(l); };
  // High enough to let level 7 through, which has no name of its own and prints as "unknown!".
  log.threshold = 9;
  log.line_number = 17;
  log.write(1, "cleaning up");
  log.write(7, "x%d", 5);
  ASSERT_EQ(c.lines.size(), 2u);
  // The last number in the stamp is the counter before it moves on: 17, then 18, which leaves 19.
  EXPECT_EQ(c.lines[0], "(1)Console :<04/12/21 14:05:09:17> cleaning up");
  EXPECT_EQ(c.lines[1], "(7)unknown!:<04/12/21 14:05:09:18> x5");
  EXPECT_EQ(log.line_number, 19u);
}

TEST(LogTest, ThresholdFilters) {
  // A line is shown when its level is not above the threshold, so 0 and -1 silence even level 1.
  struct Case {
    int threshold;
    std::vector<int> shown;
  } cases[] = {{0, {}}, {-1, {}}, {1, {1}}, {2, {1, 2}}, {5, {1, 2, 3, 4, 5}}};
  // Indexed by level, so slot 0 is filler. The names are padded to eight characters, which start
  // after the three of "(n)".
  const char* names[] = {"", "Console ", "Critical", "Error   ", "Warning ", "Inform. ", "Debug   "};
  for (const Case& k : cases) {
    manual_clock clock(kStamp);
    C_Log log(clock);
    log.close();
    std::vector<int> seen;
    log.sink = [&](int level, const std::string& l) {
      seen.push_back(level);
      EXPECT_EQ(l.substr(3, 8), names[level]);
    };
    log.threshold = k.threshold;
    for (int lvl = 1; lvl <= 6; lvl++) log.write(lvl, "m");
    EXPECT_EQ(seen, k.shown) << "threshold " << k.threshold;
  }
}

TEST(LogTest, LongMessageCutTo2047) {
  manual_clock clock(kStamp);
  C_Log log(clock);
  log.close();
  std::string got;
  log.sink = [&](int, const std::string& l) { got = l; };
  std::string big(5000, 'z');
  log.write(1, "%s", big.c_str());
  // The limit holds for the whole line, stamp included, so fewer than 2047 of the z's are left.
  EXPECT_EQ(got.size(), 2047u);
}

TEST(LogTest, NoLocalTimeGivesPlaceholderAndKeepsLineNumber) {
  manual_clock clock(kStamp);
  clock.local_time_ok = false;
  C_Log log(clock);
  log.close();
  std::string got;
  log.sink = [&](int, const std::string& l) { got = l; };
  log.write(1, "m");
  // The placeholder has no room for a line number, and none is used up.
  EXPECT_EQ(got, "(1)Console :<??} m");
  EXPECT_EQ(log.line_number, 0u);
}

TEST(LogTest, FileSwitchAndFailedOpen) {
  manual_clock clock(kStamp);
  C_Log log(clock);
  std::string path = ::testing::TempDir() + "kesta_log_test.log";
  // open_file appends, so a file left by an earlier run would break the exact comparison below.
  std::remove(path.c_str());
  ASSERT_TRUE(log.open_file(path));
  log.write(1, "one");
  // A failed open also lets go of the file that was open, so the next line does not reach it.
  EXPECT_FALSE(log.open_file("/nonexistent-dir/x/y.log"));
  log.write(1, "dropped");
  EXPECT_EQ(log.line_number, 2u);  // runs on although the line went nowhere
  ASSERT_TRUE(log.open_file(path));
  log.write(1, "two");
  log.close();
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[256];
  std::string all;
  while (std::fgets(buf, sizeof buf, f)) all += buf;
  std::fclose(f);
  // Both lines are there because the second open kept the first one's text; the jump from 0 to 2
  // is the dropped line.
  EXPECT_EQ(all, "(1)Console :<04/12/21 14:05:09:0> one\n(1)Console :<04/12/21 14:05:09:2> two\n");
  std::remove(path.c_str());
}

}  // namespace

namespace {

// A file that cannot be opened reads as "", just like an empty one.
std::string file_text(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(LogTest, FileIsOwnerOnlyFlushedOnAskAndFollowsRotation) {
  temp_dir d;
  manual_clock clock(kStamp);
  C_Log log(clock);
  log.threshold = 9;
  const std::string path = d.file("server.log");
  ASSERT_TRUE(log.open_file(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (HAS_PERMISSION_BITS) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  log.write(1, "first");
  EXPECT_EQ(file_text(path), "");  // still in the stream's buffer
  log.flush_if_written();
  EXPECT_NE(file_text(path).find("first\n"), std::string::npos);

  // Rotation moves the file away; a reopen starts a new one at the same name.
  ASSERT_EQ(std::rename(path.c_str(), d.file("server.log.1").c_str()), 0);
  // Not flushed here, so reopen itself has to push the line out to the renamed file before it
  // starts the new one.
  log.write(1, "before reopen");
  ASSERT_TRUE(log.reopen());
  log.write(1, "after reopen");
  log.flush_if_written();
  EXPECT_NE(file_text(d.file("server.log.1")).find("before reopen"), std::string::npos);
  EXPECT_EQ(file_text(path).find("before reopen"), std::string::npos);
  EXPECT_NE(file_text(path).find("after reopen"), std::string::npos);

  // Standard error has nothing to reopen.
  log.use_stderr();
  EXPECT_TRUE(log.reopen());
  log.close();
}

// A line break in logged text could pass for a new log line, as the "(1)Console" case shows. Each
// control character gives one question mark, DEL (0x7f) included, and a null pointer gives empty
// text.
TEST(LogSafeTextTest, ControlCharactersBecomeQuestionMarks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"plain text", "plain text"},
               {"two\nlines", "two?lines"},
               {"cr\r(1)Console :fake", "cr?(1)Console :fake"},
               {"tab\tdel\x7f", "tab?del?"},
               {"", ""},
               {nullptr, ""}};
  for (const Case& c : cases) EXPECT_EQ(log_safe_text(c.in), c.out);
}

}  // namespace

namespace {

// The tap sees lines up to its own level whatever the threshold, and a line
// only tapped neither reaches the stream's sink nor takes a line number.
TEST(LogTest, TapSeesLinesAboveTheThreshold) {
  manual_clock clock(kStamp);
  C_Log log(clock);
  log.close();
  std::vector<int> written, tapped;
  log.sink = [&](int level, const std::string&) { written.push_back(level); };
  log.tap = [&](int level, const std::string&) { tapped.push_back(level); };
  log.threshold = 2;
  log.tap_level = 4;
  for (int lvl = 1; lvl <= 6; lvl++) log.write(lvl, "m");
  EXPECT_EQ(written, (std::vector<int>{1, 2}));
  EXPECT_EQ(tapped, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(log.line_number, 2u);

  // Level 0 turns the tap off, even for a level 1 line, so the count stays at four.
  log.tap_level = 0;
  log.write(1, "m");
  EXPECT_EQ(tapped.size(), 4u);
}

}  // namespace
