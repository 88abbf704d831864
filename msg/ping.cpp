/*
 * Makes the node known to the mesh and learns of others through pings and user searches.
 * announce_node builds a ping from announced_address and ping_encode, and on a new link adds a
 * user search. The GUIDs it broadcasts under are kept in ctx.node_state, where on_search_reply
 * later matches replies against them. Incoming pings and node entries end in the address book,
 * while on_user_search produces the entry that decode_node_entry reads at the other end.
 */
#include "msg/ping.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "crypto/random.h"
#include "msg/keydist.h"
#include "msg/msg_context.h"
#include "msg/queue.h"
#include "msg/search_reply.h"
#include "net/address_book.h"
#include "net/address_policy.h"
#include "net/connection.h"

namespace {

// Re-sends an earlier broadcast on one new link under its old GUID: nodes
// behind the link learn of it, every node that saw it drops the copy.
void resend_on_link(queue& q, uint32_t type, const uint8_t guid[16], const payload_ref& payload) {
  // The queue is written to directly, since queuelist::send would draw a new GUID; so the fields
  // it normally fills, time-to-live, priority and digest, are set here.
  msg_header h;
  h.type = type;
  h.payload = payload;
  h.length = uint16_t(payload->length);
  std::memcpy(h.guid, guid, 16);
  h.ttl = MSG_START_TTL;
  h.priority = msg_priority(type);
  msg_set_md5(h);
  q.send_message(h);
}

// Octets of a network-order address, first to last.
void put_address(uint8_t* p, uint32_t net_order) { put_be32(p, ipv4_to_host(net_order)); }
// ping_info keeps the address in network order, hence the conversion back after the big-endian
// read.
uint32_t get_address(const uint8_t* p) { return ipv4_to_net(get_be32(p)); }

}  // namespace

bool nick_is_public(const std::string& nick) { return !nick.empty() && nick[0] != '.'; }

payload_ref ping_encode(const ping_info& p) {
  const size_t n = std::min(p.nick.size(), size_t(PING_NICK_MAX));
  // A nick of 3 bytes gives 9: port at 0, address at 2, nick from 6.
  payload_ref out = payload_ref::create(int(PING_FIXED_SIZE + n));
  if (!out) return out;
  put_le16(out->data, p.port);
  put_address(out->data + 2, p.ip);
  if (n) std::memcpy(out->data + PING_FIXED_SIZE, p.nick.data(), n);
  return out;
}

bool ping_decode(const uint8_t* data, size_t len, ping_info& p) {
  if (!data || len < size_t(PING_FIXED_SIZE)) return false;
  p.port = get_le16(data);
  p.ip = get_address(data + 2);
  // Bytes past the nick limit are ignored: a 40-byte payload leaves 34, of which 31 are kept.
  p.nick.assign(reinterpret_cast<const char*>(data + PING_FIXED_SIZE),
                std::min(len - PING_FIXED_SIZE, size_t(PING_NICK_MAX)));
  return true;
}

ping_info announced_address(msg_context& ctx, const queue* new_link, bool& advertise) {
  ping_info p;
  advertise = false;
  // Port and address stay 0 here, so a ping sent for a public nick alone names no place to dial.
  if (!ctx.prof.route || !node_listens(ctx) || ctx.setting_int("advertise_listen", 1) == 0) return p;
  p.port = ctx.listen_port;
  if (ctx.prof.portmap != 0 && ctx.portmap.mapped) {
    // The router's side of the mapping is where others can dial in.
    p.ip = ctx.portmap.mapping.external_ip;
    p.port = ctx.portmap.mapping.external_port;
    advertise = true;
    return p;
  }
  const bool known = ctx.external_address != IPV4_NONE;
  switch (ctx.prof.forceip_mode) {
    case 0: {
      // The periodic announcement has no new link, so the first link in the list supplies the
      // local address.
      const queue* q = new_link ? new_link : (ctx.links ? ctx.links->link(0) : nullptr);
      p.ip = (q && q->conn()) ? q->conn()->local_address() : 0;
      advertise = true;
      break;
    }
    case 1:
      // An unknown address goes out as 0, which on_ping at the receiver does not pass to the
      // address book.
      p.ip = known ? ctx.external_address : 0;
      advertise = true;
      break;
    case 2:
      // Until a peer has told us our address, the port goes out without it
      // and only a public nick is reason enough to ping.
      if (known) {
        p.ip = ctx.external_address;
        advertise = true;
      }
      break;
    default:
      break;
  }
  return p;
}

void announce_node(msg_context& ctx, queue* new_link) {
  if (!ctx.links || (!new_link && ctx.links->link_count() == 0)) return;
  msg_node_state& st = ctx.node_state;

  bool advertise = false;
  ping_info p = announced_address(ctx, new_link, advertise);
  p.nick = ctx.prof.nick.substr(0, PING_NICK_MAX);
  if (advertise || nick_is_public(p.nick)) {
    payload_ref payload = ping_encode(p);
    if (payload) {
      if (st.ping_sent && new_link) {
        // The payload is freshly encoded, but nodes that already saw this GUID drop it, so a
        // changed address or nick reaches only those that did not.
        resend_on_link(*new_link, MSG_PING, st.last_ping_guid, payload);
      } else {
        msg_header h;
        h.type = MSG_PING;
        h.payload = payload;
        h.length = uint16_t(payload->length);
        (void)ctx.links->send(h);
        // Read after the send, because queuelist::send writes the new GUID into h.
        std::memcpy(st.last_ping_guid, h.guid, 16);
        st.ping_sent = true;
      }
    }
  }

  // Periodic calls pass no link and end here, so user searches go out only for new links.
  if (!new_link) return;
  payload_ref empty = payload_ref::create(0);
  // A zero-length payload is still a buffer; a null reference means the allocation failed.
  if (!empty) return;
  const uint32_t now = ctx.clock.now_seconds();
  // Wrap-safe age; the broadcast time is never in the future.
  if (st.user_search_sent && now - st.last_user_search_time <= uint32_t(USER_SEARCH_REUSE_SECONDS)) {
    // The stored time stays as it was, so re-sends do not stretch the period: after a broadcast at
    // second 1000, a link at 1120 reuses the GUID and one at 1121 causes a new broadcast.
    resend_on_link(*new_link, MSG_USER_SEARCH, st.last_user_search_guid, empty);
    return;
  }
  msg_header h;
  h.type = MSG_USER_SEARCH;
  h.payload = empty;
  h.length = 0;
  (void)ctx.links->send(h);
  // Replaces the previous GUID, so late replies to the older search no longer match in
  // on_search_reply.
  std::memcpy(st.last_user_search_guid, h.guid, 16);
  st.last_user_search_time = now;
  st.user_search_sent = true;
}

void on_ping(msg_context& ctx, const msg_header& m) {
  // Done before decoding, so even a malformed ping contributes.
  random_stir(ctx.rng, m.guid, 16);
  ping_info p;
  if (m.payload && ping_decode(m.payload->data, size_t(std::min<int>(m.payload->length, m.length)), p) && p.ip != 0 &&
      p.port != 0)
    address_book_heard_ping(ctx, p.ip, p.port, p.nick);
}

bool on_user_search(msg_context& ctx, const msg_header& m) {
  if (!nick_is_public(ctx.prof.nick)) return false;
  if (!ctx.links) return true;
  uint32_t files = 0, total_mb = 0, newest = 0;
  if (ctx.msg.share_totals) ctx.msg.share_totals(ctx, files, total_mb, newest);
  // The node entry: a one-item search reply standing for the whole share.
  auto entry = std::make_unique<searchreply>();
  entry->speed = uint32_t(ctx.prof.conspeed);
  std::memcpy(entry->client_id, ctx.prof.client_id, sizeof entry->client_id);
  // From here on a failure still returns true: the search counts as handled, merely unanswered.
  if (!entry->add_item(SEARCHREPLY_ENTRY_ID, ctx.prof.nick.c_str(), SEARCHREPLY_META_NODE, files, total_mb, newest))
    return true;
  msg_header h;
  h.payload = entry->make(ctx.log);
  if (!h.payload) return true;
  h.type = MSG_SEARCH_REPLY;
  h.length = uint16_t(h.payload->length);
  // Replies are routed by GUID: reusing the search's own leads queuelist::send to the link it
  // arrived on.
  std::memcpy(h.guid, m.guid, 16);
  (void)ctx.links->send(h);
  return true;
}

// On failure nick may already be overwritten; client_id is written only on success.
bool decode_node_entry(const uint8_t* d, size_t len, std::string& nick, uint8_t client_id[16]) {
  // numitems 1, speed, one item of four u32 and two texts, client id.
  if (!d || len < SEARCHREPLY_EMPTY_LENGTH + SEARCHREPLY_ITEM_FIXED || d[0] != 1) return false;
  if (get_le32(d + 5) != SEARCHREPLY_ENTRY_ID) return false;
  const size_t end = len - 16;
  // The name follows the count (1 byte), speed (4) and four u32 (16): 1 + 4 + 16 = 21.
  size_t i = 21;
  const size_t name_at = i;
  while (i < end && d[i]) i++;
  if (i >= end) return false;
  nick.assign(reinterpret_cast<const char*>(d + name_at), i - name_at);
  const size_t meta_at = ++i;
  while (i < end && d[i]) i++;
  // The second text's terminator must be the last byte before the client id. This rejects further
  // data and also guarantees that strcmp below stops inside the payload.
  if (i + 1 != end) return false;
  if (std::strcmp(reinterpret_cast<const char*>(d + meta_at), SEARCHREPLY_META_NODE) != 0) return false;
  std::memcpy(client_id, d + end, 16);
  return true;
}

void on_search_reply(msg_context& ctx, const msg_header& m, queue& arriving) {
  const msg_node_state& st = ctx.node_state;
  // Without a search sent, the stored GUID means nothing and must not be compared.
  if (!st.user_search_sent || std::memcmp(m.guid, st.last_user_search_guid, 16) != 0) return;
  if (ctx.msg.parse_search_reply) ctx.msg.parse_search_reply(ctx, m, arriving);
  std::string nick;
  uint8_t id[16];
  if (m.payload && decode_node_entry(m.payload->data, size_t(std::min<int>(m.payload->length, m.length)), nick, id))
    address_book_heard_node(ctx, nick, id);
}
