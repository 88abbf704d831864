// The file reply (MSG_FILE_REPLY, 0x49, routed back along the path of the
// file request it answers): a header describing the file, one message per
// chunk, or an error.
//
// Wire layout, integers little-endian. Three forms:
//   error   1 to 3 bytes; the code is the payload length, the bytes are
//           zeros and carry no meaning (1: the file cannot be served)
//   data    chunk u32 (not 0xFFFFFFFF), then 0 .. 4096 data bytes
//   header  81 bytes:
//     0   0xFFFFFFFF (chunk -1)
//     4   size_low u32     8  size_high u32
//     12  ctime u32        16 mtime u32       seconds since 1970
//     20  nchunks u32      chunk messages that follow this header
//     24  sha[20]          SHA-1 of the whole file, or zeros
//     44  ip[4]            sender's address for a direct link, octets in network order
//     48  port u16         sender's listening port
//     50  nick[31]         zero-padded
#pragma once
#include <cstddef>
#include <cstdint>

#include "msg/header.h"

class C_Log;

inline constexpr int FILESENDREPLY_CHUNK_SIZE = 4096;   // bytes of one chunk
inline constexpr int32_t FILESENDREPLY_HEADER = -1;     // `chunk` of the header form
inline constexpr size_t FILESENDREPLY_HEADER_LEN = 81;
inline constexpr size_t FILESENDREPLY_HEADER_MIN = 50;  // shortest header that carries anything (no nick)
inline constexpr size_t FILESENDREPLY_DATA_OFFSET = 4;  // data bytes follow the chunk number
inline constexpr size_t FILESENDREPLY_MAX_LEN = FILESENDREPLY_DATA_OFFSET + FILESENDREPLY_CHUNK_SIZE;
inline constexpr int FILESENDREPLY_ERROR_MAX = 3;       // largest error code (payload length)
inline constexpr size_t FILESENDREPLY_NICK_SIZE = 32;   // in memory, zero-terminated
inline constexpr size_t FILESENDREPLY_NICK_WIRE = 31;   // on the wire

enum : int {
  FILESENDREPLY_ERR_NOT_SERVED = 1,  // the only code this server sends
  FILESENDREPLY_ERR_ABORTED = 2,     // the sender aborted (receivers report "Aborted by remote")
};

// What parse() found.
enum filesendreply_form : int {
  FILESENDREPLY_FORM_ERROR = 0,   // fewer than 4 bytes; `error` = the length (0 .. 3)
  FILESENDREPLY_FORM_DATA = 1,    // `chunk` >= 0 with data_len bytes in `data`
  FILESENDREPLY_FORM_HEADER = 2,  // `chunk` -1 with the header fields
  // A malformed reply (oversized data, header under 50 bytes): a level-4
  // line was logged and the reply carries nothing usable. Receivers drop it;
  // taking it as an empty chunk would mark the chunk present without data.
  FILESENDREPLY_FORM_BAD = 3,
};

// A reply in memory, being built or just decoded. About 4.2 KB: keep it on
// the heap or as a member, not in a hot loop's stack frame.
class filesendreply {
 public:
  // The header form with every field zero, no data.
  filesendreply() = default;

  // Back to the state of a new reply.
  void clear();

  // Decodes a payload; the record is cleared first. Rules:
  //  - below 4 bytes: an error reply, `error` = the length (0 .. 3; a
  //    0-byte reply is still an error reply: check the form, not `error`);
  //  - chunk 0xFFFFFFFF: a header. Below 50 bytes it logs "filesendreply:
  //    got packet that is a header, with length of %d" (length - 4) and is
  //    BAD; 50 .. 80 bytes carry no nick; the nick is read from the 31
  //    bytes at offset 50 and always ends with a zero;
  //  - any other chunk: data. More than 4096 data bytes log "filesendreply:
  //    data length out of range, %d" and make it BAD with no data.
  // Log lines are level 4. Never reads outside data[0 .. len).
  filesendreply_form parse(C_Log& log, const uint8_t* data, size_t len);

  // Bytes encode() writes: `error` clamped to 1 .. 3 when set, 81 for the
  // header, 4 + data_len for data; 0 when data_len is out of range.
  [[nodiscard]] size_t encoded_size() const;
  // Writes the error form when `error` is set (payload length = error,
  // clamped to 1 .. 3, zero bytes), the header form when chunk is -1, the
  // data form otherwise. A data form with data_len outside 0 .. 4096 logs
  // "filesendreply::make() data length = %d" at level 4 and writes nothing.
  // Returns the bytes written, 0 when nothing was written or cap is too small.
  size_t encode(uint8_t* out, size_t cap, C_Log& log) const;
  // encode() into a new payload. An empty handle (send nothing) when the
  // data length was refused or memory runs out: an empty payload would
  // reach the requester as an error reply of code 0.
  [[nodiscard]] payload_ref make(C_Log& log) const;

  // Copies len bytes into `data` and sets data_len. A length below 0 or
  // above 4096 logs "filesendreply::set_data() data length out of range,
  // %d" at level 4 and leaves the data unchanged (false).
  bool set_data(C_Log& log, const uint8_t* src, int len);
  // As filerequest::set_nick: at most 31 characters, only a non-empty nick
  // that does not begin with '.'.
  void set_nick(const char* nick);

  // A data payload for `chunk` with room for len (0 .. 4096) data bytes
  // after the chunk number, which the caller fills (they start zeroed).
  // Lets a sender read a chunk straight into the message. Empty handle
  // when len is out of range or memory runs out.
  [[nodiscard]] static payload_ref make_data_payload(int32_t chunk, int len);
  // The same with the len bytes at src as its data (nothing else to fill).
  [[nodiscard]] static payload_ref make_data_payload(int32_t chunk, const uint8_t* src, int len);

  // The 32-bit chunk number as a signed value: numbers from 0x80000000 up
  // (other than the header's 0xFFFFFFFF) read as negative; compare them
  // as uint32_t.
  int32_t chunk = FILESENDREPLY_HEADER;
  int error = 0;  // error code, 0 for none
  uint8_t sha[20] = {};
  uint32_t size_low = 0;
  uint32_t size_high = 0;
  uint32_t ctime = 0;    // creation time, seconds since 1970
  uint32_t mtime = 0;    // last-write time, seconds since 1970
  uint32_t nchunks = 0;  // chunk messages that follow this header
  uint32_t ip = 0;       // network order, 0 for none
  uint16_t port = 0;     // host order, 0 for none
  char nick[FILESENDREPLY_NICK_SIZE] = {};
  uint8_t data[FILESENDREPLY_CHUNK_SIZE] = {};
  int data_len = 0;
};
