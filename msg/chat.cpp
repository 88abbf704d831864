/*
 * Packs and unpacks chat payloads and answers the chats addressed to this node. handle_chat
 * decodes a message, ignores it unless is_addressed_to_me accepts the recipient, and then sends
 * the who-is line or the auto-reply through send_chat. Its true result is the caller's cue to call
 * acknowledge_chat. No state is kept here: nick, key hash, settings and links come from the
 * context.
 */
#include "msg/chat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/hex.h"
#include "msg/msg_context.h"
#include "msg/payload_view.h"

namespace {

// Reads one zero-terminated field of at most `limit` characters into out
// (which holds limit + 1). Returns false when the field had no zero byte,
// which ends the decoding.
bool read_field(const uint8_t*& p, size_t& rem, size_t limit, char* out) {
  // p and rem move together, so p + rem stays at the end of the payload and later fields cannot
  // run past it. With rem 0, p may be null, so memchr is skipped and the field comes out empty.
  const void* z = rem ? std::memchr(p, 0, rem) : nullptr;
  size_t n;
  if (!z) {
    // An unterminated field loses its last byte, where the zero would be.
    n = std::min(rem ? rem - 1 : 0, limit);
    if (n) std::memcpy(out, p, n);
    out[n] = 0;
    p += rem;
    rem = 0;
    return false;
  }
  const size_t field = size_t(static_cast<const uint8_t*>(z) - p);
  // Only the copy is cut, while the cursor skips the whole field: a `from` of 50 bytes keeps 31
  // and moves p on by 51, so `to` starts in the right place.
  n = std::min(field, limit);
  std::memcpy(out, p, n);
  out[n] = 0;
  p += field + 1;
  rem -= field + 1;
  return true;
}

// Equal means the same n characters, or the same characters up to a shared zero byte. Only A to Z
// are folded; other bytes must match exactly. With n = 0 the answer is true, so callers must check
// lengths first.
bool equal_ignore_case(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = uint8_t(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = uint8_t(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
  return true;
}

// cap must be at least 1: with 0, cap - 1 would wrap and the scan would have no useful bound.
void copy_cut(char* out, size_t cap, const char* in) {
  const size_t n = strnlen(in, cap - 1);
  std::memcpy(out, in, n);
  out[n] = 0;
}

// The names are cut to the field sizes but the text is not, so a text that is too long makes
// chat_encode return an empty reference and nothing is sent. The caller is not told.
void send_chat(msg_context& ctx, const char* from, const char* to, const std::string& text) {
  if (!ctx.links) return;
  chat_message c;
  copy_cut(c.from, sizeof c.from, from);
  copy_cut(c.to, sizeof c.to, to);
  c.text = text;
  msg_header h;
  h.payload = chat_encode(c);
  if (!h.payload) return;
  h.type = MSG_CHAT;
  h.length = uint16_t(h.payload->length);
  (void)ctx.links->send(h);
}

}  // namespace

payload_ref chat_encode(const chat_message& m) {
  const size_t from = strnlen(m.from, sizeof m.from);
  const size_t to = strnlen(m.to, sizeof m.to);
  const std::string empty;
  const std::string& text = m.text ? *m.text : empty;
  // The 3 stands for the zero bytes: "ab", "cd" and "hey" take 2 + 2 + 3 + 3 = 10 bytes, with the
  // text at d[6] and the last zero at d[9].
  const size_t total = from + to + text.size() + 3;
  if (total > size_t(MSG_MAX_BCAST_PAYLOAD)) return payload_ref();
  payload_ref p = payload_ref::create(int(total));
  if (!p) return p;
  uint8_t* d = p->data;
  std::memcpy(d, m.from, from);
  d[from] = 0;
  std::memcpy(d + from + 1, m.to, to);
  d[from + 1 + to] = 0;
  if (!text.empty()) std::memcpy(d + from + to + 2, text.data(), text.size());
  d[total - 1] = 0;
  return p;
}

chat_message chat_decode(const uint8_t* data, size_t len) {
  chat_message m;
  if (!data) len = 0;
  const uint8_t* p = data;
  size_t rem = len;
  if (!read_field(p, rem, CHAT_FROM_MAX, m.from)) return m;
  if (!read_field(p, rem, CHAT_TO_MAX, m.to)) return m;
  if (rem == 0) return m;
  const void* z = std::memchr(p, 0, rem);
  // rem is at least 1 here, so rem - 1 cannot wrap. A text "hi" without its zero byte is read as
  // "h".
  const size_t n = z ? size_t(static_cast<const uint8_t*>(z) - p) : rem - 1;
  m.text = std::string(reinterpret_cast<const char*>(p), n);
  return m;
}

payload_ref chat_reply_encode(const std::string& nick) {
  const size_t n = std::min(nick.size(), size_t(CHAT_REPLY_NICK_MAX));
  payload_ref p = payload_ref::create(int(n));
  if (p && n) std::memcpy(p->data, nick.data(), n);
  return p;
}

std::string whois_share_text(uint32_t s) {
  char buf[48];
  if (s == 0) return std::string();
  // 2047 MB gives 1 whole GB and 1023 * 10 / 1024 = 9 tenths, so it reads "1.9 GB" and not "2.0
  // GB".
  if (s < 1024) std::snprintf(buf, sizeof buf, ", %u MB public", unsigned(s));
  else std::snprintf(buf, sizeof buf, ", %u.%u GB public", unsigned(s / 1024), unsigned((s % 1024) * 10 / 1024));
  return buf;
}

std::string whois_line(const msg_context& ctx, uint32_t total_mb, size_t nick_len, size_t to_len) {
  char hash[41];
  hex_encode(ctx.own_key_hash, 20, hash);
  const std::string head = "/iam/";
  const std::string tail = std::string(" [") + ctx.prof.client_id_text + "/" + hash + "] (" + KESTA_VERSION_BANNER +
                           whois_share_text(total_mb) + ")";
  // The line must fit its buffer and, with both nicks and three zero
  // bytes, the broadcast limit; only userinfo gives way.
  const size_t by_buffer = size_t(CHAT_WHOIS_BUFFER) - 1;
  // The subtraction is unsigned, so both lengths must be small. handle_chat passes at most 31 for
  // each, which leaves at least 2048 - 3 - 62 = 1983, and the 799 characters of the buffer decide.
  const size_t by_payload = size_t(MSG_MAX_BCAST_PAYLOAD) - 3 - nick_len - to_len;
  const size_t max_line = std::min(by_buffer, by_payload);
  const size_t fixed = head.size() + tail.size();
  const size_t room = max_line > fixed ? max_line - fixed : 0;
  std::string info = ctx.setting_str("userinfo", "KESTA User");
  if (info.size() > room) info.resize(room);
  return head + info + tail;
}

bool is_addressed_to_me(const msg_context& ctx, const chat_message& m) {
  const std::string& nick = ctx.prof.nick;
  const size_t to_len = strnlen(m.to, sizeof m.to);
  // The empty-nick test matters because a comparison of zero characters succeeds: without it, a
  // node with no nick would take each chat with an empty `to` as its own.
  if (!nick.empty() && to_len == nick.size() && equal_ignore_case(m.to, nick.c_str(), to_len)) return true;
  if (to_len >= 32 && equal_ignore_case(m.to, ctx.prof.client_id_text, 32)) return true;
  char hash[41];
  hex_encode(ctx.own_key_hash, 20, hash);
  return to_len >= 40 && equal_ignore_case(m.to, hash, 40);
}

bool handle_chat(msg_context& ctx, const msg_header& m) {
  const payload_view v = payload_bytes(m);
  const chat_message c = chat_decode(v.data, v.len);
  if (!is_addressed_to_me(ctx, c)) return false;
  const char* nick = ctx.prof.nick.c_str();
  // The match is exact and case-sensitive, so "/WHOIS" or "/whois " is logged and auto-replied to
  // like other text.
  if (c.text && *c.text == "/whois") {
    const uint32_t mb = ctx.msg.whois_total_mb ? ctx.msg.whois_total_mb(ctx) : 0;
    const std::string line = whois_line(ctx, mb, std::min(ctx.prof.nick.size(), size_t(CHAT_FROM_MAX)),
                                        strnlen(c.from, sizeof c.from));
    send_chat(ctx, nick, c.from, line);
    return false;
  }
  ctx.log.write(LOG_CONSOLE, "privmsg(%s): %s", log_safe_text(c.from).c_str(),
                log_safe_text(c.text ? c.text->c_str() : "").c_str());
  // Another server's auto-reply gets none back: two servers would otherwise
  // flood the mesh answering each other, started by one forged sender name.
  if (!(c.text && *c.text == CHAT_AUTOREPLY_TEXT)) send_chat(ctx, nick, c.from, CHAT_AUTOREPLY_TEXT);
  return true;
}

void acknowledge_chat(msg_context& ctx, const msg_header& m) {
  const std::string& nick = ctx.prof.nick;
  if (nick.empty() || nick[0] == '.' || !ctx.links) return;
  msg_header h;
  h.payload = chat_reply_encode(nick);
  if (!h.payload) return;
  h.type = MSG_CHAT_REPLY;
  h.length = uint16_t(h.payload->length);
  std::memcpy(h.guid, m.guid, 16);
  (void)ctx.links->send(h);
}
