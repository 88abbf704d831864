// Admission of new links: every incoming or direct link waits in
// ctx.pending_links until its handshake is done and the peer has sent the
// link check value, then passes the incoming-link limits and is handed to
// the layer that owns admitted links (ctx.hooks.admit_link). Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct net_context;
class connection;

// The first 16 bytes of each direction's encrypted stream; the same on
// every node of the mesh ("KESTA link check", no terminator).
constexpr size_t LINK_CHECK_LEN = 16;
extern const uint8_t LINK_CHECK_VALUE[LINK_CHECK_LEN];

// More pending links than this and a new incoming connection is refused,
// unless a quiet one makes room (below).
constexpr size_t PENDING_LINKS_MAX = 64;
// Outgoing links waiting in the pending list at most: each direct link a
// file request or reply asks for is a socket and some 70 KB, so a peer
// naming thousands of addresses must not get thousands of them.
constexpr size_t PENDING_OUTGOING_MAX = 16;
// Default of limit_pending_ho: pending incoming links one address may hold.
constexpr int32_t PENDING_PER_ADDRESS_DEFAULT = 4;
// When the pending list is full, a newcomer takes the place of the pending
// incoming link that has sent nothing for longest: one that never sent a
// byte, or that has been quiet for this long (ms). While every pending link
// is making progress, newcomers are refused.
constexpr uint32_t PENDING_QUIET_MS = 1000;

// With replacestale, a link to a key that dials in again is given up for
// the new one once nothing has arrived on it for this long (ms): its peer
// has evidently lost it and come back.
constexpr uint32_t REPLACE_STALE_SILENT_MS = 45000;

// Incoming connections taken from the listener in one tick at most. Those
// an attacker re-opens as fast as they are dropped must be drained faster
// than one a tick, or a trusted peer waits behind all of them.
constexpr int ACCEPTS_PER_TICK = 64;

// One tick of admission: accepts up to ACCEPTS_PER_TICK incoming
// connections from the listener (access list, pending links per address,
// pending limit), then advances every pending link and admits, or drops
// with a log line, those that are ready.
void admission_step(net_context& ctx);

// Opens a direct link to a transfer peer's listener (address network order,
// port host order) unless direct links are off, one is already up to that
// address and port, the address policy refuses it, or PENDING_OUTGOING_MAX
// outgoing links are already pending (logged). The link joins pending_links
// without the limit on incoming ones.
void direct_connect(net_context& ctx, uint32_t address, uint16_t port);

// The peer's name for log lines: its key name and " (<40 hex digits>)", or
// the 40 digits alone for a key without a name.
std::string peer_long_name(const net_context& ctx, const connection& c);
