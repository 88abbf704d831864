/*
 * Chooses the IPv4 address and port to offer a peer, by mode, once routing, listening and a link
 * are confirmed.
 */
#include "files/direct_link.h"

#include "files/files_context.h"
#include "msg/queuelist.h"
#include "net/connection.h"
#include "net/listen.h"
#include "platform/socket.h"

bool direct_link_address(files_context& ctx, uint32_t& ip, uint16_t& port) {
  if (!ctx.prof.route || !ctx.listener || !ctx.listener->listening()) return false;
  if (!ctx.links || ctx.links->link_count() == 0) return false;
  uint32_t addr = 0;
  switch (ctx.prof.forceip_mode) {
    case 0: {
      const connection* c = ctx.links->link(0)->conn();
      addr = c ? c->local_address() : 0;
      break;
    }
    case 1:
    case 2:
      addr = ctx.external_address;
      break;
    default:
      return false;
  }
  // A first link without a connection ends here too; ip and port stay untouched on failure.
  if (addr == 0 || addr == IPV4_NONE || ctx.listen_port == 0) return false;
  ip = addr;
  port = ctx.listen_port;
  return true;
}
