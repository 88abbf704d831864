// The resumable state of one download, kept next to its target file as
// target path + ".KESTASTATE". The file is replaced whole at every save (a
// temporary beside it renamed over it), so a failed save leaves the one
// before it readable.
//
// Layout, integers little-endian; the file ends right after the record:
//   0       magic u32     0xFFFFFEFE
//   4       version u32   0x101
//   8       size_low u32
//   12      size_high u32
//   16      file_sha[20]  zero when no digest was announced
//   36      bitmap[B]     B = ceil(chunk count / 8); bit (i mod 8) of byte
//                         i / 8 set when chunk i is present
//   36 + B  peer_nick[31] zero-padded
// The chunk count follows from the size, so B is known once the size is
// read. Sizes beyond the free space of the download folder are refused
// before a record is written, which bounds B.
//
// Version 0x102, written by earlier releases, is still read (and the next
// save writes it as 0x101): after the digest it holds peer_nick[31], the
// pushing node's client id[16], a run count u32 R and R runs of present
// chunks (first chunk u32, chunk count u32), ascending, not overlapping.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/chunk_map.h"

class binary_file;

inline constexpr uint32_t DLSTATE_MAGIC = 0xFFFFFEFEu;
inline constexpr uint32_t DLSTATE_VERSION = 0x101;
inline constexpr uint32_t DLSTATE_VERSION_RUNS = 0x102;  // read, no longer written
inline constexpr size_t DLSTATE_FIXED_LEN = 36;  // magic .. file_sha
inline constexpr size_t DLSTATE_NICK_LEN = 31;
inline constexpr size_t DLSTATE_RUNS_AT = 87;    // where the runs of a 0x102 record start
inline constexpr size_t DLSTATE_RUN_LEN = 8;
inline constexpr const char* DLSTATE_SUFFIX = ".KESTASTATE";

inline constexpr uint32_t DOWNLOAD_CHUNK_SIZE = 4096;
// Chunk numbers travel as signed 32-bit values, so no file can have more
// chunks than this (8 TiB); a larger announced size is refused.
inline constexpr uint32_t DOWNLOAD_MAX_CHUNKS = 0x80000000u;

// The chunk count of a 64-bit size: size / 4096 rounded up, at least 1.
// False (out left alone) when it would exceed DOWNLOAD_MAX_CHUNKS.
[[nodiscard]] bool download_chunk_count(uint32_t size_low, uint32_t size_high, uint32_t& out);

// What a state record says besides the chunks.
struct dlstate_record {
  uint32_t size_low = 0;
  uint32_t size_high = 0;
  uint8_t file_sha[20] = {};
  char peer_nick[32] = {};  // zero-terminated
  uint8_t sender[16] = {};  // zero when the record does not say (only 0x102 records do)
  uint32_t version = 0;     // of the record read; dlstate_encode ignores it
};

// How much of a state file could be used.
enum dlstate_read_result {
  DLSTATE_UNUSABLE,  // missing, short, wrong magic or version, or a size beyond the limit
  DLSTATE_SIZE_ONLY, // size and digest are good, the chunks are not (map left empty)
  DLSTATE_WHOLE,     // every field read; the map holds the present chunks
};
// Reads a record of either version from the start of f. rec and map are
// filled as far as the result says; map is reset to the record's chunk
// count whenever the size is good. Chunks are taken as present only below
// data_chunks (what the target file's length can hold): a record claiming
// more describes data that is not there, and only its size is used. A
// bitmap is read in blocks, so an old record costs pages only for the
// chunks it marks.
dlstate_read_result dlstate_read(binary_file& f, uint32_t data_chunks, dlstate_record& rec, chunk_map& map);

// The 0x101 record: the bitmap covers the chunk count of rec's size (none
// when that size is beyond the limit), its bits taken from map.
std::vector<uint8_t> dlstate_encode(const dlstate_record& rec, const chunk_map& map);
