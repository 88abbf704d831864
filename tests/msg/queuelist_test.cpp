#include "msg/queuelist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "net/connection.h"
#include "tests/msg/msg_test_util.h"

using namespace msgtest;

namespace {

using edge = std::pair<int, int>;

// A broadcast of `type` from node `from` with the given text.
msg_header broadcast_from(mesh& m, int from, uint32_t type, const std::string& text) {
  msg_header h;
  h.type = type;
  h.length = uint16_t(text.size());
  h.payload = payload_ref::create(int(text.size()));
  std::memcpy(h.payload->data, text.data(), text.size());
  m.node(from).ctx->links->send(h);
  return h;
}

// Index of the link of node a that leads to node b.
int link_to(mesh& m, int a, int b) {
  queuelist& l = *m.node(a).ctx->links;
  for (int i = 0; i < l.link_count(); i++) {
    const connection& c = *l.link(i)->conn();
    if (std::memcmp(c.peer_key_hash, m.node(b).ctx->own_key_hash, 20) == 0) return i;
  }
  return -1;
}

struct topology_case {
  const char* name;
  int nodes;
  std::vector<edge> edges;
};

class Topology : public ::testing::TestWithParam<topology_case> {};

// Every node but the origin dispatches a broadcast exactly once, wherever it
// starts, however many paths lead to a node; the origin drops its own echo.
TEST_P(Topology, BroadcastFloodsOncePerNode) {
  const topology_case& t = GetParam();
  // Passes that look at the sockets first must flood alike.
  poll_socket_waiter looks;
  for (socket_waiter* waiter : {static_cast<socket_waiter*>(nullptr), static_cast<socket_waiter*>(&looks)}) {
    SCOPED_TRACE(waiter ? "passes look at the sockets first" : "every link receives");
    mesh m(t.nodes);
    m.waiter = waiter;
    for (int i = 0; i < t.nodes; i++) m.node(i).ctx->prof.tracebroadcasts = 1;
    for (const edge& e : t.edges) ASSERT_TRUE(m.link(e.first, e.second));
    for (int origin = 0; origin < t.nodes; origin++) {
      SCOPED_TRACE(origin);
      msg_header h = broadcast_from(m, origin, MSG_SEARCH, "needle");
      m.settle();
      for (int i = 0; i < t.nodes; i++) {
        EXPECT_EQ(m.node(i).count_dispatched(h.guid), i == origin ? 0 : 1) << "node " << i;
      }
      // The trace lines add up to the copies on the wire: the origin sends
      // one per link, every other node one per link but the arriving one.
      char guid[33];
      hex_encode(h.guid, 16, guid);
      const std::string prefix = std::string("broadcast ") + guid + " ";
      int copies = 0;
      for (int i = 0; i < t.nodes; i++) {
        for (const auto& l : m.node(i).lines) {
          int n = 0;
          if (l.text.rfind(prefix, 0) == 0 && std::sscanf(l.text.c_str() + l.text.rfind(" to "), " to %d", &n) == 1)
            copies += n;
        }
      }
      EXPECT_EQ(copies, 2 * int(t.edges.size()) - (t.nodes - 1));
    }
    // Nothing along the way was worth a log line but the broadcast trace.
    for (int i = 0; i < t.nodes; i++)
      for (const auto& l : m.node(i).lines)
        if (l.text.rfind("broadcast ", 0) != 0) {
          EXPECT_EQ(l.level, LOG_CONSOLE) << l.text;  // admission only
        }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mesh, Topology,
    ::testing::Values(topology_case{"line", 3, {{0, 1}, {1, 2}}},
                      topology_case{"triangle", 3, {{0, 1}, {1, 2}, {2, 0}}},
                      topology_case{"star", 4, {{1, 0}, {2, 0}, {3, 0}}},
                      topology_case{"square with diagonal", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 2}}}),
    [](const ::testing::TestParamInfo<topology_case>& i) {
      std::string n = i.param.name;
      for (char& c : n)
        if (c == ' ') c = '_';
      return n;
    });

// A message of `type` with GUID g (by seed) and text, ready to be put
// straight onto one link's queue, as a neighbour's relay would.
msg_header crafted(uint32_t type, const uint8_t guid[16], uint8_t ttl, const std::string& text = "x") {
  msg_header h = make_message(type, text, ttl);
  std::memcpy(h.guid, guid, 16);
  msg_set_md5(h);
  return h;
}

// Puts h on the queue of node a's link to node b.
void inject(mesh& m, int a, int b, const msg_header& h) {
  int l = link_to(m, a, b);
  ASSERT_GE(l, 0);
  m.node(a).ctx->links->link(l)->send_message(h);
}

int count_type(const test_node& n, uint32_t type) {
  int c = 0;
  for (const auto& d : n.got)
    if (d.type == type) c++;
  return c;
}

int count_payload(const test_node& n, const std::string& text) {
  int c = 0;
  for (const auto& d : n.got)
    if (d.payload == text) c++;
  return c;
}

const dispatched* find_dispatch(const test_node& n, const uint8_t guid[16], uint32_t type) {
  for (const auto& d : n.got)
    if (d.type == type && std::memcmp(d.guid, guid, 16) == 0) return &d;
  return nullptr;
}

// Line A - B - C, the common stage for the relay rules.
class Line : public ::testing::Test {
 protected:
  Line() : m(3) {}
  void SetUp() override {
    ASSERT_TRUE(m.link(0, 1));
    ASSERT_TRUE(m.link(1, 2));
  }
  test_node& A() { return m.node(0); }
  test_node& B() { return m.node(1); }
  test_node& C() { return m.node(2); }
  mesh m;
};

TEST_F(Line, DuplicatesAndOwnEchoesAreDroppedSilently) {
  uint8_t g[16];
  std::memset(g, 0x5A, 16);
  inject(m, 0, 1, crafted(MSG_CHAT, g, 96));
  inject(m, 0, 1, crafted(MSG_CHAT, g, 96));  // the same broadcast twice on one link
  m.settle();
  EXPECT_EQ(B().count_dispatched(g), 1);
  EXPECT_EQ(C().count_dispatched(g), 1);
  EXPECT_EQ(B().ctx->links->link(link_to(m, 1, 2))->enqueued, 1u);  // relayed once
  EXPECT_EQ(B().ctx->msg_stats.dropped[DROP_DUPLICATE], 1u);
  EXPECT_EQ(B().ctx->msg_stats.received[MSG_CHAT], 2u);
  EXPECT_EQ(B().ctx->msg_stats.relayed, 1u);

  // A's own broadcast, echoed back to it by B.
  msg_header own = broadcast_from(m, 0, MSG_CHAT, "hello");
  m.settle();
  inject(m, 1, 0, crafted(MSG_CHAT, own.guid, 5, "hello"));
  m.settle();
  EXPECT_EQ(A().count_dispatched(own.guid), 0);
  EXPECT_EQ(A().ctx->msg_stats.dropped[DROP_DUPLICATE], 1u);
  EXPECT_EQ(B().count_dispatched(own.guid), 1);
  // Without tracebroadcasts the relaying writes nothing: admission only.
  for (int i = 0; i < 3; i++)
    for (const auto& l : m.node(i).lines) EXPECT_EQ(l.level, LOG_CONSOLE) << l.text;
}

// ttl as it leaves A -> ttl as C sees it (C relays nothing, so its
// dispatcher sees the arriving value), or -1 when B does not relay.
TEST_F(Line, HopLimit) {
  C().ctx->prof.route = 0;
  const struct {
    int sent, at_c;
  } cases[] = {{96, 5}, {7, 5}, {6, 5}, {5, 4}, {3, 2}, {2, 1}, {1, -1}, {0, -1}};
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    uint8_t g[16];
    std::memset(g, seed++, 16);
    g[0] = 0xC0;
    inject(m, 0, 1, crafted(MSG_SEARCH, g, uint8_t(c.sent)));
    m.settle();
    EXPECT_EQ(B().count_dispatched(g), 1);  // dispatched whether relayed or not
    const dispatched* d = find_dispatch(C(), g, MSG_SEARCH);
    if (c.at_c < 0) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->ttl, c.at_c);
    }
  }
}

// A broadcast from its origin travels six hops and no further.
TEST(LongLine, BroadcastTravelsAtMostSixHops) {
  mesh m(8);
  for (int i = 0; i + 1 < 8; i++) ASSERT_TRUE(m.link(i, i + 1));
  msg_header h = broadcast_from(m, 0, MSG_PING, "ping");
  m.settle();
  for (int i = 1; i < 8; i++) EXPECT_EQ(m.node(i).count_dispatched(h.guid), i <= 6 ? 1 : 0) << "node " << i;
}

struct reply_case {
  const char* name;
  int nodes;
  std::vector<edge> edges;
  int origin;
  std::vector<int> repliers;
};

class Replies : public ::testing::TestWithParam<reply_case> {};

// Replies follow the broadcast's path back and reach only the origin.
TEST_P(Replies, RouteBackToTheOrigin) {
  const reply_case& t = GetParam();
  mesh m(t.nodes);
  for (const edge& e : t.edges) ASSERT_TRUE(m.link(e.first, e.second));
  for (int r : t.repliers) {
    m.node(r).on_dispatch = [](msg_context& ctx, const msg_header& req, queue&) {
      if (req.type != MSG_SEARCH) return;
      msg_header rep;
      rep.type = MSG_SEARCH_REPLY;
      std::memcpy(rep.guid, req.guid, 16);
      rep.length = 3;
      rep.payload = payload_ref::create(3);
      std::memcpy(rep.payload->data, "hit", 3);
      ctx.links->send(rep);
    };
  }
  msg_header h = broadcast_from(m, t.origin, MSG_SEARCH, "query");
  m.settle();
  for (int i = 0; i < t.nodes; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(count_type(m.node(i), MSG_SEARCH_REPLY), i == t.origin ? int(t.repliers.size()) : 0);
    EXPECT_EQ(m.node(i).ctx->links->noroute, 0u);
  }
  for (const auto& d : m.node(t.origin).got) {
    EXPECT_EQ(0, std::memcmp(d.guid, h.guid, 16));
    EXPECT_EQ(d.payload, "hit");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mesh, Replies,
    ::testing::Values(reply_case{"line_far_end", 3, {{0, 1}, {1, 2}}, 0, {2}},
                      reply_case{"line_both", 3, {{0, 1}, {1, 2}}, 0, {1, 2}},
                      reply_case{"triangle", 3, {{0, 1}, {1, 2}, {2, 0}}, 1, {0, 2}},
                      reply_case{"star_leaf_origin", 4, {{1, 0}, {2, 0}, {3, 0}}, 1, {0, 2, 3}}),
    [](const ::testing::TestParamInfo<reply_case>& i) { return std::string(i.param.name); });

TEST_F(Line, ReplyTtlIsLoweredPerRelay) {
  msg_header h = broadcast_from(m, 0, MSG_SEARCH, "q");
  m.settle();
  struct {
    int sent;
    int at_a;  // -1: dropped at B
  } cases[] = {{96, 95}, {2, 1}, {1, -1}, {0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    A().got.clear();
    inject(m, 2, 1, crafted(MSG_SEARCH_REPLY, h.guid, uint8_t(c.sent)));
    m.settle();
    const dispatched* d = find_dispatch(A(), h.guid, MSG_SEARCH_REPLY);
    if (c.at_a < 0) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->ttl, c.at_a);
    }
  }
  EXPECT_EQ(B().ctx->links->noroute, 0u);
  EXPECT_EQ(count_type(B(), MSG_SEARCH_REPLY), 0);  // relays never dispatch replies
}

TEST_F(Line, RepliesWithoutAWayOnAreDroppedAndLogged) {
  msg_header h = broadcast_from(m, 0, MSG_SEARCH, "q");
  m.settle();
  const std::string line = "queuelist::run(): no route found for relaying message!";
  // The route at B leads back to A, the link the reply came in on.
  inject(m, 0, 1, crafted(MSG_SEARCH_REPLY, h.guid, 96));
  m.settle();
  EXPECT_EQ(B().count_lines(line, LOG_INFORM), 1);
  EXPECT_EQ(B().ctx->links->noroute, 1u);
  // A GUID nobody saw.
  uint8_t unknown[16];
  std::memset(unknown, 0xEE, 16);
  inject(m, 2, 1, crafted(MSG_CHAT_REPLY, unknown, 96));
  m.settle();
  EXPECT_EQ(B().count_lines(line, LOG_INFORM), 2);
  EXPECT_EQ(B().ctx->links->noroute, 2u);
  // A reply in another route class than the broadcast finds no route either.
  inject(m, 2, 1, crafted(MSG_FILE_REPLY, h.guid, 96));
  m.settle();
  EXPECT_EQ(B().ctx->links->noroute, 3u);
  EXPECT_EQ(B().ctx->msg_stats.dropped[DROP_NO_ROUTE], 3u);
  EXPECT_EQ(count_type(A(), MSG_SEARCH_REPLY) + count_type(A(), MSG_CHAT_REPLY) + count_type(A(), MSG_FILE_REPLY), 0);
  EXPECT_EQ(count_type(C(), MSG_SEARCH_REPLY), 0);
}

TEST_F(Line, RouteOffRelaysRepliesButNoBroadcasts) {
  B().ctx->prof.route = 0;
  msg_header from_a = broadcast_from(m, 0, MSG_SEARCH, "q");
  msg_header from_c = broadcast_from(m, 2, MSG_SEARCH, "q");
  m.settle();
  EXPECT_EQ(B().count_dispatched(from_a.guid), 1);  // still dispatched to itself
  EXPECT_EQ(C().count_dispatched(from_a.guid), 0);
  EXPECT_EQ(A().count_dispatched(from_c.guid), 0);
  // B still remembers where C's broadcast came from and relays the answer.
  inject(m, 0, 1, crafted(MSG_SEARCH_REPLY, from_c.guid, 96));
  m.settle();
  const dispatched* d = find_dispatch(C(), from_c.guid, MSG_SEARCH_REPLY);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ttl, 95);
}

// Bit 0x04 of keydistflags at the relay B gates key distribution only.
TEST_F(Line, KeyDistributionRelayGate) {
  const struct {
    int keydistflags;
    uint32_t type;
    bool relayed;
  } cases[] = {
      {6, MSG_KEYDIST, true},        {2, MSG_KEYDIST, false},        {2, MSG_CHAT, true},
      {6, MSG_KEYDIST_REPLY, true},  {2, MSG_KEYDIST_REPLY, false},  {2, MSG_CHAT_REPLY, true},
  };
  uint8_t seed = 0x30;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keydistflags << " type " << c.type);
    B().ctx->prof.keydistflags = c.keydistflags;
    uint8_t g[16];
    std::memset(g, seed++, 16);
    if (msg_is_broadcast(c.type)) {
      inject(m, 0, 1, crafted(c.type, g, 96));
      m.settle();
      EXPECT_EQ(B().count_dispatched(g), 1);
      EXPECT_EQ(C().count_dispatched(g), c.relayed ? 1 : 0);
    } else {
      // A's broadcast sets up the route at B; C answers it.
      msg_header req = broadcast_from(m, 0, MSG_KEYDIST, "k");
      m.settle();
      inject(m, 2, 1, crafted(c.type, req.guid, 96));
      m.settle();
      EXPECT_EQ(find_dispatch(A(), req.guid, c.type) != nullptr, c.relayed);
      EXPECT_EQ(B().ctx->links->noroute, 0u);  // a gated reply is not a missing route
    }
  }
}

// ---- sending into the mesh ----

// A node with a link list of two links to peers that never run.
struct two_link_node {
  two_link_node() {
    n.make_link_list();
    for (int i = 0; i < 2; i++) {
      peers.push_back(make_context(clock, 20u + uint32_t(i)));
      stream_pair p(*n.ctx, *peers.back());
      n.ctx->links->add_link(std::make_unique<queue>(*n.ctx, QUEUE_LINK_CAPACITY, std::move(p.a),
                                                     QUEUE_ROUTETABLE_SIZE));
    }
  }
  queuelist& list() { return *n.ctx->links; }
  manual_clock clock;
  std::vector<std::unique_ptr<msg_context>> peers;
  test_node n{clock, 11};
};

class Send : public ::testing::Test, protected two_link_node {};

TEST_F(Send, BroadcastGetsGuidDigestAndGoesToEveryLink) {
  payload_ref body = payload_ref::create(4);
  std::memcpy(body->data, "ping", 4);
  msg_header h;
  h.type = MSG_PING;
  h.length = 4;
  h.payload = body;
  h.priority = 1;
  h.ttl = 3;
  EXPECT_EQ(list().send(h), 0);
  EXPECT_EQ(h.priority, 54);
  EXPECT_EQ(h.ttl, 96);
  EXPECT_TRUE(msg_md5_ok(h));
  EXPECT_EQ(list().find_route(MSG_PING, h.guid), ROUTE_SELF);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(list().link(i)->count(), 1);
    const msg_header& q = list().link(i)->entry(0);
    EXPECT_EQ(0, std::memcmp(q.guid, h.guid, 16));
    EXPECT_EQ(q.payload.get(), body.get());  // stored once, shared
  }
  EXPECT_EQ(body->refcount, 4);  // body, h, two queues
  uint8_t first[16];
  std::memcpy(first, h.guid, 16);
  list().send(h);
  EXPECT_NE(0, std::memcmp(first, h.guid, 16));  // fresh GUID every time
  // The caller may let go at once; the four queue entries keep it alive.
  h = msg_header{};
  body.reset();
  EXPECT_EQ(list().link(0)->entry(0).payload->refcount, 4);
}

TEST_F(Send, RefusedMessagesAreLogged) {
  msg_header own;
  own.type = MSG_SEARCH;
  list().send(own);
  struct {
    uint32_t type;
    bool own_guid;
    const char* line;
    uint32_t noroute;
  } cases[] = {
      {MSG_SEARCH_REPLY, false, "queuelist::send(): no route found for message of type 65!", 1},
      {MSG_SEARCH_REPLY, true, "queuelist::send(): warning: tried to send routed message to self!", 1},
      {MSG_LINK_CAPS, false, "queuelist::send(): warning: tried to send local message to list!", 1},
      {MSG_FILE_REPLY, true, "queuelist::send(): no route found for message of type 73!", 2},  // other class
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    n.lines.clear();
    msg_header r;
    r.type = c.type;
    if (c.own_guid) std::memcpy(r.guid, own.guid, 16);
    else std::memset(r.guid, 0x77, 16);
    r.length = 2;
    r.payload = payload_ref::create(2);
    EXPECT_EQ(list().send(r), 0);
    EXPECT_EQ(n.count_lines(c.line, LOG_WARNING), 1);
    EXPECT_EQ(list().noroute, c.noroute);
    EXPECT_EQ(r.payload->refcount, 1);  // nothing kept a reference
    for (int i = 0; i < 2; i++) EXPECT_EQ(list().link(i)->count(), 1);  // only the broadcast
  }
}

TEST_F(Send, ReplyGoesToTheLinkTheBroadcastCameFrom) {
  uint8_t g[16];
  std::memset(g, 0x42, 16);
  list().link(1)->add_route(MSG_FILE_REQUEST, g);
  EXPECT_EQ(list().find_route(MSG_FILE_REPLY, g), 1);
  msg_header r;
  r.type = MSG_FILE_REPLY;
  std::memcpy(r.guid, g, 16);
  list().send(r);
  EXPECT_EQ(list().link(0)->count(), 0);
  ASSERT_EQ(list().link(1)->count(), 1);
  EXPECT_EQ(list().link(1)->entry(0).priority, 110);
  EXPECT_EQ(0, std::memcmp(list().link(1)->entry(0).guid, g, 16));
  // The first link that has the GUID wins.
  list().link(0)->add_route(MSG_FILE_REQUEST, g);
  EXPECT_EQ(list().find_route(MSG_FILE_REPLY, g), 0);
}

// A batch: replies on both links, more than one digest group, a reply
// without a route and a broadcast among them. Each link must get the same
// entries in the same order, with the same digests, as one send() each.
TEST(SendBatch, EqualsOneSendEach) {
  struct two_links : two_link_node {
    two_links() {
      uint8_t g[16];
      for (int i = 0; i < 2; i++) {
        std::memset(g, 0x40 + i, 16);
        list().link(i)->add_route(MSG_FILE_REQUEST, g);
      }
    }
  };
  // guid byte 0x40: link 0, 0x41: link 1, 0x77: no route; 0 marks the broadcast.
  const uint8_t route_of[] = {0x41, 0x41, 0x40, 0x41, 0x77, 0x41, 0x41, 0x41, 0, 0x40, 0x41, 0x41};
  constexpr int kCount = int(sizeof route_of);
  std::vector<payload_ref> bodies;
  for (int i = 0; i < kCount; i++) {
    const int len = i == 3 ? 100 : 4096 + 9;  // one shorter, as a file's last chunk
    bodies.push_back(payload_ref::create(len));
    for (int b = 0; b < len; b++) bodies.back()->data[b] = uint8_t(i * 31 + b);
  }
  auto make = [&](msg_header* out) {
    for (int i = 0; i < kCount; i++) {
      out[i] = msg_header{};
      out[i].type = route_of[i] ? MSG_FILE_REPLY : MSG_PING;
      if (route_of[i]) std::memset(out[i].guid, route_of[i], 16);
      out[i].length = uint16_t(bodies[size_t(i)]->length);
      out[i].payload = bodies[size_t(i)];
    }
  };
  two_links one, batch;
  msg_header ms[kCount];
  make(ms);
  for (auto& m : ms) one.n.ctx->links->send(m);
  make(ms);
  EXPECT_EQ(batch.n.ctx->links->send_batch(ms, kCount), 0);

  EXPECT_EQ(batch.n.ctx->links->noroute, 1u);
  EXPECT_EQ(batch.n.count_lines("queuelist::send(): no route found for message of type 73!", LOG_WARNING), 1);
  for (int l = 0; l < 2; l++) {
    SCOPED_TRACE(l);
    const queue& a = *one.n.ctx->links->link(l);
    const queue& b = *batch.n.ctx->links->link(l);
    ASSERT_EQ(a.count(), b.count());
    EXPECT_EQ(b.count(), l == 0 ? 3 : 9);  // with the broadcast
    for (int i = 0; i < a.count(); i++) {
      const msg_header& x = a.entry(i);
      const msg_header& y = b.entry(i);
      EXPECT_EQ(x.payload.get(), y.payload.get()) << "entry " << i;
      EXPECT_EQ(x.priority, y.priority);
      EXPECT_EQ(x.ttl, y.ttl);
      EXPECT_TRUE(msg_md5_ok(y)) << "entry " << i;
      // A broadcast's GUID is fresh in each list, and so is its digest.
      if (x.type == MSG_FILE_REPLY) {
        EXPECT_EQ(0, std::memcmp(x.md5, y.md5, 16)) << "entry " << i;
      }
    }
  }
}

// ---- one pass over the links ----

// A broadcast relayed onto links served before the one it came on leaves in
// that same pass on a fast node, and only in the next pass on a default one.
TEST(Pass, FastNodeSendsWhatItsPassQueuedOnLinksAlreadyServed) {
  for (int fast : {0, 1}) {
    SCOPED_TRACE(fast ? "fastlinks" : "default");
    mesh m(4);
    for (int leaf = 1; leaf < 4; leaf++) ASSERT_TRUE(m.link(leaf, 0));
    m.node(0).ctx->prof.fastlinks = fast;
    queuelist& hub = *m.node(0).ctx->links;
    const int arriving = link_to(m, 0, 3);
    ASSERT_GE(arriving, 0);
    // The arriving link is served last in the hub's next pass.
    hub.rotation = uint32_t(arriving + 1) % 3;
    msg_header h = broadcast_from(m, 3, MSG_SEARCH, "needle");
    m.node(3).ctx->links->run(1);
    hub.run(1);
    ASSERT_EQ(m.node(0).count_dispatched(h.guid), 1);
    auto reached = [&] {
      int n = 0;
      for (int leaf = 1; leaf <= 2; leaf++) {
        m.node(leaf).ctx->links->run(1);
        n += m.node(leaf).count_dispatched(h.guid);
      }
      return n;
    };
    EXPECT_EQ(reached(), fast ? 2 : 0);
    hub.run(1);
    EXPECT_EQ(reached(), 2);
  }
}

// The first link served moves on by one every run.
TEST(Rotation, ServingOrderRotates) {
  mesh m(4);
  for (int leaf = 1; leaf < 4; leaf++) ASSERT_TRUE(m.link(leaf, 0));
  queuelist& hub = *m.node(0).ctx->links;
  for (int pass = 0; pass < 4; pass++) {
    SCOPED_TRACE(pass);
    m.node(0).got.clear();
    for (int leaf = 1; leaf < 4; leaf++) {
      inject(m, leaf, 0, make_message(0x0E, "local", 1));
      m.node(leaf).ctx->links->run(1);  // out onto the wire
    }
    uint32_t rotation = hub.rotation;
    hub.run(1);
    ASSERT_EQ(m.node(0).got.size(), 3u);
    for (int k = 0; k < 3; k++) EXPECT_EQ(m.node(0).got[size_t(k)].link_index, int((rotation + uint32_t(k)) % 3));
  }
}

struct close_case {
  int forceip_mode;
  bool reset;
};

TEST(ClosedLinks, RemovedAndTheExternalAddressReset) {
  const close_case cases[] = {{2, true}, {0, false}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forceip_mode);
    mesh m(2);
    ASSERT_TRUE(m.link(0, 1));
    msg_context& a = *m.node(0).ctx;
    a.prof.forceip_mode = c.forceip_mode;
    a.external_address = 0x04030201;
    m.node(1).ctx->links->link(0)->conn()->close(true);
    m.settle();
    EXPECT_EQ(a.links->link_count(), 0);
    EXPECT_EQ(m.node(1).ctx->links->link_count(), 0);
    EXPECT_EQ(m.node(0).count_lines("All queues closed! Resetting dynip!!!", LOG_INFORM), c.reset ? 1 : 0);
    EXPECT_EQ(a.external_address, c.reset ? IPV4_NONE : 0x04030201u);
  }
}

TEST(ClosedLinks, OthersStayInOrderAndLastMessagesCount) {
  mesh m(4);
  for (int leaf = 1; leaf < 4; leaf++) ASSERT_TRUE(m.link(leaf, 0));
  msg_context& hub = *m.node(0).ctx;
  hub.external_address = 0x04030201;
  // C says goodbye and closes once its send ring is flushed.
  inject(m, 2, 0, make_message(0x0E, "bye", 1));
  m.node(2).ctx->links->run(1);
  m.node(2).ctx->links->link(0)->conn()->close(false);
  m.settle();
  ASSERT_EQ(hub.links->link_count(), 2);
  EXPECT_EQ(link_to(m, 0, 1), 0);
  EXPECT_EQ(link_to(m, 0, 3), 1);
  ASSERT_EQ(m.node(0).got.size(), 1u);
  EXPECT_EQ(m.node(0).got[0].payload, "bye");
  EXPECT_EQ(hub.external_address, 0x04030201u);
  // The survivors still carry traffic.
  msg_header h = broadcast_from(m, 1, MSG_CHAT, "still here");
  m.settle();
  EXPECT_EQ(m.node(3).count_dispatched(h.guid), 1);
}

// A link that closes during a pass must not shift the others: with three
// links, rotation 2 and link 0 closed, links 2 and 1 are each served once.
TEST(ClosedLinks, ALinkClosingMidPassSkipsNoOther) {
  mesh m(4);
  for (int leaf = 1; leaf < 4; leaf++) ASSERT_TRUE(m.link(leaf, 0));
  queuelist& hub = *m.node(0).ctx->links;
  for (int leaf = 1; leaf < 4; leaf++) {
    inject(m, leaf, 0, make_message(0x0E, "from " + std::to_string(link_to(m, 0, leaf)), 1));
    m.node(leaf).ctx->links->run(1);
  }
  hub.rotation = 2;
  hub.link(0)->conn()->close(true);
  hub.run(1);
  ASSERT_EQ(m.node(0).got.size(), 2u);
  EXPECT_EQ(m.node(0).got[0].payload, "from 2");
  EXPECT_EQ(m.node(0).got[1].payload, "from 1");
  EXPECT_EQ(hub.link_count(), 2);
}

// ---- work budget ----

// A link whose messages cause heavy work (searches over a big share) gets
// only its budget per run; the rest waits on that link, in order, and the
// other links are served meanwhile. What waits also comes when the socket
// has nothing new to read: from the receive ring, or read ahead on a fast link.
TEST(WorkBudget, HeavyMessagesWaitTheirTurnOthersAreServed) {
  poll_socket_waiter looks;
  const struct {
    socket_waiter* waiter;
    int fastlinks;
  } rows[] = {{nullptr, 0}, {&looks, 0}, {&looks, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.waiter ? "looks first" : "every link receives") << ", fastlinks "
                                    << r.fastlinks);
    mesh m(3);
    ASSERT_TRUE(m.link(1, 0));
    ASSERT_TRUE(m.link(2, 0));
    test_node& hub = m.node(0);
    hub.ctx->prof.fastlinks = r.fastlinks;
    // Each "heavy" message costs what a search over 20,000 files does.
    hub.on_dispatch = [](msg_context& c, const msg_header& h, queue&) {
      if (h.length == 7 && std::memcmp(h.payload->data, "heavy", 5) == 0) c.work_units += 20000;
    };
    const int heavy = 10;
    for (int i = 0; i < heavy; i++) inject(m, 1, 0, make_message(0x0E, "heavy " + std::to_string(i), 1));
    inject(m, 2, 0, make_message(0x0E, "light", 1));
    m.node(1).ctx->links->run(1);
    m.node(2).ctx->links->run(1);

    hub.ctx->links->run(1, true, r.waiter);
    // 16 + 20000 twice passes the budget of 32768: two heavy ones this run.
    EXPECT_EQ(count_payload(hub, "light"), 1);
    int served = 0;
    for (const auto& d : hub.got) served += d.payload.rfind("heavy", 0) == 0 ? 1 : 0;
    EXPECT_EQ(served, 2);
    // The rest is still on the link and comes, in order, over later runs.
    for (int pass = 0; pass < 20; pass++) hub.ctx->links->run(1, true, r.waiter);
    std::vector<std::string> order;
    for (const auto& d : hub.got)
      if (d.payload.rfind("heavy", 0) == 0) order.push_back(d.payload);
    ASSERT_EQ(order.size(), size_t(heavy));
    for (int i = 0; i < heavy; i++) EXPECT_EQ(order[size_t(i)], "heavy " + std::to_string(i));
  }
}

// ---- bandwidth gates ----

struct throttle_case {
  const char* name;
  int flags;          // throttleflag of the hub B
  bool send_side;     // B's sending is limited (else its receiving)
  bool busy_held;     // the busy link goes over the limit and is held back
  bool other_passes;  // the quiet link still carries traffic meanwhile
};

class Throttle : public ::testing::TestWithParam<throttle_case> {};

// Over the limit a link skips whole passes until its average falls again;
// with the summed flags every link of the node shares one budget.
TEST_P(Throttle, GatesPerLinkOrSummed) {
  const throttle_case& t = GetParam();
  mesh m(3);
  ASSERT_TRUE(m.link(0, 1));
  ASSERT_TRUE(m.link(1, 2));
  msg_context& b = *m.node(1).ctx;
  b.prof.throttleflag = t.flags;
  b.prof.throttlesend = 1;  // 1024 bytes per second
  b.prof.throttlerecv = 1;
  // Long after the handshakes their bytes hardly count in the averages.
  m.clock.advance_seconds(10);
  m.run(1);

  // About 10 KB pass before the 1 KB/s average over these 10 s is reached.
  const std::string big(30000, 'B');
  if (t.send_side) inject(m, 1, 0, make_message(0x0E, big, 1));
  else inject(m, 0, 1, make_message(0x0E, big, 1));
  // (The average decays slowly: 100 passes of 1 ms keep it above the limit.)
  m.run(100);
  const test_node& receiver = t.send_side ? m.node(0) : m.node(1);
  EXPECT_EQ(count_payload(receiver, big), t.busy_held ? 0 : 1);

  // Meanwhile the other link has a small message to carry.
  if (t.send_side) inject(m, 1, 2, make_message(0x0E, "small", 1));
  else inject(m, 2, 1, make_message(0x0E, "small", 1));
  m.run(100);
  const test_node& small_receiver = t.send_side ? m.node(2) : m.node(1);
  EXPECT_EQ(count_payload(small_receiver, "small"), t.other_passes ? 1 : 0);

  // Time brings the average down and everything gets through.
  m.clock.advance_seconds(100);
  m.settle();
  EXPECT_EQ(count_payload(receiver, big), 1);
  EXPECT_EQ(count_payload(small_receiver, "small"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Mesh, Throttle,
    ::testing::Values(throttle_case{"send_per_link", 0x02, true, true, true},
                      throttle_case{"send_summed", 0x02 | 0x08, true, true, false},
                      throttle_case{"recv_per_link", 0x01, false, true, true},
                      throttle_case{"recv_summed", 0x01 | 0x04, false, true, false},
                      // A send limit leaves receiving alone, and the reverse.
                      throttle_case{"recv_limit_only", 0x01 | 0x04, true, false, true},
                      throttle_case{"send_limit_only", 0x02 | 0x08, false, false, true},
                      // The summing bits alone switch nothing on.
                      throttle_case{"summed_without_limit", 0x0C, true, false, true}),
    [](const ::testing::TestParamInfo<throttle_case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A's link to B of the given direction (dialled by A or by B).
queue* link_of_direction(mesh& m, int a, int b, bool dialled_by_a) {
  queuelist& l = *m.node(a).ctx->links;
  for (int i = 0; i < l.link_count(); i++) {
    const connection& c = *l.link(i)->conn();
    if (std::memcmp(c.peer_key_hash, m.node(b).ctx->own_key_hash, 20) == 0 && (c.remote_port != 0) == dialled_by_a)
      return l.link(i);
  }
  return nullptr;
}

// A and B with two links between them, B linked on to C. The link that
// carried a broadcast closes; a copy then arrives over the other link. A
// link closed as the second of a pair keeps its broadcasts known, so B does
// not relay the copy; any other link forgets them with its queue.
TEST(RetiredLinks, ASecondLinkOfAPairKeepsItsBroadcastsKnown) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    mesh m(3);
    ASSERT_TRUE(m.link(0, 1));
    ASSERT_TRUE(m.link(1, 0));
    ASSERT_TRUE(m.link(1, 2));
    uint8_t g[16];
    std::memset(g, 0x3C, 16);
    link_of_direction(m, 0, 1, true)->send_message(crafted(MSG_SEARCH, g, 6));
    m.settle();
    ASSERT_EQ(m.node(2).count_dispatched(g), 1);

    connection* carried = link_of_direction(m, 1, 0, false)->conn();
    carried->keep_routes_on_close = keep;
    carried->close(true);
    m.settle();
    ASSERT_EQ(m.node(1).ctx->links->link_count(), 2);
    link_of_direction(m, 0, 1, false)->send_message(crafted(MSG_SEARCH, g, 6));
    m.settle();
    // C drops the copy either way; what counts is whether B sent it again.
    EXPECT_EQ(m.node(1).ctx->links->link(link_to(m, 1, 2))->enqueued, keep ? 1u : 2u);
  }
}

}  // namespace

namespace {

// ---- a later copy with more hops left ----

// O reaches X directly and the long way round, O - a - b - X, and X leads
// on to y1 and y2, three hops from O under a relay cap of 3. The copy of
// O's broadcast that came the long way wins the race to X with one hop
// left, so X does not relay it; the direct copy, with three hops left,
// arrives after it. Only with relayhigherttl does X pass that one on and
// y2, within reach of O, gets the broadcast.
TEST(RelayHigherTtl, ADiamondsShortPathStillReachesTheFarNode) {
  enum { O, a, b, X, y1, y2, kNodes };
  for (int key : {0, 1}) {
    SCOPED_TRACE(key);
    mesh m(kNodes, 3);
    for (const edge& e : std::vector<edge>{{O, a}, {a, b}, {b, X}, {O, X}, {X, y1}, {y1, y2}})
      ASSERT_TRUE(m.link(e.first, e.second));
    for (int i = 0; i < kNodes; i++) m.node(i).ctx->prof.relayhigherttl = key;
    // y2 answers; its reply must come back to O along X's first link.
    m.node(y2).on_dispatch = [](msg_context& ctx, const msg_header& req, queue&) {
      msg_header rep;
      rep.type = MSG_SEARCH_REPLY;
      std::memcpy(rep.guid, req.guid, 16);
      rep.length = 3;
      rep.payload = payload_ref::create(3);
      std::memcpy(rep.payload->data, "hit", 3);
      ctx.links->send(rep);
    };
    uint8_t g[16];
    std::memset(g, 0xD1, 16);
    m.node(O).ctx->links->own().add_route(MSG_SEARCH, g);  // O is the origin
    inject(m, O, a, crafted(MSG_SEARCH, g, 96, "query"));
    m.settle();
    ASSERT_EQ(m.node(X).count_dispatched(g), 1);
    ASSERT_EQ(m.node(y1).count_dispatched(g), 0) << "the long way leaves X no hop to relay";
    inject(m, O, X, crafted(MSG_SEARCH, g, 96, "query"));
    m.settle();

    EXPECT_EQ(m.node(X).count_dispatched(g), 1) << "a later copy is never dispatched again";
    EXPECT_EQ(m.node(y1).count_dispatched(g), key);
    EXPECT_EQ(m.node(y2).count_dispatched(g), key);
    EXPECT_EQ(m.node(X).ctx->msg_stats.relayed_again, uint64_t(key));
    const dispatched* rep = find_dispatch(m.node(O), g, MSG_SEARCH_REPLY);
    ASSERT_EQ(rep != nullptr, key == 1);
    if (rep) {
      EXPECT_EQ(rep->link_index, link_to(m, O, a)) << "the reply follows the first copy's path";
      EXPECT_EQ(count_type(m.node(O), MSG_SEARCH_REPLY), 1);
    }
    for (int i = 0; i < kNodes; i++) EXPECT_EQ(m.node(i).ctx->links->noroute, 0u) << i;
  }
}

// At B of the line A - B - C: a second copy of one GUID from A goes on to C
// only with the key and only when it has more hops left than the first,
// where hops above the relay cap count as the cap.
TEST_F(Line, OnlyACopyWithMoreHopsLeftIsRelayedAgain) {
  const struct {
    int key;
    uint8_t first, second;
    bool again;
  } cases[] = {
      {1, 4, 4, false}, {1, 4, 3, false}, {1, 4, 5, true},   {0, 4, 5, false}, {1, 96, 7, false},
      {1, 6, 96, false}, {1, 5, 96, true}, {1, 1, 2, true},  {1, 2, 1, false}, {1, 0, 1, false},
  };
  uint8_t seed = 0x60;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << c.key << ", ttl " << int(c.first) << " then " << int(c.second));
    B().ctx->prof.relayhigherttl = c.key;
    uint8_t g[16];
    std::memset(g, seed++, 16);
    queue& to_c = *B().ctx->links->link(link_to(m, 1, 2));
    const uint32_t before = to_c.enqueued;
    inject(m, 0, 1, crafted(MSG_SEARCH, g, c.first));
    m.settle();
    inject(m, 0, 1, crafted(MSG_SEARCH, g, c.second));
    m.settle();
    EXPECT_EQ(B().count_dispatched(g), 1);
    EXPECT_EQ(to_c.enqueued - before, (c.first > 1 ? 1u : 0u) + (c.again ? 1u : 0u));
    EXPECT_EQ(C().count_dispatched(g), c.first > 1 || c.again ? 1 : 0);
  }
  // This node's own broadcast echoed back is dropped whatever it carries.
  B().ctx->prof.relayhigherttl = 1;
  msg_header own = broadcast_from(m, 1, MSG_SEARCH, "mine");
  m.settle();
  const uint32_t before = B().ctx->links->link(link_to(m, 1, 2))->enqueued;
  inject(m, 0, 1, crafted(MSG_SEARCH, own.guid, 96, "mine"));
  m.settle();
  EXPECT_EQ(B().ctx->links->link(link_to(m, 1, 2))->enqueued, before);
  EXPECT_EQ(B().count_dispatched(own.guid), 0);
}

// Copies of one GUID with rising and repeated TTLs, 0 to 96, flood B: each
// distinct number of hops left that B can pass on (2 to the cap of 6) is
// relayed once, with at most 5 hops left, and nothing more.
TEST_F(Line, AFloodOfRisingCopiesIsRelayedOncePerDistinctValue) {
  for (int i = 0; i < 3; i++) m.node(i).ctx->prof.relayhigherttl = 1;
  uint8_t g[16];
  std::memset(g, 0x7E, 16);
  const uint8_t ttls[] = {0, 1, 1, 2, 2, 3, 2, 4, 4, 5, 6, 6, 7, 50, 96, 96, 1, 3};
  for (uint8_t t : ttls) {
    inject(m, 0, 1, crafted(MSG_SEARCH, g, t));
    m.settle();
  }
  queue& to_c = *B().ctx->links->link(link_to(m, 1, 2));
  EXPECT_EQ(to_c.enqueued, 5u);
  EXPECT_EQ(B().ctx->msg_stats.relayed_again, 5u);
  EXPECT_EQ(B().ctx->msg_stats.dropped[DROP_DUPLICATE], uint64_t(sizeof ttls - 1 - 5));
  EXPECT_EQ(B().count_dispatched(g), 1);
  EXPECT_EQ(C().count_dispatched(g), 1);
  // The best copy C saw had the 5 hops a relay leaves at most.
  const queue& at_c = *C().ctx->links->link(link_to(m, 2, 1));
  EXPECT_EQ(at_c.routes(route_class(MSG_SEARCH)).ttl_of(g), 5);
}

}  // namespace
