// Key distribution: the node's public key sent through the mesh as a
// broadcast MSG_KEYDIST (announcement) or a routed MSG_KEYDIST_REPLY
// (answer), and the keys other nodes send, trusted, made pending or held
// as keydistflags says.
//
// keydistrequest payload, integers little-endian:
//   0  name[31]  the sender's nick, zero bytes after the text
//   31 flags     KEYDIST_LISTENING
//   32 bits      u16
//   34 m         u16 modulus length
//   36 e         u16 exponent length
//   38 modulus   m bytes, most significant first, no leading zeros
//   38+m exponent e bytes, likewise
// A record without a key travels as an empty payload.
#pragma once
#include <cstddef>
#include <cstdint>

#include "msg/header.h"
#include "msg/keydist_record.h"

class C_Log;
struct msg_context;

enum : int {
  KEYDIST_FIXED_SIZE = 38,
  KEYDIST_MAX_SIZE = 38 + 512 + 512,  // 1062
  KEYDIST_MIN_BITS = 1024,
  KEYDIST_MAX_BITS = 4096,
  KEYDIST_HELD_MAX = 256,  // held records kept at most; later ones are dropped
};

// keydistflags bits (0x04, relaying, belongs to the link list).
enum : int {
  KEYDIST_TRUST = 0x01,  // trust received keys at once
  KEYDIST_HOLD = 0x02,   // without 0x01: hold records instead of adding keys
};

struct keydistrequest {
  // A new payload for the record: 38 + m + e bytes, or 0 bytes (logged at
  // level 4) when the record has no key. Empty when allocation fails.
  static payload_ref make(C_Log& log, const keydist_record& r);
  // Decodes a payload; a length outside 38..1062 gives an empty record, a
  // key size outside 1024..4096 or fields longer than 512 bytes or than the
  // payload give a record without a key (bits 0; name and flags kept).
  static keydist_record parse(const uint8_t* data, size_t len);
};

// Whether this node accepts links: a listen port and a listening listener.
[[nodiscard]] bool node_listens(const msg_context& ctx);

// Sends the node's key: answering `answered` (a MSG_KEYDIST_REPLY with its
// GUID) or, with null, as a broadcast announcement.
void send_own_key(msg_context& ctx, const msg_header* answered);

// A received MSG_KEYDIST or MSG_KEYDIST_REPLY: goes on only when the sender
// listens, or this node listens and the record has a key; then trusts,
// holds or makes pending the key by keydistflags, and answers a MSG_KEYDIST.
void on_keydist(msg_context& ctx, const msg_header& m);

// Adds the record's key to pending_keys (pending) or trusted_keys, named
// after the first 15 characters of its nick, and rewrites the public key
// file. Nothing happens for a record without a key, a key already known,
// or a key the key file cannot hold. While the file holds a damaged block
// the key is added but the file is left as it is (a level-2 line says so).
// True when the key was added.
bool add_received_key(msg_context& ctx, const keydist_record& r, bool pending);
