/*
 * Serialises a node's self-description as a search reply with exactly one item, cutting an
 * overlong name so that the size computed up front matches the bytes written.
 */
#include "msg/node_entry.h"

#include <algorithm>

#include "common/bytes.h"

namespace {
constexpr size_t kNameMax = 511;  // longest name a searchreply item carries
}

payload_ref node_entry_make(const node_entry& e) {
  const size_t name_len = std::min(e.name.size(), kNameMax);
  const size_t meta_len = std::char_traits<char>::length(NODE_ENTRY_META);
  // A 5-character name gives 37 + 5 + 1 + 4 + 1 = 48 bytes.
  const size_t total = 1 + 4 + 16 + 16 + name_len + 1 + meta_len + 1;
  payload_ref p = payload_ref::create(int(total));
  if (!p) return p;
  byte_writer w(p->data, total);
  w.u8(1);
  w.le32(e.speed);
  w.le32(NODE_ENTRY_ID);
  w.le32(e.files);
  w.le32(e.total_mb);
  w.le32(e.newest);
  w.bytes(e.name.data(), name_len);
  w.u8(0);
  w.bytes(NODE_ENTRY_META, meta_len);
  w.u8(0);
  w.bytes(e.client_id, 16);
  return p;
}
