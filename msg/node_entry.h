// The one-item search reply with which a node describes itself in answer
// to a user search. It follows the searchreply wire format (all integers
// little-endian):
//   0  numitems u8 (1)    1 speed u32
//   5  item: id u32 (0xFFFFFFFF), size_low u32 (file count), size_high u32
//      (total MiB), mtime u32 (newest file), name (nick) zero-terminated,
//      meta "Node" zero-terminated
//   end-16 client_id[16]
#pragma once
#include <cstdint>
#include <string>

#include "msg/header.h"

inline constexpr const char* NODE_ENTRY_META = "Node";
constexpr uint32_t NODE_ENTRY_ID = 0xFFFFFFFFu;

struct node_entry {
  uint32_t speed = 0;         // the node's conspeed
  uint8_t client_id[16] = {};
  std::string name;           // the nick; at most 511 characters are sent
  uint32_t files = 0;         // file count of the live share database
  uint32_t total_mb = 0;      // its total size in whole MiB
  uint32_t newest = 0;        // its newest file time, seconds since 1970
};

// A new payload holding the entry (21 + 18 + name + 4 bytes); empty when
// allocation fails.
payload_ref node_entry_make(const node_entry& e);
