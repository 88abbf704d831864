// MPEG audio metadata: layer, bit rate, sampling frequency, channel mode and
// play time of an MP1/MP2/MP3 file, from at most two bounded reads.
#pragma once
#include <cstddef>
#include <cstdint>

#include "files/media_source.h"

// Version field, frame header bits 20-19.
enum mp3_version : uint8_t { MP3_MPEG25 = 0, MP3_VERSION_RESERVED = 1, MP3_MPEG2 = 2, MP3_MPEG1 = 3 };
// Layer field, frame header bits 18-17 (note the inverted order).
enum mp3_layer : uint8_t { MP3_LAYER_RESERVED = 0, MP3_LAYER_3 = 1, MP3_LAYER_2 = 2, MP3_LAYER_1 = 3 };

// The fields of a 32-bit big-endian frame header word, unvalidated.
struct mp3_frame_header {
  uint8_t version;        // mp3_version
  uint8_t layer;          // mp3_layer
  uint8_t bitrate_index;  // 0 free format, 15 invalid
  uint8_t rate_index;     // 3 reserved
  uint8_t channel_mode;   // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
};

mp3_frame_header mp3_decode_header(uint32_t word);
// True when the word can start the first frame: sync, a real bit rate, a
// known layer, version and sampling frequency. Free-format frames fail.
bool mp3_header_valid(uint32_t word);
// Bit rate in kbit/s and sampling frequency in Hz of a valid header.
uint32_t mp3_bitrate_kbps(const mp3_frame_header& h);
uint32_t mp3_sample_rate(const mp3_frame_header& h);

// Length of the ID3v2 tag at the start of data, header included; 0 when the
// data (n bytes) does not begin with a well-formed tag header.
uint32_t mp3_id3v2_length(const uint8_t* data, size_t n);
// Frame count of a Xing/Lame VBR header inside the frame that data begins
// with; 0 when there is none, it has no frame count, or it is cut off.
uint32_t mp3_vbr_frames(const uint8_t* data, size_t n);
// Offset of the first valid frame header lying wholly within n bytes, or -1.
long mp3_find_first_frame(const uint8_t* data, size_t n);

// Writes the metadata text for audio whose first n bytes are in data and
// whose whole length from the audio start is audio_size bytes. Leaves text
// empty ("") when no valid frame header is found. Reads only data[0, n).
void mp3_describe(const uint8_t* data, size_t n, uint32_t audio_size, char* text, size_t text_size);

// Reads the metadata text of an MPEG audio file of size_low bytes (low 32
// bits of its size) into text, e.g. "MP3 128kbps 44kHz Joint Stereo 3:45",
// or leaves it empty. Reads at most MEDIA_READ_LIMIT bytes from the start,
// and as much again from the audio start after an ID3v2 tag.
void mp3_read_info(media_source& f, char* text, size_t text_size, uint32_t size_low);
