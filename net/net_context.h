// The links layer's part of a node's context: the listener, the resolver,
// the links waiting for admission, the access list and the external
// address, plus the hooks through which the layers above take admitted
// links. Everything here is touched by the main thread only (the resolver's
// worker shares nothing with this struct but the resolver itself).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "crypto/crypto_context.h"
#include "net/address_book.h"
#include "net/net_counters.h"
#include "net/refused_keys.h"
#include "net/portmap.h"
#include "platform/socket.h"

class connection;
class C_Listen;
class C_NameResolver;

// One access list entry, in the order of the profile's ac_N keys.
struct access_entry {
  uint32_t address = 0;  // network address, host byte order
  int8_t prefix = 0;     // leading one bits of the mask, 0..32
  uint8_t allow = 0;     // 1 allow, 0 deny
};

// A pending incoming link that admission gave up to make room: its address
// (network order) and the ms tick it went.
struct pending_eviction {
  uint32_t address = 0;
  uint32_t tick = 0;
  bool used = false;
};
constexpr size_t PENDING_EVICTIONS_KEPT = 64;

// Calls from the links layer up into the layers that own admitted links.
// The node fills them when it is built; until then the defaults keep
// admitted connections in net_context::admitted_links.
struct link_hooks {
  // Last step of admission: the link becomes the owner's (queue, link
  // settings, link list, announcement). Never called with null.
  std::function<void(std::unique_ptr<connection>)> admit_link;
  // Visits the connection of every admitted link, in link-list order. The
  // visitor must not add or remove links.
  std::function<void(const std::function<void(const connection&)>&)> for_each_link;
  // A pending link admission gives up, just before it is destroyed; its
  // close_reason says why. May be empty.
  std::function<void(const connection&)> pending_dropped;
  // The same walk for callers that close links (persistent links); closing
  // is allowed, adding or removing is not.
  std::function<void(const std::function<void(connection&)>&)> for_each_link_mutable;
  // Asked last before a link that passed every check is admitted; false
  // drops it (the filter logs why). Empty: every such link is admitted.
  std::function<bool(const connection&)> admit_filter;
};

// Platform calls the address policy goes through, so tests can give fixed
// interfaces and names. Both run on the main thread.
struct address_seams {
  std::function<int(std::vector<net_interface>&)> list_interfaces;  // 0 or errno
  std::function<int(const char* name, uint32_t& address)> lookup_host;  // 0 or a look-up code
  // The router's port mapper, made on the portmap worker; empty: the real one.
  std::function<std::unique_ptr<port_mapper>()> make_port_mapper;
};

struct net_context : crypto_context {
  explicit net_context(clock_source& c);
  // Destroys the listener, the resolver (letting its worker go) and every
  // pending and default-admitted link, in that order.
  ~net_context() override;

  // The address this node announces, network order; IPV4_NONE when unknown.
  uint32_t external_address = IPV4_NONE;

  // Built by access_list_load at every profile load; in force when prof.ac_use.
  std::vector<access_entry> access_list;

  // Links waiting for their handshake and check value, in arrival order.
  std::vector<std::unique_ptr<connection>> pending_links;
  // The last links given up to make room, oldest overwritten first; each
  // still counts against its address's pending limit for a while.
  std::array<pending_eviction, PENDING_EVICTIONS_KEPT> recent_evictions{};
  size_t next_eviction = 0;

  // Created at start-up with 32 slots; may be absent in tests.
  std::unique_ptr<C_NameResolver> resolver;
  // Absent when the node does not listen (route 0, listen 0 or port 0).
  std::unique_ptr<C_Listen> listener;
  // The port the node listens on, 0 without a listener (set by start_listener
  // even when binding then fails).
  uint16_t listen_port = 0;

  // portmap=1: the worker and the mapping it made.
  portmap_state portmap;

  // Addresses heard of in pings and node entries (autoconnect dials them).
  address_book book;

  link_hooks hooks;
  address_seams seams;
  // Where this node's sockets come from: null for the system's; the
  // simulator's model network puts its own here.
  socket_maker* sockets = nullptr;
  [[nodiscard]] int create_tcp(socket_handle& s) { return sockets ? sockets->create_tcp(s) : s.create_tcp(); }
  net_counters net_stats;
  // Untrusted keys whose incoming links were reported at level 2 lately.
  refused_keys untrusted_reported;

  // Where the default admit_link keeps admitted connections while no higher
  // layer has taken over the hook; the default for_each_link walks it.
  std::vector<std::unique_ptr<connection>> admitted_links;
};
