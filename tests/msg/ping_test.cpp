/*
 * Checks how a node describes itself to its peers: the ping bytes, the port and address it
 * announces, when pings and user searches go out, and how searches and their replies are handled.
 * Most tests build a lone_node, add links and read back what was queued on them, so no peer is
 * needed. announce_node() takes the new link, or null for the periodic call, and reuses GUIDs kept
 * in the node's state, so the order of links and clock steps matters. The last test joins two
 * nodes and looks at what arrives.
 */
#include "msg/ping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/bytes.h"
#include "msg/dispatch.h"
#include "net/listen.h"
#include "tests/msg/node_fixture.h"

namespace {

using msgtest::fabricate;
using msgtest::ipv4;
using msgtest::lone_node;

TEST(PingCodec, GoldenFrameCutNickAndShortPayload) {
  ping_info p;
  p.port = 1337;
  p.ip = ipv4(1, 2, 3, 4);
  p.nick = "Bob";
  payload_ref b = ping_encode(p);
  // The port is little-endian, 1337 = 0x0539 giving 39 05; the address bytes follow in reading
  // order and the nick has no terminator.
  const uint8_t want[] = {0x39, 0x05, 1, 2, 3, 4, 'B', 'o', 'b'};
  ASSERT_EQ(b->length, int(sizeof want));
  EXPECT_EQ(0, std::memcmp(b->data, want, sizeof want));

  ping_info back;
  ASSERT_TRUE(ping_decode(b->data, size_t(b->length), back));
  EXPECT_EQ(back.port, 1337);
  EXPECT_EQ(back.ip, p.ip);
  EXPECT_EQ(back.nick, "Bob");

  p.nick = std::string(40, 'n');
  // A nick is cut to 31 characters, so 40 of them still give a frame of 37 bytes.
  EXPECT_EQ(ping_encode(p)->length, 6 + 31);
  // Five bytes end inside the address and are refused; a null pointer is refused even with a
  // plausible length.
  EXPECT_FALSE(ping_decode(want, 5, back));
  EXPECT_FALSE(ping_decode(nullptr, 9, back));
}

// One row: the node's settings, then the ping fields and the advertise flag expected from
// announced_address().
struct advert_case {
  const char* name;
  int route, advertise_listen, mode;
  bool listening;
  uint32_t external;
  uint16_t port;  // 0: no port; else the listen port
  uint32_t ip;
  bool advertise;
};

TEST(AnnouncedAddress, ByRouteListenerSettingAndMode) {
  const uint32_t ext = ipv4(8, 8, 4, 4);
  const advert_case cases[] = {
      {"route off", 0, 1, 2, true, ext, 0, 0, false},
      {"not listening", 1, 1, 2, false, ext, 0, 0, false},
      {"advertise_listen 0", 1, 0, 2, true, ext, 0, 0, false},
      {"mode 0 without socket", 1, 1, 0, true, ext, 1, 0, true},
      {"mode 1 known", 1, 1, 1, true, ext, 1, ext, true},
      {"mode 1 unknown", 1, 1, 1, true, IPV4_NONE, 1, 0, true},
      {"mode 2 known", 1, 1, 2, true, ext, 1, ext, true},
      {"mode 2 unknown: port, no ip", 1, 1, 2, true, IPV4_NONE, 1, 0, false},
      {"mode 3", 1, 1, 3, true, ext, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lone_node n;
    msg_context& ctx = n.ctx();
    ctx.prof.route = c.route;
    ctx.prof.forceip_mode = c.mode;
    ctx.settings->set_string("advertise_listen", std::to_string(c.advertise_listen).c_str());
    ctx.listener = std::make_unique<C_Listen>(ctx, 0);
    ctx.listen_port = ctx.listener->bound_port();
    // Resetting the listener leaves listen_port at the port it had, so the expected 0 shows that
    // the port alone is not enough to be announced.
    if (!c.listening) ctx.listener.reset();
    queue& q = n.add_link();  // in mode 1 the first link resolves the forced address
    // Set after add_link(), because resolving the forced address there could replace the value
    // this case wants to test.
    ctx.external_address = c.external;
    // Starts as true so that the cases expecting false prove the call wrote the flag. With an
    // unknown address, mode 1 keeps it true and mode 2 clears it, though both still announce the
    // port.
    bool adv = true;
    const ping_info p = announced_address(ctx, &q, adv);
    EXPECT_EQ(p.port, c.port ? ctx.listen_port : 0);
    EXPECT_EQ(p.ip, c.ip);
    EXPECT_EQ(adv, c.advertise);
  }
}

// Messages of one type queued on link i.
std::vector<const msg_header*> of_type(lone_node& n, int i, uint32_t type) {
  // Keeps the order of sent(), which guid_on() relies on when it asks for the second message of a
  // type.
  std::vector<const msg_header*> out;
  for (const msg_header* h : n.sent(i))
    if (h->type == type) out.push_back(h);
  return out;
}

// A nick that is empty or starts with a dot does not cause a ping by itself; an advertised
// listener does, whatever the nick.
TEST(AnnounceNode, PingOnlyForAPublicNickOrAnAdvertisedListener) {
  const struct {
    const char* nick;
    bool advertised;
    bool ping;
  } cases[] = {{"", false, false},   {".hid", false, false}, {"Bob", false, true},
               {"", true, true},     {".hid", true, true},   {"Bob", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nick) + (c.advertised ? " advertised" : ""));
    lone_node n;
    n.ctx().prof.nick = c.nick;
    if (c.advertised) {
      n.ctx().listener = std::make_unique<C_Listen>(n.ctx(), 0);
      n.ctx().listen_port = n.ctx().listener->bound_port();
      n.ctx().external_address = ipv4(8, 8, 4, 4);
    }
    queue& q = n.add_link();
    announce_node(n.ctx(), &q);
    const auto pings = of_type(n, 0, MSG_PING);
    ASSERT_EQ(pings.size(), c.ping ? 1u : 0u);
    // The user search goes out on every new link regardless.
    EXPECT_EQ(of_type(n, 0, MSG_USER_SEARCH).size(), 1u);
    if (!c.ping) continue;
    ping_info p;
    ASSERT_TRUE(ping_decode(pings[0]->payload->data, pings[0]->length, p));
    // Once a ping goes out it carries the nick unchanged, so an advertising node named .hid sends
    // that name too.
    EXPECT_EQ(p.nick, c.nick);
    EXPECT_EQ(p.port, c.advertised ? n.ctx().listen_port : 0);
    EXPECT_EQ(p.ip, c.advertised ? ipv4(8, 8, 4, 4) : 0u);
  }
}

TEST(AnnounceNode, NothingWithoutLinks) {
  lone_node n;
  n.ctx().prof.nick = "Bob";
  announce_node(n.ctx(), nullptr);
  // The nick is public, so the missing links are what keeps the ping from going out and from being
  // marked as sent.
  EXPECT_FALSE(n.ctx().node_state.ping_sent);
  EXPECT_EQ(n.node.lines.size(), 0u);
}

// The reuse rules over time: pings are re-sent under their old GUID to new
// links until the next periodic broadcast; a user search is re-sent to new
// links for 120 seconds after its broadcast.
class AnnounceTimeline : public ::testing::Test {
 protected:
  void SetUp() override { n.ctx().prof.nick = "Bob"; }
  // Adds a link and announces on it, as admission does.
  queue& admit() {
    queue& q = n.add_link();
    announce_node(n.ctx(), &q);
    return q;
  }
  static std::string guid_of(const msg_header* h) { return std::string(reinterpret_cast<const char*>(h->guid), 16); }
  std::string guid_on(int link, uint32_t type, size_t index) {
    const auto v = of_type(n, link, type);
    // A missing message gives an empty string. Two missing ones would compare equal, which is why
    // the timeline test first asserts that its reference GUID has 16 bytes.
    return index < v.size() ? guid_of(v[index]) : std::string();
  }
  size_t count_on(int link, uint32_t type) { return of_type(n, link, type).size(); }

  lone_node n;
};

TEST_F(AnnounceTimeline, GuidsAreReusedWithinTheirWindows) {
  admit();  // link 0 at t0: both broadcast
  const std::string ping1 = guid_on(0, MSG_PING, 0), search1 = guid_on(0, MSG_USER_SEARCH, 0);
  ASSERT_EQ(ping1.size(), 16u);

  // Exactly 120 seconds is still inside the search window; the extra second further down steps
  // just past it.
  n.clock.advance_seconds(120);
  admit();  // link 1 at t0+120: both re-sent on link 1 only
  EXPECT_EQ(count_on(0, MSG_PING), 1u);
  EXPECT_EQ(count_on(0, MSG_USER_SEARCH), 1u);
  EXPECT_EQ(guid_on(1, MSG_PING, 0), ping1);
  EXPECT_EQ(guid_on(1, MSG_USER_SEARCH, 0), search1);
  const msg_header* resent = of_type(n, 1, MSG_USER_SEARCH)[0];
  EXPECT_EQ(resent->ttl, 96);
  EXPECT_EQ(resent->priority, 68);
  // A re-sent search must still carry a digest that matches its old GUID and its other fields.
  EXPECT_TRUE(msg_md5_ok(*resent));
  EXPECT_EQ(of_type(n, 1, MSG_PING)[0]->priority, 54);

  n.clock.advance_seconds(1);
  admit();  // link 2 at t0+121: the ping is still re-sent, the search is new for all
  EXPECT_EQ(guid_on(2, MSG_PING, 0), ping1);
  EXPECT_EQ(count_on(2, MSG_PING), 1u);
  const std::string search2 = guid_on(2, MSG_USER_SEARCH, 0);
  EXPECT_NE(search2, search1);
  // The new search is the second one on links 0 and 1 but the first on link 2, hence the different
  // indexes.
  EXPECT_EQ(guid_on(0, MSG_USER_SEARCH, 1), search2);
  EXPECT_EQ(guid_on(1, MSG_USER_SEARCH, 1), search2);

  // The periodic call 30 seconds on: a fresh ping everywhere, no user search.
  n.clock.advance_seconds(30);
  announce_node(n.ctx(), nullptr);
  const std::string ping2 = guid_on(0, MSG_PING, 1);
  EXPECT_NE(ping2, ping1);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(guid_on(i, MSG_PING, 1), ping2);
    // Link 2 joined after the first search had expired and so holds one search; the older links
    // hold both.
    EXPECT_EQ(count_on(i, MSG_USER_SEARCH), i == 2 ? 1u : 2u);
  }
  // A link after that gets the newest ping.
  admit();
  EXPECT_EQ(guid_on(3, MSG_PING, 0), ping2);
}

TEST_F(AnnounceTimeline, EmptyNickStillSearchesOnEveryLink) {
  n.ctx().prof.nick.clear();
  admit();
  // Well past the 120 seconds, so the second link triggers a new broadcast that link 0 receives as
  // well.
  n.clock.advance_seconds(600);
  admit();
  EXPECT_EQ(count_on(0, MSG_PING) + count_on(1, MSG_PING), 0u);
  EXPECT_EQ(count_on(0, MSG_USER_SEARCH), 2u);  // the first and the new broadcast
  EXPECT_EQ(count_on(1, MSG_USER_SEARCH), 1u);
  // With no pings queued, the first message on link 1 is the search, whose payload is empty.
  EXPECT_EQ(n.sent(1)[0]->length, 0);
}

TEST(PingReceived, StirsTheGeneratorWithItsGuidOnly) {
  lone_node n;
  n.add_link();
  const random_state before = n.ctx().rng;
  n.deliver(fabricate(MSG_PING, ""));
  EXPECT_NE(0, std::memcmp(before.state, n.ctx().rng.state, sizeof before.state));
  // A ping is taken in without an answer or a relay on the link it came from.
  EXPECT_TRUE(n.sent().empty());

  // Same GUID and tick, different payloads: the same stir.
  lone_node a, b;
  a.add_link();
  b.add_link();
  a.deliver(fabricate(MSG_PING, std::string("\x01\x02\x03\x04\x05\x06Bob", 9), 5));
  b.deliver(fabricate(MSG_PING, std::string(2000, '\x7f'), 5));
  // Equal states here also require that both nodes start from the same generator state, so
  // lone_node has to keep its seeding repeatable.
  EXPECT_EQ(0, std::memcmp(a.ctx().rng.state, b.ctx().rng.state, sizeof a.ctx().rng.state));
}

class UserSearchNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx().prof.nick = "Bob";
    ctx().prof.conspeed = 777;
    for (int i = 0; i < 16; i++) ctx().prof.client_id[i] = uint8_t(0xC0 + i);
    n.add_link();
  }
  msg_context& ctx() { return n.ctx(); }
  lone_node n;
};

// The reply reuses the GUID of the search and holds a byte 01, five little-endian numbers, two
// zero-terminated strings and the 16-byte client id: 1 + 20 + 4 + 5 + 16 = 46 bytes.
TEST_F(UserSearchNode, AnsweredWithTheNodeEntry) {
  ctx().msg.share_totals = [](msg_context&, uint32_t& files, uint32_t& mb, uint32_t& newest) {
    files = 12;
    mb = 3000;
    newest = 1100000123;
  };
  const msg_header in = fabricate(MSG_USER_SEARCH, "");
  n.deliver(in);
  ASSERT_EQ(n.sent().size(), 1u);
  const msg_header& r = *n.sent()[0];
  EXPECT_EQ(r.type, MSG_SEARCH_REPLY);
  EXPECT_EQ(0, std::memcmp(r.guid, in.guid, 16));
  std::string want;
  auto le32 = [&](uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    want.append(reinterpret_cast<const char*>(b), 4);
  };
  want.push_back('\x01');
  le32(777);
  le32(0xFFFFFFFFu);
  le32(12);
  le32(3000);
  le32(1100000123);
  // The count of 4 takes in the terminating zero of the literal, as does the 5 for "Node".
  want.append("Bob", 4);
  want.append("Node", 5);
  want.append(reinterpret_cast<const char*>(ctx().prof.client_id), 16);
  EXPECT_EQ(lone_node::payload_of(r), want);
}

TEST_F(UserSearchNode, WithoutLiveDatabaseTheNumbersAreZero) {
  n.deliver(fabricate(MSG_USER_SEARCH, ""));
  ASSERT_EQ(n.sent().size(), 1u);
  const msg_header& r = *n.sent()[0];
  ASSERT_EQ(r.length, 21 + 18 + 3 + 4);
  // Offsets 9 to 20 are the three share totals, after the leading byte and the first two numbers.
  for (int off = 9; off < 21; off++) EXPECT_EQ(r.payload->data[off], 0) << off;
}

TEST_F(UserSearchNode, RepliesToOurOwnUserSearchAreParsedOthersIgnored) {
  int parsed = 0;
  ctx().msg.parse_search_reply = [&](msg_context&, const msg_header&, queue&) { parsed++; };
  // Before any user search nothing matches, not even an all-zero GUID.
  msg_header zero = fabricate(MSG_SEARCH_REPLY, "x");
  std::memset(zero.guid, 0, 16);
  n.deliver(zero);
  EXPECT_EQ(parsed, 0);

  queue& q = n.add_link();
  announce_node(ctx(), &q);
  msg_header reply = fabricate(MSG_SEARCH_REPLY, "");
  std::memcpy(reply.guid, ctx().node_state.last_user_search_guid, 16);
  n.deliver(reply);
  EXPECT_EQ(parsed, 1);
  // Another GUID than that of the last search, so the counter must stay at 1.
  n.deliver(fabricate(MSG_SEARCH_REPLY, "", 9));
  EXPECT_EQ(parsed, 1);
}

// Without a replacement the messaging layer decodes such a reply itself:
// a node entry passes silently, a malformed one is logged once.
TEST_F(UserSearchNode, OwnUserSearchRepliesAreDecodedForTheirWarnings) {
  n.deliver(fabricate(MSG_USER_SEARCH, ""));
  ASSERT_EQ(n.sent().size(), 1u);
  // Takes the node's own answer as the well-formed sample, so the check follows the real entry
  // format.
  const std::string entry = lone_node::payload_of(*n.sent()[0]);
  queue& q = n.add_link();
  announce_node(ctx(), &q);
  const struct {
    std::string payload;
    int warnings;
  } cases[] = {{entry, 0}, {std::string(40, '\0'), 1}};
  for (const auto& c : cases) {
    msg_header reply = fabricate(MSG_SEARCH_REPLY, c.payload, 3);
    std::memcpy(reply.guid, ctx().node_state.last_user_search_guid, 16);
    n.node.lines.clear();
    n.deliver(reply);
    EXPECT_EQ(n.lines("searchreply: invalid message (0 items)!", 4), c.warnings);
    // Counting all lines as well makes sure that no other message was logged beside the expected
    // warning.
    EXPECT_EQ(int(n.node.lines.size()), c.warnings);
  }
}

TEST(UserSearchOverLoopback, EachNodeLearnsTheOtherAndDescribesItself) {
  msgtest::mesh m(2);
  msgtest::use_message_handlers(m);
  msg_context& a = *m.node(0).ctx;
  msg_context& b = *m.node(1).ctx;
  a.prof.nick = "Alpha";
  b.prof.nick = "Bravo";
  // Node 1 listens and advertises the local address of its link (mode 0).
  b.prof.forceip_mode = 0;
  b.listener = std::make_unique<C_Listen>(b, 0);
  b.listen_port = b.listener->bound_port();
  std::vector<std::string> replies;
  a.msg.parse_search_reply = [&](msg_context&, const msg_header& h, queue&) {
    replies.push_back(lone_node::payload_of(h));
  };
  // The hooks, nicks and listener must be in place before this, since the nodes announce
  // themselves when the link comes up.
  ASSERT_TRUE(m.link(0, 1));
  m.settle();

  int pings = 0;
  for (const auto& d : m.node(0).got) {
    if (d.type != MSG_PING) continue;
    pings++;
    ping_info p;
    ASSERT_TRUE(ping_decode(reinterpret_cast<const uint8_t*>(d.payload.data()), d.payload.size(), p));
    EXPECT_EQ(p.nick, "Bravo");
    EXPECT_EQ(p.port, b.listen_port);
    // Here the link has a real socket, so mode 0 can give its local address; the lone node without
    // a socket gave 0.
    EXPECT_EQ(p.ip, ipv4(127, 0, 0, 1));
  }
  EXPECT_EQ(pings, 1);
  ASSERT_EQ(replies.size(), 1u);
  // The nick starts at offset 21, after one byte and five 4-byte numbers, and is compared with its
  // terminator.
  EXPECT_EQ(replies[0].substr(21, 6), std::string("Bravo\0", 6));
}

}  // namespace
