// The file request (MSG_FILE_REQUEST, 0x48, a broadcast that only the
// named node answers): asks a node for chunks of one of its files, or ends
// a transfer. Each request names the transfer by the GUID of the previous
// request of the same transfer.
//
// Wire layout, integers little-endian. The length selects the form:
//   0   dest_id[16]   client id of the node asked
//   16  xfer_id[16]   GUID of the previous request of this transfer
// 32 bytes: the abort form (mode 1). The short form (37 bytes) adds
//   32  mode u8       2 or more
//   33  file_id u32
// The data request form (mode 0, 93 + 5 * r bytes) adds instead
//   32  file_id u32
//   36  name_sha[20]  SHA-1 of the file name
//   56  nick[31]      zero-padded
//   87  ip[4]         requester's address for a direct link, octets in network order
//   91  port u16      requester's listening port
//   93  r runs of 5 bytes: first chunk u32, count u8 of further chunks
//       (the run covers first .. first + count)
#pragma once
#include <cstddef>
#include <cstdint>

#include "msg/header.h"

enum : int {
  FILEREQ_MODE_DATA = 0,       // a data request (may start an upload)
  FILEREQ_MODE_ABORT = 1,      // the requester gave up
  FILEREQ_MODE_COMPLETED = 2,  // the requester has every chunk
  // Any other mode ends the transfer as well (3: the requester refuses the file).
};

inline constexpr size_t FILEREQ_ABORT_LEN = 32;
inline constexpr size_t FILEREQ_SHORT_LEN = 37;
inline constexpr size_t FILEREQ_DATA_LEN = 93;  // without runs
inline constexpr size_t FILEREQ_RUN_LEN = 5;
inline constexpr int FILEREQ_MAX_CHUNKS = 64;   // chunk numbers one request can name
inline constexpr size_t FILEREQ_NICK_SIZE = 32; // in memory, zero-terminated
inline constexpr size_t FILEREQ_NICK_WIRE = 31; // on the wire
inline constexpr int32_t FILEREQ_NO_FILE = -1;  // file_id when absent
// Largest payload make() produces: 64 runs of one chunk each.
inline constexpr size_t FILEREQ_MAX_LEN = FILEREQ_DATA_LEN + FILEREQ_RUN_LEN * FILEREQ_MAX_CHUNKS;

// The nick rule of requests and replies: copies at most size - 1
// characters of nick into out (zero-padded) only when nick is non-null,
// non-empty and does not begin with '.' (a hidden nick); else out stays.
void xfer_copy_nick(char* out, size_t size, const char* nick);

// One run of consecutive chunk numbers: first .. first + more.
struct filerequest_run {
  uint32_t first = 0;
  uint8_t more = 0;
};

// A request in memory, being built or just decoded. Plain value type.
class filerequest {
 public:
  // mode 0, ids and digest zero, file_id -1, no address, empty nick, no chunks.
  filerequest() = default;

  // Back to the state of a new request.
  void clear();

  // Decodes a payload, by its length:
  //   below 32   false; the request names nobody (record left cleared);
  //   exactly 32 mode 1;
  //   33 .. 92   the short form; a mode byte below 2 counts as 2. file_id
  //              is read only when all 4 of its bytes are there (37 bytes
  //              or more), else it stays -1;
  //   93 and up  the data request form; runs are read while more than 4
  //              bytes remain and fewer than 64 chunk numbers have been
  //              collected, each expanded in order until 64 are reached.
  // The record is cleared first, so nothing of an earlier decode is left.
  // The nick is always zero-terminated. Never reads outside data[0 .. len).
  [[nodiscard]] bool parse(const uint8_t* data, size_t len);

  // Bytes encode() writes: 32 for mode 1, 93 + 5 * runs for mode 0, 37
  // for any other mode.
  [[nodiscard]] size_t encoded_size() const;
  // Writes the form `mode` selects; the chunk list is written as runs of
  // consecutive numbers (as add_chunk builds them). In the short form a
  // mode outside 2 .. 255 is written as 255 (it still reads as an end).
  // Returns the bytes written, or 0 when cap is too small.
  size_t encode(uint8_t* out, size_t cap) const;
  // encode() into a new payload; an empty handle when memory runs out.
  [[nodiscard]] payload_ref make() const;

  // Appends a wanted chunk: extends the last run when n directly follows
  // it, else starts a new run. Numbers beyond 64 in total are ignored
  // (false). Sets has_chunk0 for chunk 0.
  bool add_chunk(uint32_t n);
  // Drops every wanted chunk (and has_chunk0).
  void clear_chunks();

  // Copies at most 31 characters of nick, only when nick is non-null,
  // non-empty and does not begin with '.'; otherwise the nick stays.
  void set_nick(const char* nick);

  // Wanted chunk numbers in order (decoded runs expanded, or as added).
  int chunk_count() const { return nchunks_; }
  uint32_t chunk(int i) const { return chunks_[i]; }  // REQUIRES: 0 <= i < chunk_count()
  const uint32_t* chunks() const { return chunks_; }
  // The runs encode() writes for the current chunk list.
  int run_count() const;
  // REQUIRES: 0 <= i < run_count().
  filerequest_run run(int i) const;

  int mode = FILEREQ_MODE_DATA;
  uint8_t dest_id[16] = {};
  uint8_t xfer_id[16] = {};
  int32_t file_id = FILEREQ_NO_FILE;
  uint32_t ip = 0;     // network order, 0 for none
  uint16_t port = 0;   // host order, 0 for none
  uint8_t name_sha[20] = {};
  char nick[FILEREQ_NICK_SIZE] = {};  // zero-padded
  bool has_chunk0 = false;            // chunk 0 is among the wanted chunks

 private:
  uint32_t chunks_[FILEREQ_MAX_CHUNKS] = {};
  int nchunks_ = 0;
};
