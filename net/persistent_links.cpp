/*
 * Tries to keep a link up to each configured target, redialling after a growing, jittered delay,
 * and gives up a learned target after its first failure or loss. Configuring rebuilds the entry
 * list from the setting; each later step compares every entry with the pending and admitted links,
 * then logs, dials or closes. Links are found again by the entry's tag, or by the peer's key hash
 * once a link has taught it, not by a stored pointer. The admission check and the step share one
 * rule for double links: the one dialled by the node with the smaller key hash is preferred.
 */
#include "net/persistent_links.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "common/log.h"
#include "crypto/random.h"
#include "net/admission.h"
#include "net/connection.h"
#include "net/net_context.h"
#include "net/resolver.h"
#include "platform/socket.h"

namespace {

// Blank text gives an empty string, which parse_connectto skips without reporting it as bad.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Null when text is a good host[:port] entry (then out is filled), else
// what is wrong with it.
const char* parse_entry(const std::string& text, connectto_target& out) {
  std::string host = text;
  uint32_t port = CONNECTTO_DEFAULT_PORT;
  // The last colon splits host from port, and a host that still holds a colon is refused below:
  // "a:b:80" leaves "a:b" and fails, so a bare IPv6 address is not accepted.
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    std::string digits = text.substr(colon + 1);
    // Five digits keep the value at 99999 or less, so the sum below cannot overflow before the
    // range check.
    if (digits.empty() || digits.size() > 5) return CONNECTTO_BAD_PORT;
    port = 0;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return CONNECTTO_BAD_PORT;
      port = port * 10 + uint32_t(ch - '0');
    }
    if (port == 0 || port > 65535) return CONNECTTO_BAD_PORT;
  }
  if (host.empty() || host.size() > 255) return CONNECTTO_BAD_HOST;
  for (char ch : host)
    if (ch == ' ' || ch == '\t' || ch == ':') return CONNECTTO_BAD_HOST;
  out.host = host;
  out.port = uint16_t(port);
  return nullptr;
}

const char* kind(const persistent_entry& e) { return e.learned ? "autoconnect" : "connectto"; }

// The signed difference survives the wrap of the 32-bit tick: now 5 and when 0xFFFFFFFB differ by
// 10, so the time has come. It holds only while the two are less than 2^31 ms (about 24 days)
// apart.
bool tick_reached(uint32_t now, uint32_t when) { return int32_t(now - when) >= 0; }

// Links that are closed or on their way out no longer count as a pair's link.
bool link_alive(const connection& c) { return c.state == CONN_OPEN; }

// Returns string literals, so the text an entry stores in dial_phase stays valid after the
// connection is destroyed. The step refreshes it while the dial is pending; the last value seen
// then names the failure.
const char* phase_of(const connection& c) {
  switch (c.state) {
    case CONN_DENIED: return "denied by the access list";
    // A name not yet looked up has no address; a dotted one has it at once.
    case CONN_RESOLVING: return c.remote_addr.address == IPV4_NONE ? "name not resolved" : "connect failed";
    case CONN_OPEN: return c.handshake_stage() < 4 ? "refused or failed during the handshake" : "refused at admission";
    default: return "connect failed";
  }
}

// A learned entry gets no second try: ended makes step_entry skip it from then on. A configured
// one is retried without limit.
void schedule_retry(net_context& ctx, persistent_entry& e, uint32_t now) {
  if (e.learned) {
    e.ended = true;
    return;
  }
  e.failures = std::min(e.failures + 1, 30);
  uint32_t delay = connectto_backoff_ms(e.failures, ctx.rng);
  e.next_attempt = now + delay;
  ctx.log.write(LOG_WARNING, "connectto %s: next attempt in %u.%u s", e.name.c_str(), delay / 1000,
                (delay % 1000) / 100);
}

void dial(net_context& ctx, persistent_entry& e, uint32_t now) {
  auto c = std::make_unique<connection>(ctx);
  // The tag is the only tie between entry and connection; step_entry and close_tagged search for
  // it in both link lists.
  c->dial_tag = e.tag;
  c->open_outgoing(e.target.host.c_str(), e.target.port, ctx.resolver.get());
  if (c->state == CONN_DEAD) {
    e.dial_phase = "no socket";
    if (!e.learned) ctx.log.write(LOG_WARNING, "connectto %s: attempt failed (no socket)", e.name.c_str());
    schedule_retry(ctx, e, now);
    return;
  }
  (void)c->send_bytes(LINK_CHECK_VALUE, int(LINK_CHECK_LEN));
  e.dialling = true;
  // Must be read before the move below, which leaves c null.
  e.dial_phase = phase_of(*c);
  ctx.pending_links.push_back(std::move(c));
  ctx.log.write(e.learned ? LOG_WARNING : LOG_INFORM, "%s %s: dialling", kind(e), e.name.c_str());
}

// Closes every link dialled for the entry: pending ones are dropped at once,
// admitted ones closed for the link list to remove.
bool close_tagged(net_context& ctx, uint32_t tag) {
  bool closed = false;
  auto& pend = ctx.pending_links;
  size_t before = pend.size();
  pend.erase(std::remove_if(pend.begin(), pend.end(), [tag](const std::unique_ptr<connection>& c) {
               return c->dial_tag == tag;
             }),
             pend.end());
  closed = pend.size() != before;
  if (ctx.hooks.for_each_link_mutable) {
    ctx.hooks.for_each_link_mutable([&](connection& c) {
      if (c.dial_tag == tag && link_alive(c)) {
        c.close(true);
        closed = true;
      }
    });
  }
  return closed;
}

// Of the live links to the entry's key, keeps the one the pair's rule picks
// (dialled by the smaller key hash; the oldest such link) and closes the rest.
void close_duplicates(net_context& ctx, const persistent_entry& e) {
  if (!ctx.hooks.for_each_link_mutable) return;
  // Both ends compare the same two hashes with the roles swapped, so they pick the same link
  // without exchanging a message.
  const bool we_dial = std::memcmp(ctx.own_key_hash, e.key, 20) < 0;
  auto to_key = [&](const connection& c) { return link_alive(c) && std::memcmp(c.peer_key_hash, e.key, 20) == 0; };
  connection* keep = nullptr;
  connection* first = nullptr;
  int count = 0;
  ctx.hooks.for_each_link_mutable([&](connection& c) {
    if (!to_key(c)) return;
    ++count;
    if (!first) first = &c;
    if (!keep && (c.remote_port != 0) == we_dial) keep = &c;
  });
  if (count < 2) return;
  // With no link in the preferred direction, the first in list order stays, so the pair is never
  // left without one.
  if (!keep) keep = first;
  ctx.hooks.for_each_link_mutable([&](connection& c) {
    if (&c == keep || !to_key(c)) return;
    ctx.log.write(LOG_INFORM, "%s %s: closing a second link to %s, keeping the one dialled by %s", kind(e),
                  e.name.c_str(), peer_long_name(ctx, c).c_str(), we_dial ? "this node" : "the peer");
    c.keep_routes_on_close = true;
    c.close(true);
  });
}

void step_entry(net_context& ctx, persistent_entry& e, uint32_t now) {
  if (e.self || e.ended) return;
  const connection* pending = nullptr;
  for (const auto& c : ctx.pending_links)
    if (c->dial_tag == e.tag) pending = c.get();

  // A link dialled for the entry that was admitted teaches its key.
  connection* own_link = nullptr;
  if (ctx.hooks.for_each_link_mutable) {
    ctx.hooks.for_each_link_mutable([&](connection& c) {
      if (c.dial_tag == e.tag && link_alive(c)) own_link = &c;
    });
  }
  if (own_link) {
    // The target turned out to be this node. Setting self stops further dials, and
    // persistent_links_admits lets such a link through so that it can be recognised here.
    if (std::memcmp(own_link->peer_key_hash, ctx.own_key_hash, 20) == 0) {
      ctx.log.write(LOG_WARNING, "%s %s: this is the node itself; not dialled again", kind(e), e.name.c_str());
      own_link->close(true);
      e.self = true;
      e.ended = e.learned;
      e.dialling = false;
      return;
    }
    std::memcpy(e.key, own_link->peer_key_hash, 20);
    e.key_known = true;
  }

  const connection* link = own_link;
  // A link the peer dialled serves the entry just as well, but it can be recognised only once the
  // key is known.
  if (!link && e.key_known && ctx.hooks.for_each_link_mutable) {
    ctx.hooks.for_each_link_mutable([&](connection& c) {
      if (!link && link_alive(c) && std::memcmp(c.peer_key_hash, e.key, 20) == 0) link = &c;
    });
  }

  if (e.dialling) {
    if (pending) {
      e.dial_phase = phase_of(*pending);
    } else {
      // The dial has left the pending list, so it was either admitted or dropped; a live link to
      // the peer tells the two apart.
      e.dialling = false;
      // Not admitted because the pair's link was already up: no failure.
      if (!link) {
        if (!e.learned) ctx.log.write(LOG_WARNING, "connectto %s: attempt failed (%s)", e.name.c_str(), e.dial_phase);
        schedule_retry(ctx, e, now);
      }
    }
  }

  if (link && !e.linked) {
    e.linked = true;
    e.linked_since = now;
    ctx.log.write(LOG_WARNING, "%s %s: link up to %s", kind(e), e.name.c_str(), peer_long_name(ctx, *link).c_str());
  } else if (!link && e.linked) {
    e.linked = false;
    const uint32_t up_ms = now - e.linked_since;
    ctx.log.write(LOG_WARNING, "%s %s: link lost (closed after %u s up)", kind(e), e.name.c_str(), up_ms / 1000);
    // Must come before schedule_retry, which counts this loss: after a stable link failures goes
    // from 0 to 1 and the wait is back at the first step, while a link that keeps dropping early
    // waits longer each time.
    if (up_ms >= CONNECTTO_STABLE_MS) e.failures = 0;
    e.lost = true;
    e.up_ms = up_ms;
    if (!e.dialling) schedule_retry(ctx, e, now);
  }
  if (e.linked) {
    if (now - e.linked_since >= CONNECTTO_STABLE_MS) e.failures = 0;
    close_duplicates(ctx, e);
    return;
  }
  // A failure handled above has moved next_attempt ahead or set ended, so a failed dial is not
  // normally repeated within the same step.
  if (!e.dialling && !pending && !e.ended && tick_reached(now, e.next_attempt)) dial(ctx, e, now);
}

}  // namespace

// Appends to out and bad without clearing them, keeping the first of equal targets in their
// written order. For example " hostA ;;hostB:0;" gives the target hostA and the bad item
// "hostB:0", as port 0 is refused; the empty items vanish.
void parse_connectto(const std::string& value, std::vector<connectto_target>& out, std::vector<std::string>& bad) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    std::string item = trim(value.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    connectto_target t;
    if (parse_entry(item, t)) {
      bad.push_back(item);
      continue;
    }
    bool seen = false;
    for (const auto& o : out)
      if (o.text() == t.text()) seen = true;
    if (!seen) out.push_back(t);
  }
}

const char* connectto_entry_fault(const std::string& entry) {
  connectto_target t;
  return parse_entry(entry, t);
}

// The wait doubles with each failure after the first: 4 failures give 8 times the first delay,
// unless the maximum cuts it. Jitter is applied after that cut, so the result can lie somewhat
// above the maximum.
uint32_t connectto_backoff_ms(int failures, random_state& rng) {
  uint32_t base = CONNECTTO_BACKOFF_FIRST_MS;
  for (int i = 1; i < failures && base < CONNECTTO_BACKOFF_MAX_MS; i++) base *= 2;
  base = std::min(base, CONNECTTO_BACKOFF_MAX_MS);
  uint8_t r[2];
  // Without random bytes only the spread is lost; the plain delay still works.
  if (random_generate(rng, r, sizeof r) != 0) return base;
  // A factor in [100 - J, 100 + J] percent, in steps of 1/65535 of the span.
  const uint32_t draw = uint32_t(r[0]) << 8 | r[1];
  // The 64-bit products cannot overflow. With a base of 1000 and a jitter of 20 percent, span is
  // 400 and low 800, so draw 0 gives 800 ms and draw 65535 gives 1200 ms.
  const uint64_t span = uint64_t(base) * 2 * CONNECTTO_JITTER_PERCENT / 100;
  const uint64_t low = uint64_t(base) * (100 - CONNECTTO_JITTER_PERCENT) / 100;
  return uint32_t(low + span * draw / 65535);
}

void persistent_links_configure(net_context& ctx, persistent_links& pl, const std::string& value) {
  std::vector<connectto_target> targets;
  std::vector<std::string> bad;
  parse_connectto(value, targets, bad);
  for (const auto& b : bad)
    ctx.log.write(LOG_CRITICAL, "connectto: ignoring the entry \"%s\" (expected host or host:port)", b.c_str());

  const uint32_t now = ctx.clock.tick_ms();
  std::vector<persistent_entry> next;
  for (auto& e : pl.entries)
    if (e.learned) next.push_back(std::move(e));
  // Removes the entries just moved from; left in, they would count as gone in the last loop, which
  // closes the links of their tag.
  pl.entries.erase(std::remove_if(pl.entries.begin(), pl.entries.end(), [](const persistent_entry& e) { return e.learned; }),
                   pl.entries.end());
  for (const auto& t : targets) {
    const std::string name = t.text();
    // An entry whose name is unchanged is moved over whole, with its tag, key and retry state, so
    // applying the same setting again disturbs no link.
    auto old = std::find_if(pl.entries.begin(), pl.entries.end(),
                            [&](const persistent_entry& e) { return e.name == name; });
    if (old != pl.entries.end()) {
      next.push_back(std::move(*old));
      pl.entries.erase(old);
      continue;
    }
    persistent_entry e;
    e.target = t;
    e.name = name;
    e.tag = pl.next_tag++;
    e.next_attempt = now;
    next.push_back(std::move(e));
  }
  // Whatever is left was not in the new value. Only links carrying the entry's tag are closed, not
  // others to the same peer.
  for (const auto& gone : pl.entries) {
    if (close_tagged(ctx, gone.tag))
      ctx.log.write(LOG_WARNING, "connectto %s: link lost (removed from the list)", gone.name.c_str());
  }
  pl.entries = std::move(next);
}

// Answers false only when a live link to the same peer should stay instead of c. Peers that match
// no entry by tag or key are not limited here.
bool persistent_links_admits(net_context& ctx, persistent_links& pl, const connection& c) {
  const uint8_t* key = c.peer_key_hash;
  persistent_entry* entry = nullptr;
  for (auto& e : pl.entries) {
    if (e.tag == c.dial_tag || (e.key_known && std::memcmp(e.key, key, 20) == 0)) entry = &e;
  }
  if (!entry || !ctx.hooks.for_each_link_mutable || std::memcmp(key, ctx.own_key_hash, 20) == 0) return true;
  const bool we_dial = std::memcmp(ctx.own_key_hash, key, 20) < 0;
  // If our hash is the smaller, a new incoming link is refused while any link to the peer lives,
  // but a new outgoing one only if another outgoing one does. An older incoming link is then left
  // for close_duplicates to close.
  const bool new_preferred = (c.remote_port != 0) == we_dial;
  bool up = false;
  ctx.hooks.for_each_link_mutable([&](connection& l) {
    if (!link_alive(l) || std::memcmp(l.peer_key_hash, key, 20) != 0) return;
    // An existing link of the same direction wins too: the older one stays.
    if (!new_preferred || (l.remote_port != 0) == we_dial) up = true;
  });
  if (!up) return true;
  // The key is kept although the link is refused: step_entry then finds the surviving link by it
  // and does not count the vanished dial as a failure.
  std::memcpy(entry->key, key, 20);
  entry->key_known = true;
  ctx.log.write(LOG_INFORM, "%s %s: not admitting a second link to %s, keeping the one up", kind(*entry),
                entry->name.c_str(),
                peer_long_name(ctx, c).c_str());
  return false;
}

// One tick value serves all entries, so every time comparison within a step agrees.
void persistent_links_step(net_context& ctx, persistent_links& pl) {
  const uint32_t now = ctx.clock.tick_ms();
  for (auto& e : pl.entries) step_entry(ctx, e, now);
}
