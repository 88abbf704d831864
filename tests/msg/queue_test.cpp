#include "msg/queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/connection.h"
#include "tests/msg/msg_test_util.h"

using namespace msgtest;

namespace {

// Two queues whose connections meet in memory: qa sends, qb receives.
struct queue_pipe {
  explicit queue_pipe(manual_clock& clock) : a(clock, 1), b(clock, 2) {
    stream_pair p(*a.ctx, *b.ctx);
    // The raw pointers are taken before the connections move into the queues, which own them from
    // then on. ca is therefore valid only as long as qa lives, and cb as long as qb does.
    ca = p.a.get();
    cb = p.b.get();
    qa = std::make_unique<queue>(*a.ctx, QUEUE_LINK_CAPACITY, std::move(p.a), QUEUE_ROUTETABLE_SIZE);
    qb = std::make_unique<queue>(*b.ctx, QUEUE_LINK_CAPACITY, std::move(p.b), QUEUE_ROUTETABLE_SIZE);
  }

  // Runs transmission, the in-memory wire and reception until nothing moves;
  // returns the messages qb took.
  std::vector<msg_header> transfer(int max_rounds = 200) {
    std::vector<msg_header> out;
    for (int r = 0; r < max_rounds; r++) {
      qa->run(false);
      // The limit is the free space in the receiver's ring, so the wire cannot hand over more than
      // cb can hold.
      int moved = stream_pair::pump(*ca, *cb, RING_SIZE - cb->rx_unread);
      int taken = drain(out);
      // An idle round ends the loop only when qa is empty too; max_rounds stops it if a message
      // can never leave.
      if (moved == 0 && taken == 0 && qa->count() == 0) break;
    }
    return out;
  }

  int drain(std::vector<msg_header>& out) {
    int n = 0;
    for (;;) {
      // A run stops at one complete message, so running and taking must alternate until nothing
      // more comes out.
      qb->run(true);
      msg_header m;
      if (!qb->get_message(m)) return n;
      out.push_back(std::move(m));
      n++;
    }
  }

  // Writes wire bytes straight into qa's stream, bypassing its queue.
  void send_raw(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(ca->send_bytes(bytes.data(), int(bytes.size())), 0);
  }

  static std::vector<uint8_t> wire(const msg_header& m) {
    // The payload is padded with zeros to whole blocks: 5 bytes take 8, which makes 48 with the
    // 40-byte header.
    std::vector<uint8_t> w(size_t(MSG_HEADER_SIZE + msg_padded_length(m.length)), 0);
    msg_header_encode(m, w.data());
    if (m.length) std::memcpy(w.data() + MSG_HEADER_SIZE, m.payload->data, m.length);
    return w;
  }

  // Whether either side logged a partial cipher block (level 2).
  bool partial_blocks() const {
    for (const test_node* n : {&a, &b})
      for (const auto& l : n->lines)
        if (l.level == LOG_CRITICAL) return true;
    return false;
  }

  test_node a, b;
  connection* ca;
  connection* cb;
  // Declared last and so destroyed first, while the nodes whose contexts the queues were built on
  // still exist.
  std::unique_ptr<queue> qa, qb;
};

struct clock_holder {
  manual_clock clock_;
};

// Bases initialise in order, so the clock exists before the pipe uses it.
class QueuePipe : public ::testing::Test, protected clock_holder, public queue_pipe {
 protected:
  QueuePipe() : queue_pipe(clock_) {}
};

// Takes length bytes instead of stopping at a zero, so binary payloads compare in full.
std::string tag_of(const msg_header& m) { return std::string(reinterpret_cast<const char*>(m.payload->data), m.length); }

// ---- ordering ----

struct order_case {
  const char* name;
  bool first_in_transmission;  // the first message is partly sent before the rest is queued
  std::vector<std::pair<int, const char*>> queued;  // (priority, tag) in queuing order
  std::vector<const char*> sent;                     // tags in sending order
};

TEST_F(QueuePipe, Ordering) {
  const std::string big(5000, 'x');  // spans several runs at a 2048-byte window
  // In the second case c (20) passes both 80s, then d (50) goes behind c but ahead of a, giving c,
  // d, a, b.
  const order_case cases[] = {
      {"equal priorities keep their order", false, {{50, "a"}, {50, "b"}, {50, "c"}}, {"a", "b", "c"}},
      {"lower value overtakes", false, {{80, "a"}, {80, "b"}, {20, "c"}, {50, "d"}}, {"c", "d", "a", "b"}},
      {"equal goes behind its equals", false, {{20, "a"}, {80, "b"}, {20, "c"}}, {"a", "c", "b"}},
      {"never ahead of the message in transmission", true, {{200, "BIG"}, {0, "u"}, {0, "v"}}, {"BIG", "u", "v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.queued.size(); i++) {
      std::string body = std::string(c.queued[i].second) == "BIG" ? big : c.queued[i].second;
      msg_header m = make_message(MSG_SEARCH_REPLY, body, 96, c.queued[i].first, uint8_t(i));
      qa->send_message(m);
      if (i == 0 && c.first_in_transmission) {
        // One run sends only part of the 5000 bytes. From then on BIG holds its place, though its
        // priority of 200 is far less urgent than the 0 of the two that follow.
        qa->run(false);
        ASSERT_GT(qa->send_pos(), 0);
      }
    }
    std::vector<msg_header> got = transfer();
    ASSERT_EQ(got.size(), c.sent.size());
    for (size_t i = 0; i < got.size(); i++) {
      std::string want = std::string(c.sent[i]) == "BIG" ? big : c.sent[i];
      EXPECT_EQ(tag_of(got[i]), want) << i;
    }
  }
  EXPECT_FALSE(partial_blocks());
}

TEST_F(QueuePipe, FullQueueDropsLeastUrgentOrRefusesTheLast) {
  payload_ref shared = payload_ref::create(1);
  for (int i = 0; i < QUEUE_LINK_CAPACITY; i++) {
    msg_header m;
    m.type = MSG_SEARCH_REPLY;
    m.priority = 100;
    m.length = 1;
    m.payload = shared;
    // The first GUID byte numbers the entries 0 to 255, so a changed last entry can be recognised
    // below.
    m.guid[0] = uint8_t(i);
    qa->send_message(m);
  }
  EXPECT_EQ(qa->count(), 256);
  // One reference for each of the 256 entries plus the local one; every loop message has released
  // its own.
  EXPECT_EQ(shared->refcount, 257);
  EXPECT_EQ(qa->overflows, 0u);

  struct {
    int priority;
    // An equal priority is refused like a higher one; a message has to be strictly more urgent
    // than the last entry to push it out.
    bool queued;
  } cases[] = {{100, false}, {255, false}, {99, true}, {0, true}};
  uint32_t overflows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    payload_ref mine = payload_ref::create(1);
    msg_header m;
    m.type = MSG_SEARCH_REPLY;
    m.priority = uint8_t(c.priority);
    m.length = 1;
    m.payload = mine;
    int last_guid = qa->entry(255).guid[0];
    qa->send_message(m);
    // The counter goes up in both outcomes, whether the new message is refused or an old one is
    // dropped.
    EXPECT_EQ(qa->overflows, ++overflows);
    EXPECT_EQ(qa->count(), 256);
    EXPECT_EQ(mine->refcount, c.queued ? 3 : 2);  // mine, m, and the queue's
    if (c.queued) {
      // The last entry was dropped and its payload reference released.
      EXPECT_NE(qa->entry(255).guid[0], last_guid);
    }
  }
  // Two of the 256 shared entries gave way, to priorities 99 and 0, leaving 254 and the local
  // reference.
  EXPECT_EQ(shared->refcount, 1 + 254);
  EXPECT_EQ(qa->entry(0).priority, 0);
  EXPECT_EQ(qa->entry(1).priority, 99);
  qa.reset();  // destruction releases every queued reference
  EXPECT_EQ(shared->refcount, 1);
}

// ---- reception ----

enum outcome { ACCEPTED, BAD_HEADER, BAD_DIGEST };

struct rx_case {
  const char* name;
  uint32_t type;
  int length;
  int ttl;
  // Offsets in the wire form: digest 0 to 15, type 16 to 19, priority 20, length from 21, ttl 23,
  // GUID 24 to 39, payload from 40.
  int flip_offset;  // wire byte changed after the digest was computed, -1 none
  outcome expect;
};

TEST_F(QueuePipe, ReceptionChecks) {
  const rx_case cases[] = {
      {"empty payload", MSG_LINK_CAPS, 0, 1, -1, ACCEPTED},
      {"5 bytes travel as 8", MSG_CHAT, 5, 96, -1, ACCEPTED},
      {"broadcast 2048", MSG_SEARCH, 2048, 96, -1, ACCEPTED},
      {"broadcast 2049", MSG_SEARCH, 2049, 96, -1, BAD_HEADER},
      {"routed 32768", MSG_FILE_REPLY, 32768, 96, -1, ACCEPTED},
      {"local 32768", 0x0E, 32768, 1, -1, ACCEPTED},
      {"routed 32769", MSG_FILE_REPLY, 32769, 96, -1, BAD_HEADER},
      {"ttl 96", MSG_PING, 8, 96, -1, ACCEPTED},
      {"ttl 97", MSG_PING, 8, 97, -1, BAD_HEADER},
      {"ttl 0", MSG_PING, 8, 0, -1, ACCEPTED},
      {"type 0", 0, 8, 5, -1, BAD_HEADER},
      {"changed ttl", MSG_CHAT, 5, 50, 23, ACCEPTED},
      {"changed padding", MSG_CHAT, 5, 96, 46, ACCEPTED},
      {"changed digest", MSG_CHAT, 5, 96, 3, BAD_DIGEST},
      {"changed type", MSG_CHAT, 5, 96, 16, BAD_DIGEST},
      {"changed type high byte", MSG_CHAT, 5, 96, 19, BAD_DIGEST},
      {"changed priority", MSG_CHAT, 5, 96, 20, BAD_DIGEST},
      {"changed length", MSG_CHAT, 5, 96, 21, BAD_DIGEST},
      {"changed guid first", MSG_CHAT, 5, 96, 24, BAD_DIGEST},
      {"changed guid last", MSG_CHAT, 5, 96, 39, BAD_DIGEST},
      {"changed payload first", MSG_CHAT, 5, 96, 40, BAD_DIGEST},
      {"changed payload last", MSG_CHAT, 5, 96, 44, BAD_DIGEST},
      {"changed empty payload guid", MSG_LINK_CAPS, 0, 1, 30, BAD_DIGEST},
  };
  // A fast link reads ahead and checks digests in groups; what it accepts and
  // how it fails must be the same.
  for (int fast : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(fast ? "fastlinks" : "default");
      manual_clock clock;
      queue_pipe p(clock);
      p.b.ctx->prof.fastlinks = fast;
      std::string body(size_t(c.length), '\0');
      for (int i = 0; i < c.length; i++) body[size_t(i)] = char('a' + i % 26);
      msg_header m = make_message(c.type, body, uint8_t(c.ttl));
      if (c.flip_offset >= 0) {
        std::vector<uint8_t> w = queue_pipe::wire(m);
        w[size_t(c.flip_offset)] ^= 0x01;
        p.send_raw(w);
      } else {
        p.qa->send_message(m);
      }
      // A valid message queued behind: never read once the link was aborted.
      msg_header next = make_message(MSG_CHAT, "after", 96, 255, 9);
      p.qa->send_message(next);
      std::vector<msg_header> got = p.transfer();

      char line[160];
      if (c.expect == ACCEPTED) {
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].type, c.type);
        EXPECT_EQ(got[0].length, c.length);
        EXPECT_EQ(tag_of(got[0]), body);
        EXPECT_EQ(got[0].ttl, c.flip_offset == 23 ? (c.ttl ^ 1) : c.ttl);
        EXPECT_EQ(tag_of(got[1]), "after");
        EXPECT_EQ(p.qb->received, 2u);
        EXPECT_EQ(p.cb->state, CONN_OPEN);
        EXPECT_TRUE(p.b.lines.empty());
      } else {
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(p.cb->state, CONN_CLOSED);  // aborted: the next connection::run reports it closed
        EXPECT_EQ(p.cb->close_reason, CLOSE_PROTOCOL_ERROR);
        if (c.expect == BAD_HEADER) {
          std::snprintf(line, sizeof line, "queue::run() got bad message type=%d, prio=%d, ttl=%d, len=%d",
                        int(c.type), int(m.priority), c.ttl, c.length);
        } else {
          msg_header sent;
          std::vector<uint8_t> w = queue_pipe::wire(m);
          w[size_t(c.flip_offset)] ^= 0x01;
          msg_header_decode(w.data(), sent);
          std::snprintf(line, sizeof line,
                        "queue::run() got bad message (MD5 differs) type=%d, prio=%d, ttl=%d, len=%d", int(sent.type),
                        int(sent.priority), int(sent.ttl), int(sent.length));
        }
        EXPECT_EQ(p.b.count_lines(line, LOG_WARNING), 1) << line;
        EXPECT_EQ(p.b.lines.size(), 1u);
        EXPECT_EQ(p.qb->rx_pos(), -1);
      }
      EXPECT_FALSE(p.partial_blocks());
    }
  }
}

// A fast link reads several messages ahead; a fault among them is logged and
// aborts the link only once every message before it was taken, and nothing
// behind it is handed out, as when the messages are read one by one.
TEST_F(QueuePipe, ReadAheadKeepsOrderAndTheMomentOfAFault) {
  constexpr int kMessages = 2 * QUEUE_RX_AHEAD + 1;
  constexpr const char* kDigest = "queue::run() got bad message (MD5 differs) type=";
  constexpr const char* kHeader = "queue::run() got bad message type=";
  const struct {
    int at;            // index of the faulty message, kMessages for none
    int offset;        // its wire byte changed
    uint8_t value;     // to this value (0: flipped)
    const char* line;  // start of the line logged
  } cases[] = {
      {kMessages, 0, 0, nullptr},
      {0, 3, 0, kDigest},
      {1, 40, 0, kDigest},
      {QUEUE_RX_AHEAD - 1, 3, 0, kDigest},
      {QUEUE_RX_AHEAD, 3, 0, kDigest},
      {QUEUE_RX_AHEAD + 2, 40, 0, kDigest},
      {0, 23, 97, kHeader},  // ttl above 96
      {2, 22, 0x90, kHeader},  // length above 32768
      {QUEUE_RX_AHEAD + 1, 23, 97, kHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    SCOPED_TRACE(c.offset);
    manual_clock clock;
    queue_pipe p(clock);
    p.b.ctx->prof.fastlinks = 1;
    for (int i = 0; i < kMessages; i++) {
      msg_header m = make_message(MSG_CHAT, "message " + std::to_string(i), 96, -1, uint8_t(i + 1));
      std::vector<uint8_t> w = queue_pipe::wire(m);
      if (i == c.at) w[size_t(c.offset)] = c.value ? c.value : uint8_t(w[size_t(c.offset)] ^ 1);
      p.send_raw(w);
    }
    ASSERT_GT(stream_pair::pump(*p.ca, *p.cb), 0);
    const int expected = c.at;
    int taken = 0;
    for (int round = 0; round < 4 * kMessages; round++) {
      p.qb->run(true);
      msg_header m;
      if (!p.qb->get_message(m)) break;
      ASSERT_LT(taken, expected);
      EXPECT_EQ(tag_of(m), "message " + std::to_string(taken));
      // Nothing of the fault shows while messages before it are handed out.
      EXPECT_TRUE(p.b.lines.empty());
      EXPECT_EQ(p.cb->close_reason, CLOSE_NONE);
      taken++;
    }
    EXPECT_EQ(taken, expected);
    if (c.line) {
      ASSERT_EQ(p.b.lines.size(), 1u);
      EXPECT_EQ(p.b.lines[0].text.rfind(c.line, 0), 0u) << p.b.lines[0].text;
      EXPECT_EQ(p.b.lines[0].level, LOG_WARNING);
      EXPECT_EQ(p.cb->close_reason, CLOSE_PROTOCOL_ERROR);
      EXPECT_EQ(p.b.ctx->msg_stats.dropped[DROP_BAD_MESSAGE], 1u);
    } else {
      EXPECT_TRUE(p.b.lines.empty());
      EXPECT_EQ(p.cb->rx_unread, 0);
    }
    EXPECT_EQ(p.qb->rx_ahead(), 0);
    EXPECT_EQ(p.qb->received, uint32_t(expected));
  }
}

// A complete message waits for get_message; nothing behind it is read.
TEST_F(QueuePipe, CompleteMessageWaitsForGetMessage) {
  qa->send_message(make_message(MSG_CHAT, "one", 96, -1, 1));
  qa->send_message(make_message(MSG_CHAT, "two", 96, -1, 2));
  qa->run(false);
  stream_pair::pump(*ca, *cb);
  const int unread = cb->rx_unread;
  // Both 3-byte payloads pad to 8, so each message takes 48 bytes on the wire.
  ASSERT_EQ(unread, 2 * (40 + 8));
  for (int i = 0; i < 3; i++) qb->run(true);
  // Three runs consumed just the first message, because it was not yet taken.
  EXPECT_EQ(cb->rx_unread, unread - 48);
  msg_header m;
  ASSERT_TRUE(qb->get_message(m));
  EXPECT_EQ(tag_of(m), "one");
  // Taking a message does not fetch the next one; that needs another run.
  EXPECT_FALSE(qb->get_message(m));
  qb->run(true);
  ASSERT_TRUE(qb->get_message(m));
  EXPECT_EQ(tag_of(m), "two");
  EXPECT_EQ(qb->received, 2u);
}

// Transmission: whole blocks, never beyond the send window, a header only
// with 40 bytes of space, and any mix of sizes arriving intact.
TEST_F(QueuePipe, TransmissionStaysInsideTheWindow) {
  const int lengths[] = {0, 1, 5, 7, 8, 9, 2047, 2048, 4000, 9000, 32768};
  for (int conspeed : {30, 128, 1000, 30000}) {
    SCOPED_TRACE(conspeed);
    a.ctx->prof.conspeed = conspeed;
    ca->peer_max_chunk = 32768;
    for (size_t i = 0; i < std::size(lengths); i++) {
      std::string body(size_t(lengths[i]), char('A' + i));
      qa->send_message(make_message(MSG_FILE_REPLY, body, 96, 110, uint8_t(i)));
    }
    std::vector<msg_header> got;
    // The lengths add up to 50352 bytes on the wire with headers and padding, so small windows
    // need many rounds; the limit turns a stall into a failure.
    for (int r = 0; r < 1000 && got.size() < std::size(lengths); r++) {
      qa->run(false);
      ASSERT_LE(ca->tx_pending, ca->send_window());
      // The cipher works on blocks of 8 bytes, so a pending count off that grid would mean a
      // partial block.
      ASSERT_EQ(ca->tx_pending % 8, 0);
      stream_pair::pump(*ca, *cb);
      drain(got);
    }
    ASSERT_EQ(got.size(), std::size(lengths));
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(tag_of(got[i]), std::string(size_t(lengths[i]), char('A' + i)));
  }
  EXPECT_FALSE(partial_blocks());
}

TEST_F(QueuePipe, HeaderWaitsForFortyBytesOfSpace) {
  // Window 64 (the smallest a peer may grant): 32 bytes pending leave 32.
  ca->peer_max_chunk = 64;
  ASSERT_EQ(ca->send_bytes(std::vector<uint8_t>(32, 0).data(), 32), 0);
  qa->send_message(make_message(MSG_CHAT, "x"));
  qa->run(false);
  EXPECT_EQ(ca->tx_pending, 32);
  // A position of -1 means that no message is in transmission: the header was held back whole, not
  // split.
  EXPECT_EQ(qa->send_pos(), -1);
}

TEST_F(QueuePipe, OversizedOutgoingMessagesAreLoggedAndSent) {
  const struct {
    uint32_t type;
    int length;
    const char* line;
  } cases[] = {
      {MSG_SEARCH, 2049, "queue::run() send bcast payload length of 2049 too large"},
      {MSG_FILE_REPLY, 32769, "queue::run() send route/local payload length of 32769 too large"},
      {0x0E, 40000, "queue::run() send route/local payload length of 40000 too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    manual_clock clock;
    queue_pipe p(clock);
    p.qa->send_message(make_message(c.type, std::string(size_t(c.length), 'z')));
    p.qa->run(false);
    EXPECT_EQ(p.a.count_lines(c.line, LOG_WARNING), 1);
    EXPECT_GE(p.qa->send_pos(), 0);  // sent all the same
  }
  // Right at the limits nothing is logged.
  qa->send_message(make_message(MSG_SEARCH, std::string(2048, 'z')));
  qa->send_message(make_message(MSG_FILE_REPLY, std::string(32768, 'z')));
  transfer();
  EXPECT_TRUE(a.lines.empty());
}

TEST_F(QueuePipe, ShortPayloadIsRefused) {
  msg_header m = make_message(MSG_CHAT, "abc");
  // The header claims 100 bytes over a payload of 3; queuing it would make transmission read past
  // the end.
  m.length = 100;
  qa->send_message(m);
  EXPECT_EQ(qa->count(), 0);
  EXPECT_EQ(a.count_lines("queue::send_message(): payload shorter than length 100, type=32", LOG_ERROR), 1);
}

// ---- filler traffic ----

struct filler_case {
  const char* name;
  int throttleflag;
  uint32_t peer_flags;
  int preset;   // bytes already pending (one valid message of this wire size), 0 none
  int fillers;  // filler messages that arrive
};

// Filling needs the 0x20 flag on this side and bit 1 from the peer, and goes on while less than
// the mark is pending. A filler takes 40 + 32 = 72 bytes, so from 0 the count goes to 72 and 144,
// two fillers; from 96 it goes to 168, one; at 104 none is added.
TEST(QueueFiller, OnlyOnSaturatedIdleLinksBelowTheMark) {
  // Window 2048: b = 32 bytes, the mark 2b + 40 = 104.
  const filler_case cases[] = {
      {"saturated, nothing pending: fill up to the mark", 0x20, 1, 0, 2},
      {"saturated, 96 pending", 0x20, 1, 96, 1},
      {"saturated, 104 pending", 0x20, 1, 104, 0},
      {"peer did not ask", 0x20, 0, 0, 0},
      {"we do not honour it", 0x10, 1, 0, 0},
      {"other peer flag bits", 0x20, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manual_clock clock;
    queue_pipe p(clock);
    p.a.ctx->prof.throttleflag = c.throttleflag;
    p.ca->peer_link_flags = c.peer_flags;
    // The preset is a whole valid message whose 40 header bytes count towards its size, so the
    // receiver can parse it and the fillers behind it.
    if (c.preset) p.send_raw(queue_pipe::wire(make_message(0x0E, std::string(size_t(c.preset - 40), 'p'))));
    p.qa->run(false);
    EXPECT_EQ(p.qa->count(), 0);
    stream_pair::pump(*p.ca, *p.cb);
    std::vector<msg_header> got;
    p.drain(got);
    int fillers = 0;
    for (const auto& m : got) {
      if (m.type != MSG_FILLER) continue;
      fillers++;
      EXPECT_EQ(m.length, 32);
      EXPECT_EQ(m.ttl, 1);
      EXPECT_EQ(m.priority, 255);
    }
    EXPECT_EQ(fillers, c.fillers);
  }
}

TEST(QueueFiller, FollowsTheLastMessageOnASaturatedLink) {
  manual_clock clock;
  queue_pipe p(clock);
  p.a.ctx->prof.throttleflag = 0x20;
  p.ca->peer_link_flags = 1;
  p.qa->send_message(make_message(MSG_CHAT, std::string(24, 'c')));  // 64 bytes on the wire
  p.qa->run(false);
  // The chat (64) leaves room below the mark for one filler (72).
  EXPECT_EQ(p.ca->tx_pending, 64 + 72);
  std::vector<msg_header> got;
  stream_pair::pump(*p.ca, *p.cb);
  p.drain(got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, MSG_CHAT);
  EXPECT_EQ(got[1].type, MSG_FILLER);
  // The fillers differ: fresh GUID and random bytes each time.
  p.qa->run(false);
  stream_pair::pump(*p.ca, *p.cb);
  p.drain(got);
  ASSERT_GE(got.size(), 3u);
  EXPECT_NE(0, std::memcmp(got[1].guid, got[2].guid, 16));
  EXPECT_NE(tag_of(got[1]), tag_of(got[2]));
}

// ---- routes ----

TEST(QueueRoutes, ByRouteClassOfTheType) {
  manual_clock clock;
  test_node n(clock, 3);
  // The queue has no connection: routes are kept and looked up without one.
  queue q(*n.ctx, 1, nullptr, QUEUE_ROUTETABLE_SIZE);
  uint8_t g[16];
  std::memset(g, 0xAB, 16);
  // All lookups use this one GUID, so the type alone decides whether a route is found.
  q.add_route(MSG_SEARCH, g);
  const struct {
    uint32_t type;
    bool found;
  } cases[] = {{MSG_SEARCH, true},   {MSG_SEARCH_REPLY, true}, {MSG_CHAT_REPLY, true},  {MSG_KEYDIST_REPLY, true},
               {0x4C, true},         {MSG_PING, false},        {MSG_FILE_REQUEST, false}, {MSG_FILE_REPLY, false}};
  for (const auto& c : cases) EXPECT_EQ(q.has_route(c.type, g), c.found) << c.type;
  q.add_route(MSG_FILE_REQUEST, g);
  // The file request opens a route for file replies, which the search route did not cover; a ping
  // still finds none.
  EXPECT_TRUE(q.has_route(MSG_FILE_REPLY, g));
  EXPECT_FALSE(q.has_route(MSG_PING, g));
}

}  // namespace
