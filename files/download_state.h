// The resumable state of one download, kept next to its target file as
// target path + ".KESTASTATE".
//
// Layout, integers little-endian; the file ends right after the record:
//   0       magic u32     0xFFFFFEFE
//   4       version u32   0x101
//   8       size_low u32
//   12      size_high u32
//   16      file_sha[20]  zero when no digest was announced
//   36      bitmap[B]     B = ceil(chunk count / 8); bit (i mod 8) of byte
//                         i / 8 set when chunk i is present (omitted without one)
//   36 + B  peer_nick[31] zero-padded
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint32_t DLSTATE_MAGIC = 0xFFFFFEFEu;
inline constexpr uint32_t DLSTATE_VERSION = 0x101;
inline constexpr size_t DLSTATE_FIXED_LEN = 36;  // magic .. file_sha
inline constexpr size_t DLSTATE_NICK_LEN = 31;
inline constexpr const char* DLSTATE_SUFFIX = ".KESTASTATE";

inline constexpr uint32_t DOWNLOAD_CHUNK_SIZE = 4096;
// Chunk numbers travel as signed 32-bit values, so no file can have more
// chunks than this (8 TiB); a larger announced size is refused rather than
// allocating a bitmap for it.
inline constexpr uint32_t DOWNLOAD_MAX_CHUNKS = 0x80000000u;

// The chunk count of a 64-bit size: size / 4096 rounded up, at least 1.
// False (out left alone) when it would exceed DOWNLOAD_MAX_CHUNKS.
[[nodiscard]] bool download_chunk_count(uint32_t size_low, uint32_t size_high, uint32_t& out);
// Bytes of a bitmap for n chunks.
inline size_t download_bitmap_len(uint32_t n) { return (size_t(n) + 7) / 8; }

// The fixed part of the record.
struct dlstate_fixed {
  uint32_t size_low = 0;
  uint32_t size_high = 0;
  uint8_t file_sha[20] = {};
};
// Reads the 36 fixed bytes; false when len is short or the magic or
// version is wrong.
[[nodiscard]] bool dlstate_decode_fixed(const uint8_t* data, size_t len, dlstate_fixed& out);

// The whole record: fixed part, bitmap_len bytes of bitmap (none when
// bitmap is null) and the first 31 characters of nick.
std::vector<uint8_t> dlstate_encode(const dlstate_fixed& f, const uint8_t* bitmap, size_t bitmap_len,
                                    const char* nick);
