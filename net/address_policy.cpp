/*
 * Turns the access list settings into masks and checks IPv4 addresses against them, and works out
 * which peers can be linked to directly and which external address is forced. Addresses arrive in
 * network order, while list entries and the fixed ranges are kept in host order; in_net is where
 * the two meet. access_list_load must have run before access_allowed has entries to walk.
 * direct_address_ok does not consult those entries, so a caller such as direct_connect asks
 * access_allowed as well.
 */
#include "net/address_policy.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/log.h"
#include "net/net_context.h"
#include "platform/socket.h"

namespace {

// A profile with more entries than this is not a real access list; the cap
// keeps a huge ac_cnt from stalling the profile load for hours.
constexpr int32_t ACCESS_LIST_MAX = 65536;
// Only this many characters of an entry are looked at.
constexpr size_t ACCESS_ENTRY_TEXT_MAX = 63;
// Interfaces examined by local_subnet_lookup.
constexpr size_t INTERFACES_MAX = 64;

// p leading one bits, host order; 0 gives the empty mask.
uint32_t prefix_mask(int p) {
  // Handled apart because shifting a 32-bit value by 32 is undefined. In between, 12 gives
  // 0xFFF00000.
  if (p <= 0) return 0;
  if (p >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - p);
}

bool in_net(uint32_t addr_net, uint32_t base_host, int prefix) {
  uint32_t m = prefix_mask(prefix);
  return (ipv4_to_host(addr_net) & m) == (base_host & m);
}

}  // namespace

uint32_t ipv4_to_host(uint32_t net_order) {
  uint8_t b[4];
  std::memcpy(b, &net_order, 4);
  return get_be32(b);
}

uint32_t ipv4_to_net(uint32_t host_order) {
  uint8_t b[4];
  put_be32(b, host_order);
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

bool parse_access_entry(const char* text, access_entry& out) {
  if (!text) return false;
  char buf[ACCESS_ENTRY_TEXT_MAX + 1];
  size_t len = std::strlen(text);
  if (len > ACCESS_ENTRY_TEXT_MAX) len = ACCESS_ENTRY_TEXT_MAX;
  std::memcpy(buf, text, len);
  buf[len] = 0;

  // Also rejects an empty text, so buf + 1 below never starts past the terminator.
  if (buf[0] != 'A' && buf[0] != 'D') return false;
  char* slash = std::strchr(buf + 1, '/');
  if (!slash) return false;
  const char* digits = slash + 1;
  if (*digits < '0' || *digits > '9') return false;
  // Saturating, so a long run of digits cannot overflow into a small prefix.
  int prefix = 0;
  // Reading stops at the first non-digit, and whatever follows the digits is ignored.
  for (const char* p = digits; *p >= '0' && *p <= '9'; ++p) {
    prefix = prefix * 10 + (*p - '0');
    if (prefix > 999) prefix = 999;
  }
  // A mask longer than the address has no meaning.
  if (prefix > 32) return false;

  *slash = 0;
  uint32_t a = parse_dotted_address(buf + 1);
  out.address = ipv4_to_host(a);  // IPV4_NONE stays all ones either way
  out.prefix = int8_t(prefix);
  out.allow = buf[0] == 'A' ? 1 : 0;
  return true;
}

void access_list_load(net_context& ctx) {
  ctx.access_list.clear();
  ctx.access_list.shrink_to_fit();
  int32_t count = ctx.setting_int("ac_cnt", 0);
  if (count < 0) count = 0;
  if (count > ACCESS_LIST_MAX) count = ACCESS_LIST_MAX;
  ctx.access_list.reserve(size_t(count));
  char key[32];
  for (int32_t i = 0; i < count; ++i) {
    std::snprintf(key, sizeof key, "ac_%d", int(i));
    access_entry e;
    // A rejected entry leaves no gap, so a position in the list need not equal the number in its
    // ac_ key.
    if (parse_access_entry(ctx.setting_str(key, ""), e)) ctx.access_list.push_back(e);
  }
}

bool access_allowed(const net_context& ctx, uint32_t addr) {
  if (ctx.prof.ac_use == 0) return true;
  for (const access_entry& e : ctx.access_list) {
    if (in_net(addr, e.address, e.prefix)) return e.allow == 1;
  }
  return true;
}

bool is_loopback(uint32_t addr) { return in_net(addr, 0x7F000000u, 8); }

bool is_private(uint32_t addr) {
  return in_net(addr, 0x0A000000u, 8) || in_net(addr, 0xAC100000u, 12) || in_net(addr, 0xC0A80000u, 16);
}

subnet_match local_subnet_lookup(net_context& ctx, uint32_t addr) {
  subnet_match r;
  std::vector<net_interface> list;
  int err = ctx.seams.list_interfaces ? ctx.seams.list_interfaces(list) : ::list_interfaces(list);
  if (err != 0) {
    ctx.log.write(LOG_ERROR, "Call to WSAIoctl() failed with error!!");
    return r;
  }
  size_t n = list.size() < INTERFACES_MAX ? list.size() : INTERFACES_MAX;
  for (size_t i = 0; i < n; ++i) {
    const net_interface& ni = list[i];
    if (!ni.up || ni.address == 0) continue;
    // Both sides are masked in the same byte order, so no conversion is needed here.
    if ((addr & ni.netmask) != (ni.address & ni.netmask)) continue;
    r.found = true;
    r.address = ni.address;
    r.mask = ni.netmask;
    return r;
  }
  return r;
}

bool direct_address_ok(net_context& ctx, uint32_t addr) {
  if (ctx.prof.ac_use != 0) return true;
  if (addr == 0 || addr == IPV4_NONE) return false;
  if (is_loopback(addr)) return false;
  if (is_private(addr)) {
    subnet_match m = local_subnet_lookup(ctx, addr);
    // A match on the interface's own address means the peer is this host.
    return m.found && m.address != addr;
  }
  return true;
}

void resolve_forced_address(net_context& ctx) {
  if (ctx.prof.forceip_mode != 1) return;
  uint32_t before = ctx.external_address;
  const std::string& name = ctx.prof.forceip_name;
  uint32_t a = parse_dotted_address(name.c_str());
  if (a == IPV4_NONE && !name.empty()) {
    uint32_t found = IPV4_NONE;
    int rc = ctx.seams.lookup_host ? ctx.seams.lookup_host(name.c_str(), found) : ::lookup_host(name.c_str(), found);
    a = rc == 0 ? found : IPV4_NONE;
  }
  // Zero and a failed lookup both end as IPV4_NONE, which replaces even a previously good external
  // address.
  if (a == 0) a = IPV4_NONE;
  ctx.external_address = a;
  if (a != before) {
    ctx.log.write(LOG_INFORM, "Ip Mode(force): Resolved new ip. Old Ip: %s -> New Ip: %s",
                  format_dotted_address(before).c_str(), format_dotted_address(a).c_str());
  }
}
