#include "msg/link_caps.h"

#include <algorithm>
#include <string>

#include "common/bytes.h"
#include "crypto/random.h"
#include "msg/msg_context.h"
#include "msg/queue.h"
#include "net/address_policy.h"
#include "net/conspeed.h"
#include "net/connection.h"

namespace {

// The item value of an address travels as its four octets in network
// order; these keep the byte order explicit whatever the host's.
uint32_t address_to_value(uint32_t net_order) {
  uint8_t b[4];
  put_be32(b, ipv4_to_host(net_order));
  return get_le32(b);
}

uint32_t value_to_address(uint32_t value) {
  uint8_t b[4];
  put_le32(b, value);
  return ipv4_to_net(get_be32(b));
}

void note_external_address(msg_context& ctx, connection& conn, uint32_t value) {
  if (ctx.prof.forceip_mode != 2 || conn.remote_port == 0 || conn.ext_ip_noted) return;
  // Noted before the checks: a refused address still uses up the link's one
  // chance, so a peer cannot retry until something slips through.
  conn.ext_ip_noted = 1;
  const uint32_t addr = value_to_address(value);
  if (addr == 0 || addr == IPV4_NONE || is_loopback(addr) || is_private(addr)) return;
  if (addr != ctx.external_address) {
    const std::string now = format_dotted_address(addr);
    const std::string from = format_dotted_address(conn.remote_addr.address);
    ctx.log.write(LOG_INFORM, "received external ip %s from %s", now.c_str(), from.c_str());
  }
  ctx.external_address = addr;
}

}  // namespace

payload_ref linkcaps_encode(const linkcap_item* items, int count) {
  count = std::clamp(count, 0, int(LINKCAP_MAX_ITEMS));
  payload_ref p = payload_ref::create(count * LINKCAP_ITEM_SIZE);
  if (!p) return p;
  byte_writer w(p->data, size_t(p->length));
  for (int i = 0; i < count; i++) {
    w.le32(items[i].id);
    w.le32(items[i].value);
  }
  return p;
}

linkcap_list linkcaps_decode(const uint8_t* data, size_t len) {
  linkcap_list out;
  if (!data) return out;
  const size_t n = std::min(len / LINKCAP_ITEM_SIZE, size_t(LINKCAP_MAX_ITEMS));
  for (size_t i = 0; i < n; i++) {
    out.items[i].id = get_le32(data + i * LINKCAP_ITEM_SIZE);
    out.items[i].value = get_le32(data + i * LINKCAP_ITEM_SIZE + 4);
  }
  out.count = int(n);
  return out;
}

int linkcaps_for_link(const msg_context& ctx, const connection& conn, linkcap_item out[3]) {
  int n = 0;
  out[n++] = {LINKCAP_MAX_SENDBUF, uint32_t(conspeed_chunk(ctx.prof.conspeed))};
  out[n++] = {LINKCAP_SATURATION, (ctx.prof.throttleflag & THROTTLE_ASK_SATURATION) ? 1u : 0u};
  if (conn.remote_addr.address != 0) out[n++] = {LINKCAP_EXTERNAL_IP, address_to_value(conn.remote_addr.address)};
  return n;
}

void send_link_caps(msg_context& ctx, queue& q) {
  if (!q.conn()) return;
  linkcap_item items[3];
  const int n = linkcaps_for_link(ctx, *q.conn(), items);
  msg_header h;
  h.payload = linkcaps_encode(items, n);
  if (!h.payload) return;
  h.type = MSG_LINK_CAPS;
  h.ttl = 1;
  // A local message is never looked up by GUID, so an unseeded generator
  // (which leaves the GUID zero) does no harm here.
  (void)random_guid(ctx.rng, h.guid);
  h.priority = msg_priority(MSG_LINK_CAPS);
  h.length = uint16_t(h.payload->length);
  msg_set_md5(h);
  q.send_message(h);
}

void apply_link_caps(msg_context& ctx, connection& conn, const uint8_t* data, size_t len) {
  const linkcap_list l = linkcaps_decode(data, len);
  for (int i = 0; i < l.count; i++) {
    const linkcap_item& it = l.items[i];
    switch (it.id) {
      case LINKCAP_SATURATION:
        ctx.log.write(LOG_INFORM, "got request that saturation be %d on this link", int(it.value));
        conn.peer_link_flags = it.value;
        break;
      case LINKCAP_MAX_SENDBUF:
        ctx.log.write(LOG_INFORM, "got request that max sendbuf size be %d on this link", int(it.value));
        // Compared unsigned, so a huge value cannot turn negative and slip
        // under the lower bound.
        conn.peer_max_chunk = int32_t(std::clamp<uint32_t>(it.value, LINKCAP_MIN_CHUNK, LINKCAP_MAX_CHUNK));
        break;
      case LINKCAP_EXTERNAL_IP:
        note_external_address(ctx, conn, it.value);
        break;
      default:
        break;
    }
  }
}
