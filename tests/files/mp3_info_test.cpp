#include "files/mp3_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/files/media_test_util.h"

namespace {

using namespace media_test;

constexpr uint8_t V1 = MP3_MPEG1, V2 = MP3_MPEG2, V25 = MP3_MPEG25, VRES = MP3_VERSION_RESERVED;
constexpr uint8_t L1 = MP3_LAYER_1, L2 = MP3_LAYER_2, L3 = MP3_LAYER_3, LRES = MP3_LAYER_RESERVED;
constexpr uint8_t STEREO = 0, JOINT = 1, DUAL = 2, MONO = 3;

// A frame header word without CRC protection.
uint32_t hdr(uint8_t version, uint8_t layer, uint8_t bitrate_index, uint8_t rate_index, uint8_t mode) {
  return 0xFFE00000u | uint32_t(version) << 19 | uint32_t(layer) << 17 | 1u << 16 |
         uint32_t(bitrate_index) << 12 | uint32_t(rate_index) << 10 | uint32_t(mode) << 6;
}

const uint32_t kCbr128 = hdr(V1, L3, 9, 0, JOINT);  // 128 kbit/s, 44,100 Hz
const uint32_t kCbr192 = hdr(V1, L3, 11, 1, STEREO);  // 192 kbit/s, 48,000 Hz
const uint32_t kCbr64 = hdr(V1, L3, 5, 0, JOINT);   // 64 kbit/s, 44,100 Hz

// ID3v2 tag header of `total` bytes in all, with a 28-bit size in 7-bit groups.
bytes id3(uint32_t total) {
  uint32_t s = total - 10;
  return {'I', 'D', '3', 3, 0, 0, uint8_t((s >> 21) & 0x7F), uint8_t((s >> 14) & 0x7F), uint8_t((s >> 7) & 0x7F),
          uint8_t(s & 0x7F)};
}

// Puts a frame header word at offset off of b, zero-filling up to it.
bytes& word_at(bytes& b, size_t off, uint32_t word) {
  pad_to(b, off);
  if (b.size() > off) b.resize(off);
  put_be32(b, word);
  return b;
}

// Appends a first frame carrying a VBR header `tag` at `off` into the frame.
bytes& vbr_frame(bytes& b, uint32_t word, size_t off, const char* tag, uint32_t flags, uint32_t frames) {
  size_t start = b.size();
  put_be32(b, word);
  pad_to(b, start + off);
  put_text(b, tag);
  put_be32(b, flags);
  put_be32(b, frames);
  pad_to(b, start + 417);
  return b;
}

bytes with_tail(bytes b, size_t total) {
  pad_to(b, total);
  return b;
}

std::string read_info(media_source& src, uint32_t size_low) {
  char text[256];
  std::memset(text, 0, sizeof text);
  mp3_read_info(src, text, sizeof text, size_low);
  return text;
}

std::string read_info(const bytes& data, uint32_t size_low) {
  memory_media_source src(data.data(), data.size());
  return read_info(src, size_low);
}

struct mp3_case {
  const char* name;
  bytes data;
  uint32_t size_low;
  const char* want;
};

std::vector<mp3_case> mp3_cases() {
  std::vector<mp3_case> c;
  bytes b;

  // --- constant bit rate and the ID3v2 tag ---
  // 3,600,000 audio bytes at 128 kbit/s are 225 s.
  c.push_back({"cbr_after_id3v2", with_tail(word_at(b = id3(4096), 4096, kCbr128), 6000), 4096 + 3600000,
               "MP3 128kbps 44kHz Joint Stereo 3:45"});
  c.push_back({"cbr_untagged", with_tail(word_at(b = {}, 0, kCbr192), 2000), 24000 * 61,
               "MP3 192kbps 48kHz Stereo 1:01"});
  c.push_back({"cbr_time_rounds_down", with_tail(word_at(b = {}, 0, kCbr128), 2000), 16000 * 10 + 15999,
               "MP3 128kbps 44kHz Joint Stereo 0:10"});
  c.push_back({"cbr_long_play_time", with_tail(word_at(b = {}, 0, hdr(V1, L3, 1, 0, MONO)), 2000), 4000 * 3725,
               "MP3 32kbps 44kHz Mono 62:05"});
  // A tag claiming more than the file holds is ignored: the frame inside
  // it is taken and the whole file counts as audio (20,000 B at 64 kbit/s).
  c.push_back({"tag_longer_than_file", with_tail(word_at(b = id3(1000000), 10, kCbr64), 2000), 20000,
               "MP3 64kbps 44kHz Joint Stereo 0:02"});
  c.push_back({"tag_as_long_as_file", with_tail(word_at(b = id3(16000), 10, kCbr128), 17000), 16000,
               "MP3 128kbps 44kHz Joint Stereo 0:01"});
  // One byte shorter than the file: skipped, so the decoy inside is not seen.
  b = id3(16000);
  word_at(b, 10, kCbr64);
  c.push_back({"tag_skipped_past_decoy", with_tail(word_at(b, 16000, kCbr128), 16400), 16001 + 16000 * 3,
               "MP3 128kbps 44kHz Joint Stereo 0:03"});
  // The audio starts beyond the first 32 KiB read; the second read finds it.
  b = id3(40000);
  word_at(b, 20, kCbr64);
  c.push_back({"tag_longer_than_first_read", with_tail(word_at(b, 40000, kCbr192), 41000), 40000 + 24000 * 5,
               "MP3 192kbps 48kHz Stereo 0:05"});
  // Malformed tag headers are not tags: the whole 48,050 bytes are audio
  // (3 s); honouring the 90-byte "tag" would give 2 s.
  for (auto [name, index, value] : {std::tuple{"tag_version_ff", 3, 0xFF}, std::tuple{"tag_revision_ff", 4, 0xFF},
                                    std::tuple{"tag_size_high_bit", 9, 0x80}}) {
    b = id3(90);
    b[size_t(index)] = uint8_t(value);
    c.push_back({name, with_tail(word_at(b, 100, kCbr128), 1000), 48050, "MP3 128kbps 44kHz Joint Stereo 0:03"});
  }

  // --- the first valid frame header ---
  const std::pair<const char*, uint32_t> rejected[] = {
      {"skips_free_format", hdr(V1, L3, 0, 0, STEREO)},
      {"skips_bitrate_15", hdr(V1, L3, 15, 0, STEREO)},
      {"skips_reserved_layer", hdr(V1, LRES, 9, 0, STEREO)},
      {"skips_reserved_rate", hdr(V1, L3, 9, 3, STEREO)},
      {"skips_reserved_version", hdr(VRES, L3, 9, 0, STEREO)},
      {"skips_short_sync", hdr(V1, L3, 9, 0, STEREO) & ~0x00200000u},
  };
  for (auto [name, word] : rejected) {
    b = {};
    word_at(b, 0, word);
    c.push_back({name, with_tail(word_at(b, 200, hdr(V1, L2, 14, 1, DUAL)), 1000), 48000,
                 "MP2 384kbps 48kHz 2 Channel 0:01"});
  }
  c.push_back({"frame_at_last_position", with_tail(word_at(b = {}, MEDIA_READ_LIMIT - 4, kCbr128), 40000), 160000,
               "MP3 128kbps 44kHz Joint Stereo 0:10"});
  c.push_back({"frame_straddles_first_read", with_tail(word_at(b = {}, MEDIA_READ_LIMIT - 3, kCbr128), 40000), 160000,
               ""});
  c.push_back({"frame_beyond_first_read", with_tail(word_at(b = {}, 40000, kCbr128), 41000), 160000, ""});
  b = {};
  word_at(b, 0, kCbr128);
  b.pop_back();
  c.push_back({"header_cut_by_end_of_file", b, 3, ""});
  c.push_back({"empty_file", {}, 0, ""});
  c.push_back({"all_ff_bytes", bytes(5000, 0xFF), 5000, ""});
  b = {};
  put_text(b, "RIFF....WAVEfmt not an mpeg stream at all, just text and zeros");
  c.push_back({"garbage", with_tail(b, 3000), 3000, ""});

  // --- Xing / Lame VBR headers ---
  // 10,000 frames of 1,152 samples at 44,100 Hz: 261.2 s; 5,000,000 B over
  // 261 s are 153 kbit/s.
  c.push_back({"xing_mpeg1_stereo", vbr_frame(b = {}, hdr(V1, L3, 9, 0, STEREO), 36, "Xing", 0x0F, 10000), 5000000,
               "MP3 153kbps VBR 44kHz Stereo 4:21"});
  c.push_back({"xing_mpeg1_mono", vbr_frame(b = {}, hdr(V1, L3, 9, 0, MONO), 21, "Xing", 0x01, 1000), 100000,
               "MP3 30kbps VBR 44kHz Mono 0:26"});
  c.push_back({"lame_tag", vbr_frame(b = {}, hdr(V1, L3, 9, 1, JOINT), 36, "Lame", 0x03, 2500), 1000000,
               "MP3 133kbps VBR 48kHz Joint Stereo 1:00"});
  // 125 frames at 32,000 Hz are 4.5 s, which rounds up.
  c.push_back({"vbr_half_second_rounds_up", vbr_frame(b = {}, hdr(V1, L3, 9, 2, STEREO), 36, "Xing", 1, 125), 80000,
               "MP3 128kbps VBR 32kHz Stereo 0:05"});
  c.push_back({"xing_mpeg2_mono", vbr_frame(b = {}, hdr(V2, L3, 8, 0, MONO), 13, "Xing", 1, 1000), 100000,
               "MP3 30kbps VBR 22kHz Mono 0:26"});
  c.push_back({"xing_mpeg2_stereo", vbr_frame(b = {}, hdr(V2, L3, 8, 1, STEREO), 21, "Xing", 1, 2500), 480000,
               "MP3 64kbps VBR 24kHz Stereo 1:00"});
  // MPEG-2.5 frames of 576 samples at 8,000 Hz: 1,000 frames are 72 s, not
  // the 36 s that the MPEG-2 frequency would give.
  c.push_back({"xing_mpeg25_mono_8k", vbr_frame(b = {}, hdr(V25, L3, 4, 2, MONO), 13, "Xing", 1, 1000), 288000,
               "MP3 32kbps VBR 8kHz Mono 1:12"});
  c.push_back({"xing_mpeg25_stereo_11k", vbr_frame(b = {}, hdr(V25, L3, 2, 0, STEREO), 21, "Xing", 1, 11025), 1152000,
               "MP3 16kbps VBR 11kHz Stereo 9:36"});
  c.push_back({"xing_mpeg25_joint_12k", vbr_frame(b = {}, hdr(V25, L3, 4, 1, JOINT), 21, "Xing", 1, 1250), 240000,
               "MP3 32kbps VBR 12kHz Joint Stereo 1:00"});
  // Layer I frames hold 384 samples; Layer II frames 1,152 at any version.
  c.push_back({"xing_layer1", vbr_frame(b = {}, hdr(V1, L1, 12, 0, STEREO), 36, "Xing", 1, 1000), 432000,
               "MP1 384kbps VBR 44kHz Stereo 0:09"});
  c.push_back({"xing_mpeg2_layer2", vbr_frame(b = {}, hdr(V2, L2, 8, 0, STEREO), 21, "Xing", 1, 1000), 416000,
               "MP2 64kbps VBR 22kHz Stereo 0:52"});
  // Ten frames are 0.26 s: the average comes from the exact length.
  c.push_back({"vbr_under_half_second", vbr_frame(b = {}, hdr(V1, L3, 9, 0, STEREO), 36, "Xing", 1, 10), 4180,
               "MP3 128kbps VBR 44kHz Stereo 0:00"});
  // Audio size is counted from the end of the tag: 1,000,000 B over 60 s.
  b = id3(2000);
  pad_to(b, 2000);
  c.push_back({"xing_after_id3v2", vbr_frame(b, hdr(V1, L3, 9, 1, JOINT), 36, "Xing", 1, 2500), 2000 + 1000000,
               "MP3 133kbps VBR 48kHz Joint Stereo 1:00"});
  // Not VBR: the header's own bit rate, time from the size (160,000 B = 10 s).
  c.push_back({"xing_without_frame_count", vbr_frame(b = {}, kCbr128, 36, "Xing", 0x0E, 10000), 160000,
               "MP3 128kbps 44kHz Joint Stereo 0:10"});
  c.push_back({"xing_zero_frames", vbr_frame(b = {}, kCbr128, 36, "Xing", 0x0F, 0), 160000,
               "MP3 128kbps 44kHz Joint Stereo 0:10"});
  c.push_back({"info_tag_is_cbr", vbr_frame(b = {}, kCbr128, 36, "Info", 0x0F, 10000), 160000,
               "MP3 128kbps 44kHz Joint Stereo 0:10"});
  c.push_back({"xing_at_mono_offset_in_stereo", vbr_frame(b = {}, kCbr128, 21, "Xing", 0x0F, 10000), 160000,
               "MP3 128kbps 44kHz Joint Stereo 0:10"});
  // A VBR header is looked for only where the data begins.
  b = {0, 0};
  c.push_back({"xing_not_at_start", vbr_frame(b, kCbr128, 36, "Xing", 0x0F, 10000), 160000,
               "MP3 128kbps 44kHz Joint Stereo 0:10"});
  return c;
}

void PrintTo(const mp3_case& c, std::ostream* os) { *os << c.name; }

class Mp3Cases : public ::testing::TestWithParam<mp3_case> {};

TEST_P(Mp3Cases, Text) {
  const mp3_case& tc = GetParam();
  EXPECT_EQ(read_info(tc.data, tc.size_low), tc.want);
}

// Short reads must not change what is found, including the second read.
TEST_P(Mp3Cases, SameTextFromTricklingSource) {
  const mp3_case& tc = GetParam();
  trickle_source src(tc.data, 997);
  EXPECT_EQ(read_info(src, tc.size_low), tc.want);
}

// The reader stays within one limit-sized window at 0 and, after a tag, one
// at the audio start.
TEST_P(Mp3Cases, ReadsOnlyTheTwoWindows) {
  const mp3_case& tc = GetParam();
  recording_source src(tc.data);
  (void)read_info(src, tc.size_low);
  uint32_t tag = mp3_id3v2_length(tc.data.data(), tc.data.size());
  uint64_t second = tag != 0 && tag < tc.size_low ? tag : 0;
  for (auto [begin, end] : src.ranges) {
    bool in_first = end <= MEDIA_READ_LIMIT;
    bool in_second = begin >= second && end <= second + MEDIA_READ_LIMIT;
    EXPECT_TRUE(in_first || in_second) << begin << ".." << end;
  }
  EXPECT_LE(src.delivered, (tag ? 2 : 1) * MEDIA_READ_LIMIT);
}

INSTANTIATE_TEST_SUITE_P(Built, Mp3Cases, ::testing::ValuesIn(mp3_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Bit-rate tables of every version and layer, the frequencies and the channel
// mode names. A zero size keeps the play time at 0:00.
struct header_case {
  uint8_t version, layer, bitrate_index, rate_index, mode;
  const char* want;
};

const header_case kHeaderCases[] = {
    {V1, L1, 1, 0, STEREO, "MP1 32kbps 44kHz Stereo 0:00"},
    {V1, L1, 9, 1, JOINT, "MP1 288kbps 48kHz Joint Stereo 0:00"},
    {V1, L1, 14, 2, DUAL, "MP1 448kbps 32kHz 2 Channel 0:00"},
    {V1, L2, 2, 0, MONO, "MP2 48kbps 44kHz Mono 0:00"},
    {V1, L2, 9, 1, STEREO, "MP2 160kbps 48kHz Stereo 0:00"},
    {V1, L2, 14, 2, JOINT, "MP2 384kbps 32kHz Joint Stereo 0:00"},
    {V1, L3, 2, 0, DUAL, "MP3 40kbps 44kHz 2 Channel 0:00"},
    {V1, L3, 9, 1, MONO, "MP3 128kbps 48kHz Mono 0:00"},
    {V1, L3, 14, 2, STEREO, "MP3 320kbps 32kHz Stereo 0:00"},
    {V2, L1, 1, 0, JOINT, "MP1 32kbps 22kHz Joint Stereo 0:00"},
    {V2, L1, 9, 1, DUAL, "MP1 144kbps 24kHz 2 Channel 0:00"},
    {V2, L1, 14, 2, MONO, "MP1 256kbps 16kHz Mono 0:00"},
    {V2, L2, 1, 0, STEREO, "MP2 8kbps 22kHz Stereo 0:00"},
    {V2, L2, 14, 1, JOINT, "MP2 160kbps 24kHz Joint Stereo 0:00"},
    {V2, L3, 2, 2, DUAL, "MP3 16kbps 16kHz 2 Channel 0:00"},
    {V2, L3, 9, 0, MONO, "MP3 80kbps 22kHz Mono 0:00"},
    {V25, L1, 14, 0, STEREO, "MP1 256kbps 11kHz Stereo 0:00"},
    {V25, L2, 9, 1, JOINT, "MP2 80kbps 12kHz Joint Stereo 0:00"},
    {V25, L3, 1, 2, MONO, "MP3 8kbps 8kHz Mono 0:00"},
    {V25, L3, 14, 0, DUAL, "MP3 160kbps 11kHz 2 Channel 0:00"},
};

TEST(Mp3Header, TablesAndNames) {
  for (const header_case& hc : kHeaderCases) {
    bytes b;
    word_at(b, 0, hdr(hc.version, hc.layer, hc.bitrate_index, hc.rate_index, hc.mode));
    EXPECT_EQ(read_info(b, 0), hc.want);
  }
}

// Every prefix of a tagged VBR file, parsed from a buffer of exactly that
// size, so a read past the data is caught by the address sanitizer.
TEST(Mp3Truncation, EveryPrefix) {
  bytes file = id3(30);
  pad_to(file, 30);
  vbr_frame(file, hdr(V1, L3, 9, 0, STEREO), 36, "Xing", 1, 10000);
  for (size_t len = 0; len <= file.size(); ++len) {
    bytes tagged(file.begin(), file.begin() + long(len));
    EXPECT_EQ(mp3_id3v2_length(tagged.data(), tagged.size()), len >= 10 ? 30u : 0u) << len;
    if (len < 30) continue;
    bytes audio(file.begin() + 30, file.begin() + long(len));
    char text[256] = {};
    mp3_describe(audio.data(), audio.size(), 5000000, text, sizeof text);
    const char* want = audio.size() < 4    ? ""
                       : audio.size() < 48 ? "MP3 128kbps 44kHz Stereo 5:12"
                                           : "MP3 153kbps VBR 44kHz Stereo 4:21";
    EXPECT_STREQ(text, want) << len;
  }
}

TEST(Mp3Read, ReadErrorsGiveNoText) {
  bytes tagged = id3(2000);
  word_at(tagged, 20, kCbr64);  // inside the tag: must not be used
  word_at(tagged, 2000, kCbr128);
  pad_to(tagged, 3000);
  failing_source all(tagged, 0, MEDIA_READ_LIMIT);
  EXPECT_EQ(read_info(all, 100000), "");
  failing_source second(tagged, 2000, MEDIA_READ_LIMIT);
  EXPECT_EQ(read_info(second, 100000), "");
  trickle_source ok(tagged, 500);
  EXPECT_EQ(read_info(ok, 100000), "MP3 128kbps 44kHz Joint Stereo 0:06");

  // An error after some short reads voids the bytes already read.
  bytes plain;
  word_at(plain, 20, kCbr128);
  pad_to(plain, 3000);
  failing_source torn(plain, 1000, 500);
  EXPECT_EQ(read_info(torn, 160000), "");
}

TEST(Mp3Read, TextBufferSizeIsHonoured) {
  bytes b;
  word_at(b, 0, kCbr128);
  memory_media_source src(b.data(), b.size());
  char small[8];
  std::memset(small, 'x', sizeof small);
  mp3_read_info(src, small, sizeof small, 160000);
  EXPECT_STREQ(small, "MP3 128");
  char untouched = 'x';
  mp3_read_info(src, &untouched, 0, 160000);
  EXPECT_EQ(untouched, 'x');
}

// Files written by an independent encoder (lame 3.100). Expected texts follow
// from what ffprobe/exiftool report: bit rate, frequency, mode, and the
// lengths computed from the file sizes and frame counts.
struct sample_case {
  const char* file;
  uint32_t size;
  const char* want;
};

const sample_case kSamples[] = {
    // 193,096 B × 8 / 128,000 = 12.07 s (12.04 s reported); "Info" is no VBR header.
    {"cbr128_44k_joint.mp3", 193096, "MP3 128kbps 44kHz Joint Stereo 0:12"},
    // 154-byte ID3v2 tag; 121,536 B × 8 / 192,000 = 5.06 s (5.04 s reported).
    {"cbr192_48k_stereo_id3v2.mp3", 121690, "MP3 192kbps 48kHz Stereo 0:05"},
    // MPEG-2.5: 29,088 B × 8 / 32,000 = 7.27 s (7.20 s reported).
    {"cbr32_8k_mono_mpeg25.mp3", 29088, "MP3 32kbps 8kHz Mono 0:07"},
    // MPEG-2: 72,723 B × 8 / 64,000 = 9.09 s (9.06 s reported).
    {"cbr64_22k_mono_mpeg2.mp3", 72723, "MP3 64kbps 22kHz Mono 0:09"},
    // Xing, 461 frames × 1,152 / 44,100 = 12.04 s; 77,823 B × 8 / 12,000 = 51.9 kbit/s.
    {"vbr_v2_44k_joint.mp3", 77823, "MP3 51kbps VBR 44kHz Joint Stereo 0:12"},
};

TEST(Mp3Samples, MatchIndependentTools) {
  for (const sample_case& s : kSamples) {
    bytes data = load_sample(s.file);
    ASSERT_EQ(data.size(), s.size) << s.file;
    EXPECT_EQ(read_info(data, uint32_t(data.size())), s.want) << s.file;
  }
}

}  // namespace
