// Ping (MSG_PING, broadcast) and user search (MSG_USER_SEARCH, broadcast):
// how the node makes itself known. It announces itself on every new link
// and, from the main tick, every 30 seconds; it answers user searches with
// a node entry and takes received pings only as entropy.
//
// Ping payload: port u16 little-endian, ip (four octets in network order),
// then the nick (at most 31 bytes, no terminator). User search: empty.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "msg/header.h"

class queue;
struct msg_context;

enum : int {
  PING_FIXED_SIZE = 6,
  PING_NICK_MAX = 31,
  USER_SEARCH_REUSE_SECONDS = 120,  // a user search this recent is re-sent, not re-broadcast
};

struct ping_info {
  uint16_t port = 0;     // where the node accepts links, 0 for none
  uint32_t ip = 0;       // network order, 0 when unknown or not advertised
  std::string nick;      // at most 31 bytes are sent
};

// A new ping payload (6 + nick bytes); empty when allocation fails.
payload_ref ping_encode(const ping_info& p);
// Decodes a ping payload; false (p untouched) when it is shorter than 6 bytes.
[[nodiscard]] bool ping_decode(const uint8_t* data, size_t len, ping_info& p);

// What the node would advertise now: port and ip as the settings and the
// address mode give them, and whether that is worth a ping by itself.
// new_link (may be null) supplies the local address in mode 0.
ping_info announced_address(msg_context& ctx, const queue* new_link, bool& advertise);

// Announces the node: a ping (when the listener is advertised or the nick
// is public), and on a new link a user search. Earlier GUIDs are re-sent
// on a new link only (a ping once one was broadcast; a user search within
// 120 s of its broadcast); otherwise a fresh broadcast is made. Without a
// link and with no links at all nothing happens.
void announce_node(msg_context& ctx, queue* new_link);

// Dispatcher cases.
// A ping: stirs the random generator with its GUID; an address and port it
// announces go to the address book (which filters them).
void on_ping(msg_context& ctx, const msg_header& m);
// A user search: answered with the node entry when the nick is public.
// False when it is not, so the caller handles the message as a search.
bool on_user_search(msg_context& ctx, const msg_header& m);
// A search reply to one of this node's broadcasts: one answering the last
// user search is decoded (msg.parse_search_reply) and discarded; a node
// entry's nick and client id go to the address book.
void on_search_reply(msg_context& ctx, const msg_header& m, queue& arriving);

// Whether a nick is public: not empty and not beginning with ".".
[[nodiscard]] bool nick_is_public(const std::string& nick);

// The nick and client id of a one-item node entry payload; false for any
// other reply.
[[nodiscard]] bool decode_node_entry(const uint8_t* data, size_t len, std::string& nick, uint8_t client_id[16]);
