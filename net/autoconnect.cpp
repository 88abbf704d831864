/*
 * Runs in two halves each tick. First, learned entries in the persistent-link list report back to
 * the address book: a link that came up clears the failure count, an ended one gets a result or a
 * back-off time and is removed. Then a snapshot of links and dials under way is taken, and the
 * best book entries that pass its filter are appended as new learned entries. Dialling itself
 * happens elsewhere, driven by those entries.
 */
#include "net/autoconnect.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "net/address_book.h"
#include "net/address_policy.h"
#include "net/connection.h"
#include "net/net_context.h"
#include "net/persistent_links.h"
#include "platform/clock.h"

namespace {

// The signed difference survives the tick counter's wrap: now = 5 and when = 0xFFFFFFFB differ by
// 10, so the time is reached. Holds while the two are less than 2^31 ms (about 24 days) apart.
bool tick_reached(uint32_t now, uint32_t when) { return int32_t(now - when) >= 0; }

// Where a failed dial got to decides how the book remembers it: a node that
// answered and refused (an untrusted key among them) or nothing there.
uint8_t result_of(const char* phase) {
  // Matches on the wording of the phase text, so rephrasing a phase string changes what the book
  // records.
  if (std::strstr(phase, "handshake") || std::strstr(phase, "admission") || std::strstr(phase, "denied"))
    return BOOK_REFUSED;
  return BOOK_UNREACHABLE;
}

void back_off(net_context& ctx, book_entry& b, uint32_t now_ms, bool count_failure) {
  // Without count_failure the entry still waits, but its count stays as it was; the delay is
  // computed for at least one failure.
  if (count_failure) b.failures = uint8_t(std::min(int(b.failures) + 1, 30));
  b.waiting = true;
  b.next_attempt = now_ms + connectto_backoff_ms(std::max(int(b.failures), 1), ctx.rng);
  ctx.book.dirty = true;
}

// Writes what happened to a learned entry into its book entry; true when the
// entry has ended and goes.
bool note_outcome(net_context& ctx, persistent_entry& e, uint32_t now_ms, uint32_t now_s) {
  book_entry* b = address_book_find(ctx.book, e.learned_ip, e.target.port);
  // Runs before the ended check, so an entry seen linked and ended in the same tick is credited
  // with the link first; reported keeps this to once per entry.
  if (e.linked && !e.reported && b) {
    e.reported = true;
    b->result = BOOK_LINKED;
    b->linked = now_s;
    b->failures = 0;
    b->waiting = false;
    if (e.key_known) {
      std::memcpy(b->key, e.key, 20);
      b->has_key = true;
    }
    ctx.book.dirty = true;
  }
  if (!e.ended) return false;
  // The book no longer holds this endpoint: nothing to record, but the entry must still go.
  if (!b) return true;
  if (e.self) {
    b->result = BOOK_SELF;
    ctx.book.dirty = true;
  } else if (e.lost) {
    // A link that stayed up a while was fine: dial it again soon.
    back_off(ctx, *b, now_ms, e.up_ms < CONNECTTO_STABLE_MS);
    // Seconds and tenths by integer division: 2350 ms prints as 2.3 s.
    ctx.log.write(LOG_WARNING, "autoconnect %s: next attempt in %u.%u s", e.name.c_str(),
                  (b->next_attempt - now_ms) / 1000, ((b->next_attempt - now_ms) % 1000) / 100);
  } else {
    b->result = result_of(e.dial_phase);
    back_off(ctx, *b, now_ms, true);
    const uint32_t delay = b->next_attempt - now_ms;
    ctx.log.write(LOG_WARNING, "autoconnect %s: attempt failed (%s); next attempt in %u.%u s", e.name.c_str(),
                  e.dial_phase, delay / 1000, (delay % 1000) / 100);
  }
  return true;
}

// Valid within one step only: linked_keys points into the live connections.
struct busy_view {
  std::vector<uint32_t> dialling_hosts;  // addresses with a dial in flight
  std::vector<std::pair<uint32_t, uint16_t>> taken;  // learned, connectto or outgoing link endpoints
  std::vector<const uint8_t*> linked_keys;
};

bool candidate_ok(net_context& ctx, const book_entry& b, const busy_view& v, uint32_t now_ms) {
  if (b.result == BOOK_SELF) return false;
  if (b.waiting && !tick_reached(now_ms, b.next_attempt)) return false;
  if (ctx.prof.autoconnectprivate == 0 && is_private(b.ip)) return false;
  if (std::find(v.dialling_hosts.begin(), v.dialling_hosts.end(), b.ip) != v.dialling_hosts.end()) return false;
  for (const auto& t : v.taken)
    if (t.first == b.ip && t.second == b.port) return false;
  // Catches a node already linked under another address, provided its key was learned earlier.
  if (b.has_key)
    for (const uint8_t* k : v.linked_keys)
      if (std::memcmp(k, b.key, 20) == 0) return false;
  return true;
}

// Linked before beats never linked; then the one heard most recently.
bool better(const book_entry& a, const book_entry& b, uint32_t now_s) {
  if ((a.linked != 0) != (b.linked != 0)) return a.linked != 0;
  // Strict, so on a tie the entry earlier in the book stays chosen.
  return now_s - a.heard < now_s - b.heard;
}

}  // namespace

void autoconnect_step(net_context& ctx, persistent_links& pl) {
  const uint32_t now_ms = ctx.clock.tick_ms();
  const uint32_t now_s = ctx.clock.now_seconds();
  // Comes before the k check, so outcomes are still recorded after autoconnect is set to 0.
  pl.entries.erase(std::remove_if(pl.entries.begin(), pl.entries.end(),
                                  [&](persistent_entry& e) { return e.learned && note_outcome(ctx, e, now_ms, now_s); }),
                   pl.entries.end());
  const int k = std::min(ctx.prof.autoconnect, AUTOCONNECT_MAX);
  if (k <= 0) return;

  busy_view v;
  int links = 0;
  if (ctx.hooks.for_each_link) {
    ctx.hooks.for_each_link([&](const connection& c) {
      if (c.state != CONN_OPEN) return;
      links++;
      v.linked_keys.push_back(c.peer_key_hash);
      // Incoming links have port 0: they count towards k and by key, but give no endpoint to
      // exclude.
      if (c.remote_port != 0) v.taken.emplace_back(c.remote_addr.address, c.remote_port);
    });
  }
  for (const auto& c : ctx.pending_links)
    if (c->remote_port != 0) v.dialling_hosts.push_back(c->remote_addr.address);
  int in_flight = 0;
  for (const auto& e : pl.entries) {
    if (!e.learned) {
      // A host name does not parse to an address, so only dotted targets are reserved here.
      const uint32_t ip = parse_dotted_address(e.target.host.c_str());
      if (ip != IPV4_NONE) v.taken.emplace_back(ip, e.target.port);
      continue;
    }
    v.taken.emplace_back(e.learned_ip, e.target.port);
    if (!e.linked) {
      in_flight++;
      v.dialling_hosts.push_back(e.learned_ip);
    }
  }

  // Each pass adds one entry; the bound holds even if nothing is ever linked.
  for (int pass = 0; pass < AUTOCONNECT_MAX_DIALS; pass++) {
    // With k = 3 and 2 links, one entry is added and the next pass stops at 2 + 1.
    if (links + in_flight >= k || in_flight >= AUTOCONNECT_MAX_DIALS) return;
    const book_entry* best = nullptr;
    for (const auto& b : ctx.book.entries)
      if (candidate_ok(ctx, b, v, now_ms) && (!best || better(b, *best, now_s))) best = &b;
    if (!best) return;
    persistent_entry e;
    e.learned = true;
    e.learned_ip = best->ip;
    e.target.host = format_dotted_address(best->ip);
    e.target.port = best->port;
    e.name = e.target.text();
    e.tag = pl.next_tag++;
    e.next_attempt = now_ms;
    if (best->has_key) {
      std::memcpy(e.key, best->key, 20);
      e.key_known = true;
    }
    // Updates the snapshot so the next pass cannot pick this endpoint or host again.
    v.taken.emplace_back(best->ip, best->port);
    v.dialling_hosts.push_back(best->ip);
    in_flight++;
    pl.entries.push_back(std::move(e));
  }
}
