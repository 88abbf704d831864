#include "files/mp3_info.h"

#include <cstdio>
#include <memory>
#include <new>

#include "common/bytes.h"

namespace {

// kbit/s by bit-rate index 0..14 (index 0 is free format).
constexpr uint16_t kRateMpeg1[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // Layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // Layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // Layer III
};
// MPEG-2 and MPEG-2.5 share these; Layers II and III share a row.
constexpr uint16_t kRateMpeg2[2][15] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // Layers II, III
};
// MPEG-1 frequencies; MPEG-2 halves them and MPEG-2.5 quarters them. The
// last entry stands in for the reserved index so a VBR time never divides
// by zero.
constexpr uint32_t kMpeg1Rate[4] = {44100, 48000, 32000, 99999};

const char* const kModeName[4] = {"Stereo", "Joint Stereo", "2 Channel", "Mono"};

// Sampling frequency as the VBR time needs it, also for an unvalidated header.
uint32_t vbr_sample_rate(const mp3_frame_header& h) {
  uint32_t base = kMpeg1Rate[h.rate_index & 3];
  if (h.version == MP3_MPEG1) return base;
  // MPEG-2.5 runs at a quarter of the MPEG-1 rates; taking half of them, as
  // for MPEG-2, would report twice the frequency and half the true length.
  if (h.version == MP3_MPEG25) return base / 4;
  return base / 2;
}

// Samples coded by one frame: Layer I frames are shorter, and the lower
// sampling frequencies halve only Layer III frames.
uint32_t samples_per_frame(const mp3_frame_header& h) {
  if (h.layer == MP3_LAYER_1) return 384;
  if (h.layer == MP3_LAYER_2) return 1152;
  return h.version == MP3_MPEG1 ? 1152 : 576;
}

// Where the VBR header sits in the first frame: after the 4-byte frame
// header and the Layer III side information, whose size depends on version
// and channel count.
size_t vbr_offset(const mp3_frame_header& h) {
  bool mono = h.channel_mode == 3;
  if (h.version == MP3_MPEG1) return mono ? 21 : 36;
  return mono ? 13 : 21;
}

}  // namespace

mp3_frame_header mp3_decode_header(uint32_t word) {
  mp3_frame_header h;
  h.version = uint8_t((word >> 19) & 3);
  h.layer = uint8_t((word >> 17) & 3);
  h.bitrate_index = uint8_t((word >> 12) & 15);
  h.rate_index = uint8_t((word >> 10) & 3);
  h.channel_mode = uint8_t((word >> 6) & 3);
  return h;
}

bool mp3_header_valid(uint32_t word) {
  if ((word & 0xFFE00000u) != 0xFFE00000u) return false;
  mp3_frame_header h = mp3_decode_header(word);
  return h.bitrate_index != 0 && h.bitrate_index != 15 && h.layer != MP3_LAYER_RESERVED &&
         h.rate_index != 3 && h.version != MP3_VERSION_RESERVED;
}

uint32_t mp3_bitrate_kbps(const mp3_frame_header& h) {
  if (h.bitrate_index >= 15 || h.layer == MP3_LAYER_RESERVED) return 0;
  if (h.version == MP3_MPEG1) return kRateMpeg1[3 - h.layer][h.bitrate_index];
  return kRateMpeg2[h.layer == MP3_LAYER_1 ? 0 : 1][h.bitrate_index];
}

uint32_t mp3_sample_rate(const mp3_frame_header& h) {
  if (h.rate_index >= 3 || h.version == MP3_VERSION_RESERVED) return 0;
  uint32_t base = kMpeg1Rate[h.rate_index];
  if (h.version == MP3_MPEG1) return base;
  return h.version == MP3_MPEG2 ? base / 2 : base / 4;
}

uint32_t mp3_id3v2_length(const uint8_t* data, size_t n) {
  if (n < 10 || data[0] != 'I' || data[1] != 'D' || data[2] != '3') return 0;
  if (data[3] == 0xFF || data[4] == 0xFF) return 0;
  for (int i = 6; i < 10; ++i)
    if (data[i] >= 0x80) return 0;
  uint32_t size = (uint32_t(data[6]) << 21) | (uint32_t(data[7]) << 14) | (uint32_t(data[8]) << 7) |
                  uint32_t(data[9]);
  return size + 10;
}

uint32_t mp3_vbr_frames(const uint8_t* data, size_t n) {
  if (n < 4) return 0;
  mp3_frame_header h = mp3_decode_header(get_be32(data));
  size_t off = vbr_offset(h);
  // Tag, flags and the frame count must all lie within the data.
  if (n < off + 12) return 0;
  const uint8_t* tag = data + off;
  bool xing = tag[0] == 'X' && tag[1] == 'i' && tag[2] == 'n' && tag[3] == 'g';
  bool lame = tag[0] == 'L' && tag[1] == 'a' && tag[2] == 'm' && tag[3] == 'e';
  if (!xing && !lame) return 0;
  if ((get_be32(tag + 4) & 1) == 0) return 0;
  return get_be32(tag + 8);
}

long mp3_find_first_frame(const uint8_t* data, size_t n) {
  for (size_t i = 0; i + 4 <= n; ++i)
    if (data[i] == 0xFF && mp3_header_valid(get_be32(data + i))) return long(i);
  return -1;
}

void mp3_describe(const uint8_t* data, size_t n, uint32_t audio_size, char* text, size_t text_size) {
  if (text_size == 0) return;
  text[0] = 0;

  uint64_t bits = uint64_t(audio_size) * 8;
  uint32_t frames = mp3_vbr_frames(data, n);
  uint64_t play = 0;       // seconds
  uint64_t vbr_kbps = 0;
  if (frames != 0) {
    mp3_frame_header first = mp3_decode_header(get_be32(data));
    uint64_t samples = uint64_t(frames) * samples_per_frame(first);
    uint64_t rate = vbr_sample_rate(first);
    play = rate ? (samples + rate / 2) / rate : 0;
    if (play != 0) {
      vbr_kbps = bits / (play * 1000);
    } else if (samples != 0 && rate != 0) {
      // Under half a second: average over the exact length, not over a
      // rounded zero, which would report bits as kilobits.
      vbr_kbps = bits * rate / (samples * 1000);
    }
  }

  long pos = mp3_find_first_frame(data, n);
  if (pos < 0) return;
  mp3_frame_header h = mp3_decode_header(get_be32(data + pos));
  uint32_t kbps = mp3_bitrate_kbps(h);
  if (frames == 0) play = bits / (uint64_t(kbps) * 1000);

  char rate_text[40];
  if (frames != 0)
    std::snprintf(rate_text, sizeof rate_text, "%llukbps VBR", (unsigned long long)vbr_kbps);
  else
    std::snprintf(rate_text, sizeof rate_text, "%ukbps", unsigned(kbps));
  std::snprintf(text, text_size, "MP%d %s %ukHz %s %llu:%02u", 4 - h.layer, rate_text,
                unsigned(mp3_sample_rate(h) / 1000), kModeName[h.channel_mode],
                (unsigned long long)(play / 60), unsigned(play % 60));
}

void mp3_read_info(media_source& f, char* text, size_t text_size, uint32_t size_low) {
  if (text_size == 0) return;
  text[0] = 0;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[MEDIA_READ_LIMIT]);
  if (!buf) return;

  size_t n = media_read_full(f, 0, buf.get(), MEDIA_READ_LIMIT);
  uint32_t audio_start = 0;
  uint32_t tag = mp3_id3v2_length(buf.get(), n);
  if (tag != 0) {
    // A tag claiming to run past the end is damaged; look for audio from 0.
    if (tag < size_low) audio_start = tag;
    n = media_read_full(f, audio_start, buf.get(), MEDIA_READ_LIMIT);
  }
  mp3_describe(buf.get(), n, size_low - audio_start, text, text_size);
}
