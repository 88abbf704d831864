// The search reply (MSG_SEARCH_REPLY, 0x41): the answer to a keyword
// search, a browse request or a user search. It is filled item by item,
// flushed whenever the next item would not fit, and decoded when one comes
// back to this node.
//
// Wire layout, integers little-endian:
//   0        numitems  u8, 1..255
//   1        speed     u32, the replying node's conspeed
//   5        numitems items, one after another:
//              id u32 (file id, or 0xFFFFFFFF for a directory, user or
//              node entry), size_low u32, size_high u32, mtime u32,
//              name (<= 511 characters, zero-terminated),
//              meta (<= 127 characters, zero-terminated, "" for none)
//   end - 16 client_id[16]
// The payload is 21 + sum(18 + name + meta) bytes and never more than 32,768.
#pragma once
#include <cstddef>
#include <cstdint>

#include "msg/header.h"

class C_Log;

inline constexpr int SEARCHREPLY_MAX_ITEMS = 255;
inline constexpr size_t SEARCHREPLY_NAME_MAX = 511;   // characters of an item's name
inline constexpr size_t SEARCHREPLY_META_MAX = 127;   // characters of an item's meta text
inline constexpr size_t SEARCHREPLY_EMPTY_LENGTH = 21;  // numitems, speed and client_id
inline constexpr size_t SEARCHREPLY_ITEM_FIXED = 18;    // four u32 and two terminators
inline constexpr size_t SEARCHREPLY_MAX_LENGTH = 32768;
// Shortest payload worth decoding: the empty reply plus one item of
// empty texts would be 39; anything below 33 bytes is dropped unread.
inline constexpr size_t SEARCHREPLY_MIN_PARSE = 33;

// The id of an entry that stands for several files (directory, user, node).
inline constexpr uint32_t SEARCHREPLY_ENTRY_ID = 0xFFFFFFFFu;
inline constexpr const char* SEARCHREPLY_META_DIRECTORY = "Directory";
inline constexpr const char* SEARCHREPLY_META_USER = "User";
inline constexpr const char* SEARCHREPLY_META_NODE = "Node";

struct searchreply_item {
  uint32_t id;
  // A file: the two halves of its size. An entry with id 0xFFFFFFFF: the
  // number of files it stands for, and their total size in whole MiB.
  uint32_t size_low;
  uint32_t size_high;
  uint32_t mtime;  // seconds since 1970 (signed on the share side); newest file of an entry
  char name[SEARCHREPLY_NAME_MAX + 1];
  char meta[SEARCHREPLY_META_MAX + 1];
};

// One reply being filled or just decoded. About 167 KB: allocate it, do
// not put it on the stack.
class searchreply {
 public:
  // Empty: no items, speed 0, client_id zero. The item table is left
  // uninitialised (only the first numitems slots are ever read).
  searchreply();
  searchreply(const searchreply&) = delete;
  searchreply& operator=(const searchreply&) = delete;

  // Whether an item with these texts still fits: fewer than 255 items, and
  // the payload stays within 32,768 bytes with the texts cut to 511 and 127
  // characters.
  [[nodiscard]] bool fits(const char* name, const char* meta) const;
  // Appends an item with the texts cut to 511 and 127 characters (meta may
  // be nullptr for ""). An item that does not fit is refused (false) and
  // the reply is left as it was.
  bool add_item(uint32_t id, const char* name, const char* meta, uint32_t size_low, uint32_t size_high,
                uint32_t mtime);
  // Adds to the last item's size_low and size_high and raises its mtime to
  // mtime if that is later. Nothing without items.
  void merge_last(uint32_t add_low, uint32_t add_high, uint32_t mtime);
  // Back to no items (running length 21); speed and client_id stay.
  void clear();

  // Bytes make() would produce (0 without items).
  [[nodiscard]] size_t encoded_size() const;
  // Encodes into out (cap bytes); returns the bytes written, 0 without
  // items or when cap is too small. More than 255 items (numitems set by
  // hand) logs "searchreply::make(): numitems=%d" at level 5 and encodes
  // the first 255.
  size_t encode(uint8_t* out, size_t cap, C_Log& log) const;
  // encode into a new payload; an empty handle without items (or when
  // memory runs out).
  payload_ref make(C_Log& log) const;

  // Replaces the items with those of a received payload. Any fault leaves
  // the reply without items and logs one level-4 line (none for a payload
  // shorter than 33 bytes); speed and client_id change only on success.
  // Never reads outside data[0 .. len).
  void parse(C_Log& log, const uint8_t* data, size_t len);

  int numitems = 0;
  uint32_t speed = 0;
  uint8_t client_id[16] = {};
  size_t length = SEARCHREPLY_EMPTY_LENGTH;  // running payload length
  searchreply_item items[SEARCHREPLY_MAX_ITEMS];
};
