// The access list, address classes, direct-link reachability over fixed
// interfaces, and the forced external address.
#include "net/address_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net_context.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace {

// Yields host order, the first octet in the top byte, which is the form the access list, the
// interfaces and the external address are compared in here.
uint32_t ip(const char* dotted) { return parse_dotted_address(dotted); }

// Shared base of the policy tests: a context on a manual clock whose log lines are kept in memory.
// The derived fixtures add a fake interface list or a fake resolver.
class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() : ctx(clock) {
    ctx.log.close();
    ctx.log.threshold = 9;
    // Lines are stored whole, including whatever the log puts in front, which is why logged()
    // matches on the end of a line.
    ctx.log.sink = [this](int level, const std::string& line) { lines.push_back({level, line}); };
  }
  // Writes the entries to the settings as ac_0, ac_1 and so on and loads them through the real
  // loader. A negative count stands for the number of entries given; a larger one makes the loader
  // look past them. Entries from an earlier call stay in the settings unless the new list
  // overwrites them.
  void set_list(int ac_use, const std::vector<const char*>& entries, int count = -1) {
    ctx.prof.ac_use = ac_use;
    ctx.settings->set_string("ac_cnt", std::to_string(count < 0 ? int(entries.size()) : count).c_str());
    for (size_t i = 0; i < entries.size(); ++i)
      ctx.settings->set_string(("ac_" + std::to_string(i)).c_str(), entries[i]);
    access_list_load(ctx);
  }
  // Whether a line at this level ends with exactly this message.
  bool logged(int level, const std::string& msg) const {
    // The size test must come before the comparison: with a line shorter than the message the
    // unsigned subtraction would wrap, and compare() would throw for the position.
    for (auto& l : lines)
      if (l.first == level && l.second.size() >= msg.size() &&
          l.second.compare(l.second.size() - msg.size(), msg.size(), msg) == 0)
        return true;
    return false;
  }
  // Declared before the context because the context is constructed from it.
  manual_clock clock;
  net_context ctx;
  std::vector<std::pair<int, std::string>> lines;
};

// One entry text and its expected parse. The last three fields mean nothing when valid is false.
struct entry_case {
  const char* text;
  bool valid;
  uint32_t address;  // host order
  int prefix;
  int allow;
};

TEST(AccessEntry, Syntax) {
  // Eight characters and 55 blanks put the '/' at index 63, just past the part that is examined.
  // In the next string 8 + 53 puts it at index 61 and the digit at index 62, the last one
  // examined.
  const std::string slash_at_63 = "A1.2.3.4" + std::string(55, ' ') + "/8";  // '/' is character 64
  const std::string digit_at_63 = "A1.2.3.4" + std::string(53, ' ') + "/8";
  const entry_case cases[] = {
      {"A192.168.0.0/16", true, 0xC0A80000u, 16, 1},
      {"D10.0.0.0/8", true, 0x0A000000u, 8, 0},
      {"A0.0.0.0/0", true, 0, 0, 1},
      {"D1.2.3.4/32", true, 0x01020304u, 32, 0},
      {"A1.2.3.4/8trailing", true, 0x01020304u, 8, 1},
      {"A1.2.3.4/0008", true, 0x01020304u, 8, 1},
      {"Anot-an-address/24", true, 0xFFFFFFFFu, 24, 1},  // bad address text: all ones
      {"A/24", true, 0xFFFFFFFFu, 24, 1},
      {"a1.2.3.4/8", false, 0, 0, 0},   // lower-case letter
      {"X1.2.3.4/8", false, 0, 0, 0},
      {"A1.2.3.4", false, 0, 0, 0},     // no '/'
      {"A1.2.3.4/x", false, 0, 0, 0},   // no digit after '/'
      {"A1.2.3.4/", false, 0, 0, 0},
      {"A1.2.3.4/33", false, 0, 0, 0},  // longer than an address
      {"A1.2.3.4/288", false, 0, 0, 0}, // would wrap to /32 in 8 bits
      {"", false, 0, 0, 0},
      {slash_at_63.c_str(), false, 0, 0, 0},  // beyond the 63 characters looked at
  };
  for (const entry_case& c : cases) {
    access_entry e;
    ASSERT_EQ(parse_access_entry(c.text, e), c.valid) << c.text;
    // What a refused entry leaves in the output is not checked, so callers should not rely on it.
    if (!c.valid) continue;
    // The address is stored as written, with its host bits: a /8 entry keeps all four octets here.
    EXPECT_EQ(e.address, c.address) << c.text;
    EXPECT_EQ(e.prefix, c.prefix) << c.text;
    EXPECT_EQ(e.allow, c.allow) << c.text;
  }
  access_entry e;
  // A null text is refused like an empty one.
  EXPECT_FALSE(parse_access_entry(nullptr, e));
  // The prefix digit as the 63rd character is still seen.
  ASSERT_TRUE(parse_access_entry(digit_at_63.c_str(), e));
  EXPECT_EQ(e.prefix, 8);
}

// One access list with addresses to try against it; the bool is whether the address is allowed.
struct list_case {
  const char* label;
  int ac_use;
  std::vector<const char*> entries;
  std::vector<std::pair<const char*, bool>> checks;
};

TEST_F(PolicyTest, AccessListFirstMatchDecides) {
  // The first matching entry wins, even when a later one is more specific, and an address that
  // matches nothing is allowed. Only the prefix bits count: under /12 a second octet of 31 masks
  // to 16 and matches, while 32 and 15 mask to 32 and 0 and do not.
  const list_case cases[] = {
      {"DenyNetThenAllowAll", 1, {"D10.0.0.0/8", "A0.0.0.0/0"},
       {{"10.1.2.3", false}, {"10.255.255.255", false}, {"11.0.0.1", true}, {"9.255.255.255", true}}},
      {"AllowAllFirst", 1, {"A0.0.0.0/0", "D10.0.0.0/8"}, {{"10.1.2.3", true}, {"11.0.0.1", true}}},
      {"DenyAll", 1, {"D0.0.0.0/0"}, {{"1.2.3.4", false}, {"255.255.255.255", false}, {"0.0.0.0", false}}},
      {"HostMask", 1, {"D1.2.3.4/32"}, {{"1.2.3.4", false}, {"1.2.3.5", true}, {"1.2.3.3", true}}},
      {"HostBitsInEntryIgnored", 1, {"A1.2.3.4/8", "D0.0.0.0/0"},
       {{"1.0.0.0", true}, {"1.200.7.9", true}, {"2.0.0.1", false}, {"0.255.255.255", false}}},
      {"OddPrefix", 1, {"D172.16.0.0/12", "A0.0.0.0/0"},
       {{"172.31.255.255", false}, {"172.32.0.0", true}, {"172.15.255.255", true}}},
      {"InvalidSkippedOrderKept", 1, {"a10.0.0.0/8", "D10.0.0.0/8", "A10.0.0.0/x", "A0.0.0.0/0"},
       {{"10.0.0.1", false}, {"8.8.8.8", true}}},
      {"NoValidEntries", 1, {"a1.2.3.4/8", "A1.2.3.4", "A1.2.3.4/x"}, {{"1.2.3.4", true}, {"10.0.0.1", true}}},
      {"NoMatchAllows", 1, {"D10.0.0.0/8"}, {{"11.0.0.1", true}}},
      {"NotInForce", 0, {"D0.0.0.0/0"}, {{"1.2.3.4", true}, {"10.0.0.1", true}}},
  };
  for (const list_case& c : cases) {
    // The count is rewritten for each case, so entries left in the settings by a longer earlier
    // list lie beyond it and have no effect.
    set_list(c.ac_use, c.entries);
    for (auto& [addr, allowed] : c.checks)
      EXPECT_EQ(access_allowed(ctx, ip(addr)), allowed) << c.label << " " << addr;
  }
}

TEST_F(PolicyTest, AccessListLoadCountsOnlyValidEntriesAndReplacesTheOldList) {
  set_list(1, {"D10.0.0.0/8", "bogus", "A0.0.0.0/0"});
  // The bogus entry in the middle is dropped and the other two close up in their original order,
  // deny before allow.
  ASSERT_EQ(ctx.access_list.size(), 2u);
  EXPECT_EQ(ctx.access_list[0].allow, 0);
  EXPECT_EQ(ctx.access_list[1].allow, 1);
  // ac_cnt names more entries than exist: the missing ones read empty.
  set_list(1, {"D1.2.3.4/32", "", ""}, 5);
  // The two empty texts overwrite what the first list left at positions 1 and 2; without them the
  // old allow-all entry would be loaded again. Positions 3 and 4 were not set at all.
  ASSERT_EQ(ctx.access_list.size(), 1u);
  EXPECT_FALSE(access_allowed(ctx, ip("1.2.3.4")));
  set_list(1, {}, -7);
  EXPECT_TRUE(ctx.access_list.empty());
}

TEST(AddressClass, LoopbackAndPrivateBoundaries) {
  // Each range is tested at its first and last address and just outside it on both sides. Loopback
  // does not count as private, so callers that want to refuse both must ask both questions.
  const struct {
    const char* addr;
    bool loopback, priv;
  } cases[] = {
      {"127.0.0.0", true, false},       {"127.255.255.255", true, false}, {"126.255.255.255", false, false},
      {"128.0.0.0", false, false},      {"10.0.0.0", false, true},        {"10.255.255.255", false, true},
      {"9.255.255.255", false, false},  {"11.0.0.0", false, false},       {"172.16.0.0", false, true},
      {"172.31.255.255", false, true},  {"172.15.255.255", false, false}, {"172.32.0.0", false, false},
      {"192.168.0.0", false, true},     {"192.168.255.255", false, true}, {"192.167.255.255", false, false},
      {"192.169.0.0", false, false},    {"8.8.8.8", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(is_loopback(ip(c.addr)), c.loopback) << c.addr;
    EXPECT_EQ(is_private(ip(c.addr)), c.priv) << c.addr;
  }
}

// Replaces the system's interface query with a list the test fills, and counts the queries so that
// a test can show when none was needed.
class DirectAddressTest : public PolicyTest {
 protected:
  DirectAddressTest() {
    ctx.seams.list_interfaces = [this](std::vector<net_interface>& out) {
      // The list is handed over even when an error is returned, so a caller that ignored the error
      // would find matching interfaces and fail the test.
      ++queries;
      out = interfaces;
      return query_error;
    };
  }
  void add_if(const char* addr, const char* mask, bool up = true) {
    net_interface n;
    n.name = "if" + std::to_string(interfaces.size());
    n.up = up;
    n.address = ip(addr);
    n.netmask = ip(mask);
    interfaces.push_back(n);
  }
  std::vector<net_interface> interfaces;
  int query_error = 0;
  int queries = 0;
};

TEST_F(DirectAddressTest, LoopbackRefusedPrivateOnlyOnALocalSubnet) {
  // This interface puts loopback addresses on a local subnet, so their refusal below cannot be due
  // to a missing subnet.
  add_if("127.0.0.1", "255.0.0.0");
  add_if("192.168.1.10", "255.255.255.0");
  add_if("10.0.0.5", "255.0.0.0", /*up=*/false);
  const struct {
    const char* addr;
    bool ok;
  } cases[] = {
      {"127.0.0.1", false},     {"127.1.2.3", false},   {"0.0.0.0", false},     {"255.255.255.255", false},
      {"192.168.1.20", true},   {"192.168.1.10", false},  // the node's own interface address
      {"192.168.2.1", false},   {"10.1.1.1", false},      // only a down interface has that subnet
      {"172.16.0.1", false},    {"8.8.8.8", true},      {"203.0.113.1", true},
  };
  // Public addresses pass without any subnet match. A private one needs an interface that is up
  // and on the same subnet, and must not be that interface's own address.
  for (auto& c : cases) EXPECT_EQ(direct_address_ok(ctx, ip(c.addr)), c.ok) << c.addr;
}

TEST_F(DirectAddressTest, AccessListInForceDecidesAlone) {
  // No entries are loaded, so the list matches nothing and allows everything. Loopback and an
  // unreachable private address then pass, which shows that the other rules are skipped and not
  // merely added to.
  ctx.prof.ac_use = 1;
  EXPECT_TRUE(direct_address_ok(ctx, ip("127.0.0.1")));
  EXPECT_TRUE(direct_address_ok(ctx, ip("192.168.9.9")));
  EXPECT_EQ(queries, 0);
}

TEST_F(DirectAddressTest, FailedInterfaceQueryRefusesPrivateAddresses) {
  add_if("192.168.1.10", "255.255.255.0");
  query_error = 12;
  EXPECT_FALSE(direct_address_ok(ctx, ip("192.168.1.20")));
  EXPECT_TRUE(logged(LOG_ERROR, "Call to WSAIoctl() failed with error!!"));
  EXPECT_TRUE(direct_address_ok(ctx, ip("8.8.8.8")));
  // Two addresses were checked but the interfaces were queried once, for the private one.
  EXPECT_EQ(queries, 1);  // public addresses need no interface list
}

TEST_F(DirectAddressTest, SubnetLookupTakesTheFirstUpMatchWithinSixtyFour) {
  // The first two interfaces would match if they were not skipped: the one that is down covers the
  // target, and a zero mask makes every address equal to zero.
  add_if("10.9.9.9", "255.0.0.0", /*up=*/false);
  add_if("0.0.0.0", "0.0.0.0");  // up but without an address
  add_if("10.1.0.1", "255.255.0.0");
  add_if("10.1.2.1", "255.255.255.0");
  subnet_match m = local_subnet_lookup(ctx, ip("10.1.2.3"));
  ASSERT_TRUE(m.found);
  // Both remaining interfaces contain the target. The /16 is returned because it is listed first,
  // although the /24 is more specific.
  EXPECT_EQ(m.address, ip("10.1.0.1"));
  EXPECT_EQ(m.mask, ip("255.255.0.0"));

  // Nothing but the two skipped interfaces covers this address. The earlier result is replaced by
  // zeros, not left over.
  m = local_subnet_lookup(ctx, ip("10.2.0.1"));
  EXPECT_FALSE(m.found);
  EXPECT_EQ(m.address, 0u);
  EXPECT_EQ(m.mask, 0u);

  interfaces.clear();
  for (int i = 0; i < 64; ++i) add_if(("10.0." + std::to_string(i) + ".1").c_str(), "255.255.255.0");
  add_if("192.168.7.1", "255.255.255.0");  // the 65th is never examined
  // Third octet 63 belongs to the 64th interface, the last one examined, so this and the next
  // check pin the limit from both sides.
  EXPECT_TRUE(local_subnet_lookup(ctx, ip("10.0.63.9")).found);
  EXPECT_FALSE(local_subnet_lookup(ctx, ip("192.168.7.9")).found);
}

// Replaces the host lookup with one that knows a single name and records each name asked for.
class ForcedAddressTest : public PolicyTest {
 protected:
  ForcedAddressTest() {
    ctx.seams.lookup_host = [this](const char* name, uint32_t& addr) {
      asked.push_back(name);
      // A failed lookup returns nonzero and leaves the output address unset, so the caller has to
      // act on the return value.
      if (std::string(name) != "relay.example") return -2;
      addr = ip("198.51.100.77");
      return 0;
    };
  }
  std::vector<std::string> asked;
};

TEST_F(ForcedAddressTest, DottedNameLogsTheFirstChangeOnly) {
  ctx.prof.forceip_mode = 1;
  ctx.prof.forceip_name = "203.0.113.5";
  resolve_forced_address(ctx);
  // The context starts with no external address, which the log prints as all ones; that is the old
  // value in the expected line.
  EXPECT_EQ(ctx.external_address, ip("203.0.113.5"));
  EXPECT_TRUE(logged(LOG_INFORM, "Ip Mode(force): Resolved new ip. Old Ip: 255.255.255.255 -> New Ip: 203.0.113.5"));
  lines.clear();
  resolve_forced_address(ctx);  // as when the first link comes up
  EXPECT_TRUE(lines.empty());
  // A dotted address is parsed directly, so neither call reached the resolver.
  EXPECT_TRUE(asked.empty());
}

TEST_F(ForcedAddressTest, NamesAreLookedUpAndFailuresGiveNone) {
  // A line is expected just where before and after differ. A failed lookup that starts from no
  // address changes nothing and stays silent, while one that discards a known address is reported.
  const struct {
    const char* name;
    uint32_t before;
    uint32_t after;
    bool logs;
  } cases[] = {
      {"relay.example", IPV4_NONE, ip("198.51.100.77"), true},
      {"nx.example", IPV4_NONE, IPV4_NONE, false},
      {"nx.example", ip("203.0.113.5"), IPV4_NONE, true},
      {"0.0.0.0", IPV4_NONE, IPV4_NONE, false},  // counts as none
      {"", ip("203.0.113.5"), IPV4_NONE, true},
  };
  ctx.prof.forceip_mode = 1;
  for (auto& c : cases) {
    // Cleared for each case, so the check after the loop sees the output of the last case alone,
    // the empty name that discards a known address.
    lines.clear();
    ctx.prof.forceip_name = c.name;
    ctx.external_address = c.before;
    resolve_forced_address(ctx);
    EXPECT_EQ(ctx.external_address, c.after) << c.name;
    EXPECT_EQ(!lines.empty(), c.logs) << c.name;
  }
  EXPECT_TRUE(logged(LOG_INFORM, "Ip Mode(force): Resolved new ip. Old Ip: 203.0.113.5 -> New Ip: 255.255.255.255"));
}

TEST_F(ForcedAddressTest, OtherModesLeaveTheAddressAlone) {
  // The address set beforehand differs from the forced name, so an unwanted update would show. The
  // lines are not cleared between modes, so the final check covers both.
  for (int mode : {0, 2}) {
    ctx.prof.forceip_mode = mode;
    ctx.prof.forceip_name = "203.0.113.5";
    ctx.external_address = ip("198.51.100.1");
    resolve_forced_address(ctx);
    EXPECT_EQ(ctx.external_address, ip("198.51.100.1"));
  }
  EXPECT_TRUE(lines.empty());
}

}  // namespace
