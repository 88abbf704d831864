#include "net/admission.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "crypto/keystore.h"
#include "net/address_policy.h"
#include "net/connection.h"
#include "net/listen.h"
#include "net/net_context.h"
#include "platform/socket.h"

const uint8_t LINK_CHECK_VALUE[LINK_CHECK_LEN] = {'K', 'E', 'S', 'T', 'A', ' ', 'l', 'i',
                                                  'n', 'k', ' ', 'c', 'h', 'e', 'c', 'k'};

namespace {

std::string dotted(const connection& c) { return format_dotted_address(c.remote_addr.address); }

// Whether c's address holds fewer pending incoming links than
// limit_pending_ho allows (0 or less: no limit); logs a refusal. One
// address alone can then never fill the pending list.
bool address_may_add(net_context& ctx, const connection& c) {
  const int32_t limit = ctx.setting_int("limit_pending_ho", PENDING_PER_ADDRESS_DEFAULT);
  if (limit <= 0) return true;
  int32_t same = 0;
  for (const auto& p : ctx.pending_links)
    if (p->remote_port == 0 && p->remote_addr.address == c.remote_addr.address) ++same;
  if (same < limit) return true;
  ctx.log.write(LOG_WARNING, "Denied connection from %s: %d links from there are pending already!",
                dotted(c).c_str(), int(same));
  return false;
}

// Drops the pending incoming link that has sent nothing for longest, so
// that silent sockets cannot hold every slot until their handshake limit;
// logs it. A link that has sent something is spared until it has been
// quiet for PENDING_QUIET_MS. False when every pending link is making
// progress. Ties go to the earlier arrival, so a peer accepted in this very
// tick outlives the rest (at most ACCEPTS_PER_TICK come after it) and gets
// its first read before it can be chosen.
static_assert(ACCEPTS_PER_TICK <= int(PENDING_LINKS_MAX), "a newcomer must outlive one tick's accepts");

bool make_room(net_context& ctx, const connection& newcomer) {
  const uint32_t now = ctx.clock.tick_ms();
  size_t victim = ctx.pending_links.size();
  uint32_t longest = 0;
  for (size_t i = 0; i < ctx.pending_links.size(); i++) {
    const connection& p = *ctx.pending_links[i];
    if (p.remote_port != 0) continue;  // our own direct links are not given up
    const uint32_t quiet = now - p.last_recv_tick;
    if (p.total_recv != 0 && quiet < PENDING_QUIET_MS) continue;
    if (victim == ctx.pending_links.size() || quiet > longest) {
      victim = i;
      longest = quiet;
    }
  }
  if (victim == ctx.pending_links.size()) return false;
  ctx.log.write(LOG_WARNING, "Dropped pending link from %s, silent for %u ms, to make room for %s",
                dotted(*ctx.pending_links[victim]).c_str(), unsigned(longest), dotted(newcomer).c_str());
  std::unique_ptr<connection> dropped = std::move(ctx.pending_links[victim]);
  ctx.pending_links.erase(ctx.pending_links.begin() + std::ptrdiff_t(victim));
  dropped->close(true, CLOSE_BUSY);
  if (ctx.hooks.pending_dropped) ctx.hooks.pending_dropped(*dropped);
  // Destroyed here, closing its socket.
  return true;
}

// Takes one connection from the listener and queues or refuses it; false
// when none was waiting.
bool accept_one(net_context& ctx) {
  std::unique_ptr<connection> c = ctx.listener->accept_connection();
  if (!c) return false;
  if (!access_allowed(ctx, c->remote_addr.address)) {
    ctx.log.write(LOG_WARNING, "Denied connection from %s due to IP list!", dotted(*c).c_str());
    ctx.net_stats.refused[REFUSE_IP_LIST]++;
    c->close(true, CLOSE_ACCESS_LIST);
    return true;  // the destructor closes the socket
  }
  if (!address_may_add(ctx, *c)) {
    ctx.net_stats.refused[REFUSE_HEAVY_LOAD]++;
    c->close(true, CLOSE_BUSY);
    return true;
  }
  if (ctx.pending_links.size() >= PENDING_LINKS_MAX && !make_room(ctx, *c)) {
    ctx.log.write(LOG_ERROR, "Denied connection from %s due to heavy load (Dos-Attack?)!", dotted(*c).c_str());
    ctx.net_stats.refused[REFUSE_HEAVY_LOAD]++;
    c->close(true, CLOSE_BUSY);
    return true;
  }
  (void)c->send_bytes(LINK_CHECK_VALUE, int(LINK_CHECK_LEN));
  ctx.pending_links.push_back(std::move(c));
  return true;
}

void accept_step(net_context& ctx) {
  if (!ctx.listener) return;
  for (int i = 0; i < ACCEPTS_PER_TICK && accept_one(ctx); i++) {
  }
}

// Whether the incoming-link limits let c join; logs each limit that holds.
bool limiter_allows(net_context& ctx, const connection& c) {
  int32_t limit_total = ctx.setting_int("limit_in_cons", 64);
  int32_t limit_same = ctx.setting_int("limit_in_cons_ho", 1);
  if (limit_total < 0) limit_total = 0;
  if (limit_same < 0) limit_same = 0;
  int32_t total = 0;
  int32_t same = 0;
  if (ctx.hooks.for_each_link) {
    ctx.hooks.for_each_link([&](const connection& l) {
      // A stale link just given up for this one is on its way out.
      if (l.remote_port != 0 || l.close_reason == CLOSE_REPLACED) return;
      ++total;
      if (std::memcmp(l.peer_key_hash, c.peer_key_hash, 4) == 0) ++same;
    });
  }
  bool too_many_same = limit_same > 0 && same >= limit_same;
  bool too_many = limit_total > 0 && total >= limit_total;
  if (!too_many_same && !too_many) return true;
  std::string name = peer_long_name(ctx, c);
  ctx.net_stats.refused[too_many_same ? REFUSE_LIMIT_SAME_KEY : REFUSE_LIMIT_TOTAL]++;
  if (too_many_same) {
    ctx.log.write(LOG_WARNING, "Limiter: Host %s as %s is already connected more times than limit permits!",
                  dotted(c).c_str(), name.c_str());
  }
  if (too_many) {
    ctx.log.write(LOG_WARNING, "Limiter: Host %s as %s cannot connect, because incoming connection limit is reached!",
                  dotted(c).c_str(), name.c_str());
  }
  return false;
}

// With replacestale: closes every open link to c's key on which nothing
// has arrived for REPLACE_STALE_SILENT_MS, logging each, so that the key's
// new incoming link c takes its place.
void replace_stale_links(net_context& ctx, const connection& c) {
  if (!ctx.prof.replacestale || c.remote_port != 0 || !ctx.hooks.for_each_link_mutable) return;
  ctx.hooks.for_each_link_mutable([&](connection& old) {
    if (old.state != CONN_OPEN || std::memcmp(old.peer_key_hash, c.peer_key_hash, 20) != 0) return;
    const uint32_t silent = old.silent_ms();
    if (silent < REPLACE_STALE_SILENT_MS) return;
    ctx.log.write(LOG_WARNING, "Replacing the link to %s as %s, silent for %u s, with its new link from %s",
                  dotted(old).c_str(), peer_long_name(ctx, old).c_str(), unsigned(silent / 1000), dotted(c).c_str());
    old.close(true, CLOSE_REPLACED);
  });
}

enum class verdict { keep, drop, admit };

verdict advance(net_context& ctx, connection& c) {
  int rc = c.run(-1, -1);
  if (rc == RUN_DENIED) {
    ctx.log.write(LOG_WARNING, "Could not connect to host: host %s not in access list!", dotted(c).c_str());
    ctx.net_stats.refused[REFUSE_ACCESS_LIST]++;
    return verdict::drop;
  }
  if (rc == RUN_DEAD || rc == RUN_CLOSED) {
    ctx.log.write(LOG_WARNING, "Could not connect to host: failed connect to %s!", dotted(c).c_str());
    ctx.net_stats.refused[REFUSE_CONNECT]++;
    return verdict::drop;
  }
  int padding = c.peer_pad3 & ~7;
  if (c.bytes_readable() < int(LINK_CHECK_LEN) + padding) return verdict::keep;

  uint8_t check[LINK_CHECK_LEN];
  if (c.recv_bytes(check, int(LINK_CHECK_LEN)) != int(LINK_CHECK_LEN)) {
    c.close(true, CLOSE_PROTOCOL_ERROR);
    return verdict::drop;
  }
  (void)c.skip_peer_padding();
  if (std::memcmp(check, LINK_CHECK_VALUE, LINK_CHECK_LEN) != 0) {
    ctx.log.write(LOG_WARNING, "Could not connect to host: failed auth by %s (%s)! Wrong network password?",
                  dotted(c).c_str(), peer_long_name(ctx, c).c_str());
    ctx.net_stats.refused[REFUSE_AUTH]++;
    c.close(true, CLOSE_NETWORK_MISMATCH);
    return verdict::drop;
  }
  replace_stale_links(ctx, c);
  if (c.remote_port == 0 && !limiter_allows(ctx, c)) {
    c.close(true, CLOSE_LIMITER);
    return verdict::drop;
  }
  if (ctx.hooks.admit_filter && !ctx.hooks.admit_filter(c)) return verdict::drop;
  return verdict::admit;
}

void completion_step(net_context& ctx) {
  // Index walk: removing a link moves the later ones down, so the index
  // stays put and the next link is not skipped.
  size_t i = 0;
  while (i < ctx.pending_links.size()) {
    connection& c = *ctx.pending_links[i];
    verdict v = advance(ctx, c);
    if (v == verdict::keep) {
      ++i;
      continue;
    }
    std::unique_ptr<connection> link = std::move(ctx.pending_links[i]);
    ctx.pending_links.erase(ctx.pending_links.begin() + std::ptrdiff_t(i));
    if (v == verdict::admit) {
      ctx.log.write(LOG_CONSOLE, "Connected to remote host %s as %s", dotted(*link).c_str(),
                    peer_long_name(ctx, *link).c_str());
      ctx.net_stats.links_admitted++;
      if (ctx.hooks.admit_link)
        ctx.hooks.admit_link(std::move(link));
      else
        ctx.admitted_links.push_back(std::move(link));
    }
    // A dropped link is destroyed here, closing its socket.
    if (v == verdict::drop && ctx.hooks.pending_dropped) ctx.hooks.pending_dropped(*link);
  }
}

}  // namespace

std::string peer_long_name(const net_context& ctx, const connection& c) {
  std::string long_name;
  key_display_names(ctx, c.peer_key_hash, nullptr, &long_name);
  return long_name;
}

void admission_step(net_context& ctx) {
  accept_step(ctx);
  completion_step(ctx);
}

void direct_connect(net_context& ctx, uint32_t address, uint16_t port) {
  std::string text = format_dotted_address(address);
  if (text.empty()) return;
  if (ctx.setting_int("directxfers_conn", 1) == 0) return;
  bool linked = false;
  if (ctx.hooks.for_each_link) {
    ctx.hooks.for_each_link([&](const connection& l) {
      if (l.remote_addr.address == address && l.remote_port == port) linked = true;
    });
  }
  if (linked) return;
  if (!direct_address_ok(ctx, address) || !access_allowed(ctx, address)) return;
  size_t outgoing = 0;
  for (const auto& p : ctx.pending_links) outgoing += p->remote_port != 0;
  if (outgoing >= PENDING_OUTGOING_MAX) {
    ctx.log.write(LOG_WARNING, "Not opening a direct link to %s:%u: %zu outgoing links are still waiting",
                  text.c_str(), unsigned(port), outgoing);
    return;
  }
  auto c = std::make_unique<connection>(ctx);
  c->open_outgoing(text.c_str(), port, ctx.resolver.get());
  (void)c->send_bytes(LINK_CHECK_VALUE, int(LINK_CHECK_LEN));
  ctx.pending_links.push_back(std::move(c));
}
