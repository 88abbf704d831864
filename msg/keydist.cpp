#include "msg/keydist.h"

#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "common/hex.h"
#include "common/log.h"
#include "crypto/keystore.h"
#include "crypto/public_key_file.h"
#include "crypto/rsa.h"
#include "msg/msg_context.h"
#include "msg/payload_view.h"
#include "net/listen.h"

namespace {

// Length of a big-endian number in a 512-byte field without its leading zeros.
int significant_length(const uint8_t field[512]) {
  // An exponent field ending in 01 00 01 stops the scan at 509 and gives 3; an all-zero field
  // gives 0.
  int lead = 0;
  while (lead < 512 && field[lead] == 0) lead++;
  return 512 - lead;
}

}  // namespace

payload_ref keydistrequest::make(C_Log& log, const keydist_record& r) {
  if (r.key.bits == 0) {
    log.write(LOG_WARNING, "keydistrequest::make(): bits=0");
    return payload_ref::create(0);
  }
  const int m = significant_length(r.key.modulus);
  const int e = significant_length(r.key.exponent);
  log.write(LOG_INFORM, "keydistrequest: modlen=%d,explen=%d", m, e);
  payload_ref p = payload_ref::create(KEYDIST_FIXED_SIZE + m + e);
  if (!p) return p;
  byte_writer w(p->data, size_t(p->length));
  // Only the text goes out, zero-filled: bytes after a terminator never leak.
  const size_t name_len = strnlen(r.name, 31);
  w.bytes(r.name, name_len);
  w.zeros(31 - name_len);
  w.u8(r.flags);
  w.le16(uint16_t(r.key.bits));
  w.le16(uint16_t(m));
  w.le16(uint16_t(e));
  // Numbers sit right-aligned in their 512-byte fields, so with m = 256 the copy starts at offset
  // 256.
  w.bytes(r.key.modulus + 512 - m, size_t(m));
  w.bytes(r.key.exponent + 512 - e, size_t(e));
  return p;
}

keydist_record keydistrequest::parse(const uint8_t* data, size_t len) {
  keydist_record r;
  if (!data || len < size_t(KEYDIST_FIXED_SIZE) || len > size_t(KEYDIST_MAX_SIZE)) return r;
  std::memcpy(r.name, data, 31);  // r.name[31] stays zero
  r.flags = data[31];
  r.key.bits = get_le16(data + 32);
  const size_t m = get_le16(data + 34);
  const size_t e = get_le16(data + 36);
  // The limits of 512 must hold before the copies, since 512 - m would wrap for a larger m. The
  // subtraction from len cannot wrap because shorter payloads were refused above.
  if (r.key.bits >= unsigned(KEYDIST_MIN_BITS) && r.key.bits <= unsigned(KEYDIST_MAX_BITS) && m <= 512 && e <= 512 &&
      len - KEYDIST_FIXED_SIZE >= m + e) {
    std::memcpy(r.key.modulus + 512 - m, data + KEYDIST_FIXED_SIZE, m);
    std::memcpy(r.key.exponent + 512 - e, data + KEYDIST_FIXED_SIZE + m, e);
  } else {
    // Name and flags survive, so a listening sender without a usable key can still be answered.
    r.key.bits = 0;
  }
  return r;
}

bool node_listens(const msg_context& ctx) {
  return ctx.listen_port != 0 && ctx.listener && ctx.listener->listening();
}

void send_own_key(msg_context& ctx, const msg_header* answered) {
  if (!ctx.links) return;
  keydist_record r;
  r.flags = node_listens(ctx) ? KEYDIST_LISTENING : 0;
  const size_t n = std::min(ctx.prof.nick.size(), size_t(31));
  std::memcpy(r.name, ctx.prof.nick.data(), n);
  r.key = rsa_public_part(ctx.own_private_key);

  msg_header h;
  h.payload = keydistrequest::make(ctx.log, r);
  // Only a failed allocation stops here: a key with bits 0 yields a payload of length 0, which is
  // still sent.
  if (!h.payload) return;
  h.length = uint16_t(h.payload->length);
  if (answered) {
    h.type = MSG_KEYDIST_REPLY;
    std::memcpy(h.guid, answered->guid, 16);
  } else {
    h.type = MSG_KEYDIST;
  }
  (void)ctx.links->send(h);
}

bool add_received_key(msg_context& ctx, const keydist_record& r, bool pending) {
  if (r.key.bits == 0 || is_key_known(ctx, r.key)) return false;
  // A key the file cannot hold (zero or oversized fields) would be trusted
  // until the next reload and then vanish; it is no usable key anyway.
  if (!public_key_is_writable(r.key)) return false;
  auto e = std::make_unique<public_key_entry>();
  std::memset(e->name, 0, sizeof e->name);
  std::memcpy(e->name, r.name, strnlen(r.name, 15));
  e->key = r.key;
  key_hash(e->key, e->key_hash);
  // Rewriting a file that holds blocks which did not load would drop them.
  const bool keep_file = ctx.public_keys_damaged != 0;
  if (keep_file)
    ctx.log.write(LOG_CRITICAL,
                  "Received key %s is %s for this run only: %s.pr3 holds a damaged key block and is not rewritten "
                  "(kestakey check)",
                  hex_string(e->key_hash, 20).c_str(), pending ? "pending" : "trusted", ctx.profile_base.c_str());
  (pending ? ctx.pending_keys : ctx.trusted_keys).push_back(std::move(e));
  if (!keep_file) (void)save_public_keys(ctx);
  return true;
}

void on_keydist(msg_context& ctx, const msg_header& m) {
  const payload_view v = payload_bytes(m);
  const keydist_record r = keydistrequest::parse(v.data, v.len);
  // A key is only worth exchanging when one of the two can accept a link
  // from the other.
  if (!(r.flags & KEYDIST_LISTENING) && !(node_listens(ctx) && r.key.bits != 0)) return;
  const int flags = ctx.prof.keydistflags;
  if (flags & KEYDIST_TRUST) {
    (void)add_received_key(ctx, r, false);
  } else if (flags & KEYDIST_HOLD) {
    auto& held = ctx.node_state.held_key_requests;
    // Once the list is full the record is dropped, yet an announcement is still answered below.
    if (held.size() < size_t(KEYDIST_HELD_MAX)) held.push_back(std::make_unique<keydist_record>(r));
  } else {
    (void)add_received_key(ctx, r, true);
  }
  if (m.type == MSG_KEYDIST) send_own_key(ctx, &m);
}
