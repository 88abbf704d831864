#include "files/jpeg_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/files/media_test_util.h"

namespace {

using namespace media_test;

bytes soi() { return {0xFF, 0xD8}; }

// A segment whose payload is `payload_len` bytes of `fill`.
bytes& segment(bytes& b, uint8_t marker, size_t payload_len, uint8_t fill = 0) {
  b.push_back(0xFF);
  b.push_back(marker);
  put_be16(b, uint32_t(payload_len + 2));
  b.insert(b.end(), payload_len, fill);
  return b;
}

// A three-component start-of-frame segment.
bytes& sof(bytes& b, uint8_t marker, uint16_t height, uint16_t width) {
  b.push_back(0xFF);
  b.push_back(marker);
  put_be16(b, 17);
  b.push_back(8);
  put_be16(b, height);
  put_be16(b, width);
  b.push_back(3);
  for (uint8_t id = 1; id <= 3; ++id) b.insert(b.end(), {id, 0x11, 0});
  return b;
}

// What usually follows a frame header: a table, a scan and the end.
bytes& rest(bytes& b) {
  segment(b, 0xC4, 30, 0x01);
  segment(b, 0xDA, 10, 0x00);
  b.insert(b.end(), {0x12, 0xFF, 0x00, 0x34, 0x56, 0xFF, 0xD9});
  return b;
}

// Start of image, JFIF APP0 and a quantisation table, as encoders write them.
bytes head() {
  bytes b = soi();
  segment(b, 0xE0, 14, 0x4A);
  segment(b, 0xDB, 65, 0x02);
  return b;
}

std::string read_info(media_source& src) {
  char text[256];
  std::memset(text, 0, sizeof text);
  jpeg_read_info(src, text, sizeof text);
  return text;
}

std::string read_info(const bytes& data) {
  memory_media_source src(data.data(), data.size());
  return read_info(src);
}

struct jpeg_case {
  const char* name;
  bytes data;
  const char* want;
};

void PrintTo(const jpeg_case& c, std::ostream* os) { *os << c.name; }

// An APP1 segment that puts the next marker's 0xFF at offset `ff_at`.
bytes filler_until(size_t ff_at) {
  bytes b = soi();
  return segment(b, 0xE1, ff_at - 6);
}

std::vector<jpeg_case> jpeg_cases() {
  std::vector<jpeg_case> c;
  bytes b;
  c.push_back({"baseline", rest(sof(b = head(), 0xC0, 480, 640)), "JPEG 640x480"});
  c.push_back({"extended", rest(sof(b = head(), 0xC1, 768, 1024)), "JPEG 1024x768"});
  c.push_back({"progressive", rest(sof(b = head(), 0xC2, 123, 457)), "JPEG 457x123"});
  c.push_back({"lossless", rest(sof(b = head(), 0xC3, 1, 1)), "JPEG 1x1"});
  c.push_back({"largest", rest(sof(b = head(), 0xC0, 65535, 65535)), "JPEG 65535x65535"});
  // C4, C8 and CC share the C0 range but are tables, not frame headers; taken
  // as one they would read 0x1111 for both sizes.
  b = head();
  segment(b, 0xC4, 30, 0x11);
  segment(b, 0xC8, 10, 0x11);
  segment(b, 0xCC, 10, 0x11);
  c.push_back({"tables_in_sof_range_skipped", rest(sof(b, 0xC0, 600, 800)), "JPEG 800x600"});
  b = soi();
  b.insert(b.end(), {0xFF, 0xFF, 0xFF});
  segment(b, 0xE0, 14);
  b.insert(b.end(), {0xFF, 0xFF});
  c.push_back({"fill_bytes_before_markers", rest(sof(b, 0xC0, 2, 3)), "JPEG 3x2"});
  b = head();
  b.insert(b.end(), {0x00, 0x12, 0x34, 0xD8, 0xC0});
  c.push_back({"junk_between_segments", rest(sof(b, 0xC2, 20, 10)), "JPEG 10x20"});
  b = soi();
  segment(b, 0xE1, 20000, 0x45);
  c.push_back({"large_exif_segment", rest(sof(b, 0xC0, 300, 400)), "JPEG 400x300"});
  // A length below 2 still moves the walk on past the marker.
  b = soi();
  b.insert(b.end(), {0xFF, 0xE1, 0x00, 0x00});
  c.push_back({"zero_length_segment", rest(sof(b, 0xC0, 5, 6)), "JPEG 6x5"});
  c.push_back({"zero_width", rest(sof(b = head(), 0xC0, 480, 0)), ""});
  c.push_back({"zero_height", rest(sof(b = head(), 0xC2, 0, 640)), ""});
  c.push_back({"smallest", {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80}, "JPEG 640x480"});
  c.push_back({"sof_one_byte_short", {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02}, ""});
  // The frame header must start within the first read, with 8 bytes to spare.
  c.push_back({"sof_marker_at_limit", rest(sof(b = filler_until(MEDIA_READ_LIMIT - 9), 0xC0, 7, 9)), "JPEG 9x7"});
  c.push_back({"sof_marker_past_limit", rest(sof(b = filler_until(MEDIA_READ_LIMIT - 8), 0xC0, 7, 9)), ""});
  b = soi();
  segment(b, 0xE1, 20000);
  segment(b, 0xE2, 20000);
  c.push_back({"no_sof_in_first_read", rest(sof(b, 0xC0, 480, 640)), ""});
  b = head();
  b.insert(b.end(), {0xFF, 0xE1, 0xFF, 0xFF});
  pad_to(b, 200);
  c.push_back({"segment_runs_past_end", b, ""});
  c.push_back({"no_sof_at_all", rest(b = head()), ""});
  b = soi();
  b.insert(b.end(), 100, 0xFF);
  c.push_back({"only_ff_after_soi", b, ""});
  b = {0xFF, 0xD9};
  c.push_back({"not_a_jpeg", rest(sof(b, 0xC0, 480, 640)), ""});
  b = {};
  put_text(b, "GIF89a\x80\x02\xe0\x01 not a jpeg");
  c.push_back({"garbage", b, ""});
  c.push_back({"empty_file", {}, ""});
  return c;
}

class JpegCases : public ::testing::TestWithParam<jpeg_case> {};

TEST_P(JpegCases, Text) { EXPECT_EQ(read_info(GetParam().data), GetParam().want); }

TEST_P(JpegCases, SameTextFromTricklingSource) {
  trickle_source src(GetParam().data, 1009);
  EXPECT_EQ(read_info(src), GetParam().want);
}

TEST_P(JpegCases, ReadsOnlyTheFirstWindow) {
  recording_source src(GetParam().data);
  (void)read_info(src);
  for (auto [begin, end] : src.ranges) EXPECT_LE(end, MEDIA_READ_LIMIT) << begin;
  EXPECT_LE(src.delivered, MEDIA_READ_LIMIT);
}

INSTANTIATE_TEST_SUITE_P(Built, JpegCases, ::testing::ValuesIn(jpeg_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a file, parsed from a buffer of exactly that size, so a
// read past the data is caught by the address sanitizer. The size is found
// once the frame header's marker byte has 8 bytes from it on, also when fill
// bytes and junk come before it.
TEST(JpegTruncation, EveryPrefix) {
  for (bool junk : {false, true}) {
    bytes file = head();
    if (junk) file.insert(file.end(), {0x00, 0x12, 0xFF, 0xFF, 0xFF});
    size_t marker = file.size() + 1;
    sof(file, 0xC0, 480, 640);
    rest(file);
    for (size_t len = 0; len <= file.size(); ++len) {
      bytes prefix(file.begin(), file.begin() + long(len));
      uint32_t w = 0, h = 0;
      bool found = jpeg_find_size(prefix.data(), prefix.size(), w, h);
      EXPECT_EQ(found, len >= marker + 8) << junk << " " << len;
      if (found) {
        EXPECT_EQ(w, 640u) << len;
        EXPECT_EQ(h, 480u) << len;
      }
    }
  }
}

TEST(JpegRead, ReadErrorGivesNoText) {
  bytes b = head();
  rest(sof(b, 0xC0, 480, 640));
  failing_source all(b, 0, MEDIA_READ_LIMIT);
  EXPECT_EQ(read_info(all), "");
  // An error after short reads voids what was read before it.
  failing_source torn(b, 100, 50);
  EXPECT_EQ(read_info(torn), "");
}

TEST(JpegRead, TextBufferSizeIsHonoured) {
  bytes b = head();
  rest(sof(b, 0xC0, 480, 640));
  memory_media_source src(b.data(), b.size());
  char small[7];
  std::memset(small, 'x', sizeof small);
  jpeg_read_info(src, small, sizeof small);
  EXPECT_STREQ(small, "JPEG 6");
  char untouched = 'x';
  jpeg_read_info(src, &untouched, 0);
  EXPECT_EQ(untouched, 'x');
}

// Pictures written by ImageMagick; sizes as exiftool and identify report them.
TEST(JpegSamples, MatchIndependentTools) {
  const struct {
    const char* file;
    size_t size;
    const char* want;
  } samples[] = {
      {"baseline_640x480.jpg", 13564, "JPEG 640x480"},
      {"progressive_457x123.jpg", 31139, "JPEG 457x123"},
  };
  for (const auto& s : samples) {
    bytes data = load_sample(s.file);
    ASSERT_EQ(data.size(), s.size) << s.file;
    EXPECT_EQ(read_info(data), s.want) << s.file;
  }
}

}  // namespace
