// Autoconnect: with `autoconnect` = k > 0 the node keeps at least k admitted
// links by dialling address-book entries as learned persistent-link entries
// (the same dial path, pair rule and log lines as `connectto`). It dials
// while it has fewer than k links, at most AUTOCONNECT_MAX_DIALS at once and
// one per host, preferring entries that linked before, then those heard most
// recently; a failed dial (an untrusted key counts) backs the entry off as
// `connectto` does and is written to the book. It never closes a link to
// get down to k. Main thread only.
#pragma once
#include <cstdint>

struct net_context;
struct persistent_links;

inline constexpr int AUTOCONNECT_MAX_DIALS = 2;
inline constexpr int32_t AUTOCONNECT_MAX = 1000;

// One tick, after persistent_links_step: writes the outcome of ended learned
// entries to the book, removes them, and starts new ones while links and
// dials in flight stay below ctx.prof.autoconnect.
void autoconnect_step(net_context& ctx, persistent_links& pl);
