// The node's address policy: the IP access list, private and loopback
// classification, direct-link reachability and the external address.
// All addresses are IPv4 in network byte order unless a name says
// otherwise. Main thread only.
#pragma once
#include <cstdint>

struct net_context;
struct access_entry;

// Parses one access list entry: 'A' or 'D', a dotted address, '/', a decimal
// prefix of 0..32 (for example "A192.168.0.0/16"). Only the first 63
// characters are looked at. An address text that does not parse gives
// 255.255.255.255 and the entry is still valid. False for anything else.
[[nodiscard]] bool parse_access_entry(const char* text, access_entry& out);

// Rebuilds ctx.access_list from ac_cnt and ac_0, ac_1, ... in the settings,
// keeping only the valid entries, in order.
void access_list_load(net_context& ctx);

// Whether the access list lets this address link. With the list not in
// force (ac_use 0) or no entry matching, every address is allowed; else the
// first matching entry decides.
[[nodiscard]] bool access_allowed(const net_context& ctx, uint32_t addr);

// 127.0.0.0/8.
[[nodiscard]] bool is_loopback(uint32_t addr);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
[[nodiscard]] bool is_private(uint32_t addr);

// Whether a direct link to this transfer peer's address may be opened:
// with the access list in force it alone decides (always true here);
// otherwise never 0.0.0.0, 255.255.255.255 or loopback, and a private
// address only on a local subnet and not the node's own interface address.
[[nodiscard]] bool direct_address_ok(net_context& ctx, uint32_t addr);

struct subnet_match {
  bool found = false;
  uint32_t address = 0;  // the interface's own address
  uint32_t mask = 0;
};
// The first of the host's first 64 IPv4 interfaces that is up, has an
// address and whose subnet holds addr. Logs a level-3 line when the
// interface query fails.
[[nodiscard]] subnet_match local_subnet_lookup(net_context& ctx, uint32_t addr);

// In forced mode (forceip_dynip_mo 1) sets ctx.external_address from
// forceip_name: a dotted address, or else a host name looked up on this
// thread (it blocks). Logs the change when the address differs from before.
void resolve_forced_address(net_context& ctx);

// Conversions between network and host byte order of an IPv4 address.
[[nodiscard]] uint32_t ipv4_to_host(uint32_t net_order);
[[nodiscard]] uint32_t ipv4_to_net(uint32_t host_order);
