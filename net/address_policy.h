// The node's address policy: the IP access list, private and loopback
// classification, direct-link reachability and the external address.
#pragma once
#include <cstdint>

struct net_context;

// Whether the access list lets this address (network byte order) link.
// With the list not in force (ac_use 0) every address is allowed.
[[nodiscard]] bool access_allowed(const net_context& ctx, uint32_t addr);
