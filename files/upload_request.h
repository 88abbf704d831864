// The upload request (MSG_UPLOAD_REQUEST, 0x10, a broadcast): another node
// offers one of its files to the node named in `target`, which fetches it
// with file requests.
//
// Wire layout, integers little-endian (92 to 2139 bytes):
//   0  source_id[16]  client id of the pushing node
//   16 size_low  u32  \ both all ones: no size given
//   20 size_high u32  /
//   24 target[32]     recipient's client id hex or nick, zero-padded, maybe unterminated
//   56 file_id   u32  the file's id at the pushing node
//   60 nick[31]       the pushing node's nick, zero-padded
//   91 path           the rest: file name, maybe with directories, no terminator
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "msg/header.h"

class C_Log;

enum : size_t {
  UPLOADREQUEST_FIXED = 91,  // bytes before the path
  UPLOADREQUEST_MIN = 92,    // a one-character path
  UPLOADREQUEST_MAX = 2139,  // a 2048-character path
  UPLOADREQUEST_TARGET_MAX = 32,
  UPLOADREQUEST_NICK_MAX = 31,
};
inline constexpr uint32_t UPLOADREQUEST_NO_SIZE = 0xFFFFFFFFu;

struct uploadrequest {
  uint8_t source_id[16] = {};
  uint32_t size_low = 0;
  uint32_t size_high = 0;
  char target[UPLOADREQUEST_TARGET_MAX + 1] = {};  // zero-terminated
  int32_t file_id = 0;
  char nick[UPLOADREQUEST_NICK_MAX + 1] = {};      // zero-terminated
  // None in an empty request. Bytes from a zero byte on are dropped, so the
  // name can always be used as a terminated text.
  std::optional<std::string> path;

  bool has_size() const { return !(size_low == UPLOADREQUEST_NO_SIZE && size_high == UPLOADREQUEST_NO_SIZE); }

  // Decodes a payload. One shorter than 92 or longer than 2139 bytes logs
  // "uploadrequest: length out of range (%d)" at level 4 and gives an empty
  // request (all zero, no path). Never reads outside data[0 .. len).
  static uploadrequest parse(C_Log& log, const uint8_t* data, size_t len);

  // A new payload of this request; target and nick are cut to their field
  // widths. Empty handle when path is missing, empty or longer than 2048
  // bytes, or memory runs out.
  payload_ref make() const;
};
