// The link settings message (MSG_LINK_CAPS, local): what each node tells
// the peer of a new link about how to treat it. The payload is a list of
// 8-byte items, each an id and a value (both u32 little-endian).
#pragma once
#include <cstddef>
#include <cstdint>

#include "msg/header.h"

class queue;
class connection;
struct msg_context;

enum : uint32_t {
  LINKCAP_SATURATION = 256,   // value 0/1: keep the link busy with filler traffic
  LINKCAP_MAX_SENDBUF = 512,  // largest send buffer the peer should use
  LINKCAP_EXTERNAL_IP = 768,  // the receiver's address as the sender sees it, octets first to last
};

enum : int {
  LINKCAP_ITEM_SIZE = 8,
  LINKCAP_MAX_ITEMS = 16,        // a receiver reads no more than this
  LINKCAP_MIN_CHUNK = 64,        // a peer's send buffer request is clamped to this range
  LINKCAP_MAX_CHUNK = 32768,
  THROTTLE_ASK_SATURATION = 0x10,  // throttleflag: ask peers to saturate our links
};

struct linkcap_item {
  uint32_t id = 0;
  uint32_t value = 0;
};

struct linkcap_list {
  int count = 0;  // 0 .. LINKCAP_MAX_ITEMS
  linkcap_item items[LINKCAP_MAX_ITEMS];
};

// A new payload of the count items (count clamped to 0..16); empty when the
// allocation fails.
payload_ref linkcaps_encode(const linkcap_item* items, int count);
// The first min(len / 8, 16) whole items; a trailing partial item is lost.
linkcap_list linkcaps_decode(const uint8_t* data, size_t len);

// The items 512 (the send buffer conspeed_chunk gives), 256 and (when the
// peer's address is known, not 0) 768 for this connection, in that order;
// returns how many (2 or 3).
int linkcaps_for_link(const msg_context& ctx, const connection& conn, linkcap_item out[3]);

// Queues the link settings message (ttl 1, fresh GUID, priority 4) on q only.
// Called for every new link before it joins the link list. q needs a connection.
void send_link_caps(msg_context& ctx, queue& q);

// Applies a received link settings payload to the connection it arrived on:
// saturation flag, send buffer size (clamped 64..32768) and, only on an
// outgoing link in address mode 2 and only once per link, the external
// address (refusing 0, all ones, loopback and private addresses).
void apply_link_caps(msg_context& ctx, connection& conn, const uint8_t* data, size_t len);
