// What kestapeer prints: sizes, times, JSON strings, tables, progress.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kestapeer/peer_format.h"

namespace {

TEST(PeerFormat, Bytes) {
  struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1023.9 KiB"},  // truncated, never shown as 1024.0 KiB
      {1048576, "1.0 MiB"},
      {uint64_t(5) << 30, "5.0 GiB"},
      {uint64_t(3) << 60, "3.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_format_bytes(c.bytes), c.text) << c.bytes;
}

TEST(PeerFormat, DurationsAndTimes) {
  EXPECT_EQ(peer_format_duration(-1), "--:--");
  EXPECT_EQ(peer_format_duration(0), "0:00");
  EXPECT_EQ(peer_format_duration(754), "12:34");
  EXPECT_EQ(peer_format_duration(3723), "1:02:03");

  struct {
    uint32_t t;
    const char* text;
  } times[] = {
      {0, "1970-01-01 00:00:00"},
      {951782400, "2000-02-29 00:00:00"},   // a leap day of a century year
      {1000000000, "2001-09-09 01:46:40"},
      {2147483648u, "2038-01-19 03:14:08"},  // past the signed 32-bit range
      {4294967295u, "2106-02-07 06:28:15"},
  };
  for (const auto& c : times) EXPECT_EQ(peer_format_utc(c.t), c.text) << c.t;
}

TEST(PeerFormat, JsonStringsAreAlwaysValid) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"tab\tline\ncr\r", "\"tab\\tline\\ncr\\r\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5\""},  // UTF-8 passes
      {"caf\xE9", "\"caf\\u00e9\""},                  // a Latin-1 name from an older node
      {"\xC0\xAF", "\"\\u00c0\\u00af\""},             // an overlong '/' is no UTF-8
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // nor is a surrogate
      {"\xE2\x82", "\"\\u00e2\\u0082\""},             // nor a cut-off sequence
  };
  for (const auto& c : cases) EXPECT_EQ(peer_json_string(c.in), c.out) << c.in;
}

TEST(PeerFormat, TablesAlignColumns) {
  std::vector<std::vector<std::string>> rows = {{"ID", "SIZE", "NAME"}, {"7", "123456", "a.txt"}, {"12", "0", "b"}};
  EXPECT_EQ(peer_render_table(rows, {true, true, false}),
            "ID    SIZE  NAME\n"
            " 7  123456  a.txt\n"
            "12       0  b\n");
  // An empty last cell leaves no trailing blanks.
  EXPECT_EQ(peer_render_table({{"a", ""}, {"bb", "x"}}, {}), "a\nbb  x\n");
}

TEST(PeerFormat, Progress) {
  peer_progress_state s;
  s.done = 1572864;
  s.total = 3145728;
  s.rate = 122880;
  EXPECT_EQ(peer_seconds_left(s), 13);
  EXPECT_EQ(peer_progress_line(s), "progress: 1572864 of 3145728 bytes (50%), 120.0 KiB/s, 0:13 left");
  EXPECT_EQ(peer_progress_bar(s, 10), "[#####.....]  1.5 MiB / 3.0 MiB   50%  120.0 KiB/s  0:13 left");

  peer_progress_state unknown;  // no size yet, no rate
  unknown.done = 4096;
  EXPECT_EQ(peer_seconds_left(unknown), -1);
  EXPECT_EQ(peer_progress_line(unknown), "progress: 4096 of ? bytes (0%), 0 B/s, --:-- left");

  peer_progress_state over;  // more present than the size (the last chunk is short)
  over.done = 8192;
  over.total = 5000;
  EXPECT_EQ(peer_seconds_left(over), 0);
  EXPECT_EQ(peer_progress_bar(over, 4), "[####]  8.0 KiB / 4.8 KiB  100%  0 B/s  0:00 left");
}

}  // namespace
