// Chat (MSG_CHAT, a broadcast naming its recipient) and the chat reply
// (MSG_CHAT_REPLY, routed back to acknowledge one). The server has no user:
// it answers "/whois" with a line describing the node and every other
// private message with a fixed auto-reply.
//
// Chat payload: from, to, text, each followed by a zero byte.
// Chat reply payload: the replying node's nick (at most 31 bytes), no zero.
#pragma once
#include "common/version.h"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "msg/header.h"

struct msg_context;

inline constexpr const char* CHAT_AUTOREPLY_TEXT = "[autoreply] I am but a dumb server";

enum : int {
  CHAT_FROM_MAX = 31,     // characters kept of a decoded `from`
  CHAT_TO_MAX = 40,       // characters kept of a decoded `to`
  CHAT_REPLY_NICK_MAX = 31,
  CHAT_WHOIS_BUFFER = 800,  // the who-is line, terminator included, fits this
};

struct chat_message {
  char from[CHAT_FROM_MAX + 1] = {};  // the sender's nick, zero-terminated
  char to[CHAT_TO_MAX + 1] = {};      // a nick, client id hex or key hash hex
  std::optional<std::string> text;    // none reads as empty
};

// A new payload "from\0to\0text\0" (none as an empty text); empty when it
// would exceed the broadcast limit of 2048 bytes or allocation fails.
payload_ref chat_encode(const chat_message& m);
// Decodes a chat payload, never reading past len. A field longer than its
// limit is cut (decoding goes on after its zero byte); a field without a
// zero byte keeps its bytes except the last and ends decoding; text is read
// only when bytes remain after `to`.
chat_message chat_decode(const uint8_t* data, size_t len);

// A new chat reply payload of at most 31 bytes of nick.
payload_ref chat_reply_encode(const std::string& nick);

// The " , %u MB public" / ", %u.%u GB public" part of the who-is line for a
// share of total_mb (truncated to one decimal); empty for 0.
std::string whois_share_text(uint32_t total_mb);
// The who-is line "/iam/<userinfo> [<client id>/<key hash>] (<version>[, share])".
// userinfo is cut so the line fits CHAT_WHOIS_BUFFER and a chat payload
// from nick_len and to_len characters stays within 2048 bytes.
std::string whois_line(const msg_context& ctx, uint32_t total_mb, size_t nick_len, size_t to_len);

// Whether m names this node: `to` equals the nick (when it is set), or its
// first 32 characters are the client id hex, or its first 40 the own key
// hash hex; case is ignored throughout.
[[nodiscard]] bool is_addressed_to_me(const msg_context& ctx, const chat_message& m);

// Handles a received MSG_CHAT: answers "/whois" to this node with the who-is
// line, logs and auto-replies to any other message to this node. True only
// for such a private message (not for "/whois", not for other nodes').
bool handle_chat(msg_context& ctx, const msg_header& m);

// The acknowledgement after handle_chat returned true: a MSG_CHAT_REPLY with
// the chat's GUID carrying the nick, unless the nick is empty or begins with ".".
void acknowledge_chat(msg_context& ctx, const msg_header& m);
