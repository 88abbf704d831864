// Persistent links between in-process nodes over loopback TCP: dialling
// through admission, backoff on the manual clock, one link per pair and
// reloads of the list.
#include "net/persistent_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "crypto/keystore.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "msg/msg_context.h"
#include "msg/queuelist.h"
#include "net/admission.h"
#include "net/connection.h"
#include "net/listen.h"
#include "tests/msg/msg_test_util.h"
#include "tests/msg/persistent_links_fixture.h"

namespace {

TEST(ConnecttoParse, EntriesAndFaults) {
  struct row {
    std::string value;
    std::vector<std::string> good;  // as target.text()
    std::vector<std::string> bad;
  };
  const row rows[] = {
      {"", {}, {}},
      {" ; ;; ", {}, {}},
      {"hub", {"hub:1337"}, {}},
      {"10.77.0.1:4000; hub.example:80 ;hub", {"10.77.0.1:4000", "hub.example:80", "hub:1337"}, {}},
      {"a:80;a:80;a", {"a:80", "a:1337"}, {}},
      {"a:0;a:65536;a:;:80;a:x;a b;a:65535", {"a:65535"}, {"a:0", "a:65536", "a:", ":80", "a:x", "a b"}},
      {std::string(256, 'h'), {}, {std::string(256, 'h')}},
  };
  for (const auto& r : rows) {
    std::vector<connectto_target> out;
    std::vector<std::string> bad;
    parse_connectto(r.value, out, bad);
    std::vector<std::string> texts;
    for (const auto& t : out) texts.push_back(t.text());
    EXPECT_EQ(texts, r.good) << r.value;
    EXPECT_EQ(bad, r.bad) << r.value;
  }
}

TEST(ConnecttoBackoff, DoublesToTheCapWithinTheJitter) {
  random_state rng;
  rng.bytes_needed = 0;
  for (size_t i = 0; i < sizeof rng.state; i++) rng.state[i] = uint8_t(i * 37 + 1);
  const struct {
    int failures;
    uint32_t base_ms;
  } rows[] = {{1, 1000}, {2, 2000}, {3, 4000}, {9, 256000}, {10, 300000}, {30, 300000}};
  for (const auto& r : rows) {
    uint32_t lo = UINT32_MAX, hi = 0;
    for (int k = 0; k < 200; k++) {
      uint32_t d = connectto_backoff_ms(r.failures, rng);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_GE(lo, r.base_ms * 8 / 10) << r.failures;
    EXPECT_LE(hi, r.base_ms * 12 / 10) << r.failures;
    // Spread over most of the band, so restarted peers do not dial in step.
    EXPECT_GT(hi - lo, r.base_ms * 3 / 10) << r.failures;
  }
  random_state unseeded;
  EXPECT_EQ(connectto_backoff_ms(3, unseeded), 4000u);
}


TEST_F(PersistentLinks, DialsAnEntryAndLogsTheLinkUp) {
  make(2);
  configure(0, addr(1));
  tick(50);
  EXPECT_EQ(links_to(0, 1), 1);
  EXPECT_EQ(links_to(1, 0), 1);
  const std::vector<std::string> up = lines(0, "connectto ");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].rfind("connectto " + addr(1) + ": link up to nodeB (", 0), 0u) << up[0];
  // The dialled link is outgoing: the receiving side counts it as incoming.
  EXPECT_NE(ctx(0).links->link(0)->conn()->remote_port, 0);
  EXPECT_EQ(ctx(1).links->link(0)->conn()->remote_port, 0);
}

TEST_F(PersistentLinks, AFailedAttemptSaysWhereItFailed) {
  make(1);
  uint16_t closed_port;
  {
    C_Listen gone(ctx(0), 0);
    closed_port = gone.bound_port();
  }
  const struct {
    std::string entry, reason;
  } rows[] = {
      {"127.0.0.1:" + std::to_string(closed_port), "connect failed"},
      {"no-such-host.invalid:4000", "name not resolved"},  // the test node has no resolver
  };
  for (const auto& r : rows) {
    m->node(0).lines.clear();
    configure(0, r.entry);
    tick(20);
    EXPECT_EQ(lines(0, "connectto " + r.entry + ": attempt failed (" + r.reason + ")").size(), 1u) << r.entry;
    EXPECT_EQ(delays(0).size(), 1u) << r.entry;
  }
}

TEST_F(PersistentLinks, RefusedAttemptsBackOffAndAStableLinkResetsThem) {
  make(2);
  untrust(1, 0);  // node B refuses A's key during the handshake
  configure(0, addr(1));
  // 1 + 2 + 4 + 8 + 16 s of delays (each at most 20% longer) fit in 40 s.
  tick(400, 100);
  std::vector<double> d = delays(0);
  ASSERT_GE(d.size(), 5u);
  const double base[] = {1, 2, 4, 8, 16};
  for (size_t k = 0; k < 5; k++) {
    EXPECT_GE(d[k], base[k] * 0.8 - 0.1) << k;
    EXPECT_LE(d[k], base[k] * 1.2) << k;
  }
  EXPECT_FALSE(lines(0, "connectto " + addr(1) + ": attempt failed (refused or failed during the handshake)").empty());
  EXPECT_EQ(links_to(0, 1), 0);

  // Trusted again: the next attempt links, and after 60 s up a loss is
  // retried after about a second again.
  trust(1, 0);
  tick(4000, 100);  // up to the 300 s cap
  ASSERT_EQ(links_to(0, 1), 1);
  tick(610, 100);
  m->node(0).lines.clear();
  close_links(1);
  tick(5);
  d = delays(0);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_LE(d[0], 1.2);
  EXPECT_EQ(lines(0, "connectto " + addr(1) + ": link lost").size(), 1u);
  tick(200);
  EXPECT_EQ(links_to(0, 1), 1);

  // A link lost within 60 s keeps doubling the delay.
  m->node(0).lines.clear();
  close_links(1);
  tick(300);
  m->node(0).lines.clear();
  close_links(1);
  tick(5);
  d = delays(0);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_GE(d[0], 2 * 0.8 - 0.1);
}

TEST_F(PersistentLinks, NodesListingEachOtherSettleOnTheSmallerKeysLink) {
  make(2);
  configure(0, addr(1));
  configure(1, addr(0));
  tick(100);
  ASSERT_EQ(links_to(0, 1), 1);
  ASSERT_EQ(links_to(1, 0), 1);
  const int small = smaller(0, 1) ? 0 : 1;
  EXPECT_NE(ctx(small).links->link(0)->conn()->remote_port, 0) << "kept link dialled by the smaller key";
  // Settled: no further attempts, nothing closes, for ten simulated minutes.
  m->node(0).lines.clear();
  m->node(1).lines.clear();
  tick(6000, 100);
  EXPECT_EQ(links_to(0, 1), 1);
  EXPECT_TRUE(lines(0, "connectto ").empty());
  EXPECT_TRUE(lines(1, "connectto ").empty());
}

TEST_F(PersistentLinks, AnEntryToAnAlreadyLinkedPeerEndsWithOneLink) {
  // Either key order: node 1 holds the link first, then node 0 lists it.
  for (int first : {0, 1}) {
    make(2);
    const int other = 1 - first;
    configure(first, addr(other));
    tick(50);
    ASSERT_EQ(links_to(first, other), 1);
    configure(other, addr(first));
    tick(100);
    EXPECT_EQ(links_to(0, 1), 1) << first;
    EXPECT_EQ(links_to(1, 0), 1) << first;
    const int small = smaller(0, 1) ? 0 : 1;
    EXPECT_NE(ctx(small).links->link(0)->conn()->remote_port, 0) << first;
    EXPECT_EQ(lines(other, "connectto " + addr(first) + ": link up").size(), 1u) << first;
    tick(600, 100);
    EXPECT_TRUE(delays(0).empty() && delays(1).empty()) << first;
  }
}

TEST_F(PersistentLinks, AReloadClosesRemovedEntriesAndKeepsUnchangedOnes) {
  make(4);
  configure(0, addr(1) + ";" + addr(2));
  tick(50);
  ASSERT_EQ(links_to(0, 1), 1);
  ASSERT_EQ(links_to(0, 2), 1);
  const connection* kept = nullptr;
  for (int k = 0; k < ctx(0).links->link_count(); k++)
    if (links_to(0, 2) && std::memcmp(ctx(0).links->link(k)->conn()->peer_key_hash, ctx(2).own_key_hash, 20) == 0)
      kept = ctx(0).links->link(k)->conn();

  configure(0, addr(2) + "; " + addr(3));
  tick(50);
  EXPECT_EQ(links_to(0, 1), 0);
  EXPECT_EQ(links_to(1, 0), 0);
  EXPECT_EQ(links_to(0, 2), 1);
  EXPECT_EQ(links_to(0, 3), 1);
  bool same = false;
  for (int k = 0; k < ctx(0).links->link_count(); k++) same |= ctx(0).links->link(k)->conn() == kept;
  EXPECT_TRUE(same) << "the unchanged entry keeps its link";
  EXPECT_EQ(lines(0, "connectto " + addr(1) + ": link lost (removed from the list)").size(), 1u);
  EXPECT_EQ(lines(0, "connectto " + addr(2) + ": link up").size(), 1u);
  // The removed entry is not dialled again.
  tick(100, 100);
  EXPECT_EQ(links_to(0, 1), 0);
}

// With linktimeout, a link on which nothing arrives for that long closes
// with a level-4 line, and its entry is dialled again with the backoff; a
// frozen peer answers no handshake, so the attempts fail until it thaws.
TEST_F(PersistentLinks, ASilentLinkClosesAndIsDialledAgain) {
  make(2);
  ctx(0).prof.linktimeout = 90;
  configure(0, addr(1));
  tick(50);
  ASSERT_EQ(links_to(0, 1), 1);
  frozen = {1};
  run_until_silent(0, 1, 90000);
  EXPECT_EQ(links_to(0, 1), 1) << "open until the full 90 s";
  EXPECT_TRUE(lines(0, "Closing the link").empty());
  tick(1, 1);
  EXPECT_EQ(links_to(0, 1), 0);
  const std::vector<std::string> closed = lines(0, "Closing the link to 127.0.0.1 as nodeB (");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].find("): nothing arrived for 90 s"), std::string::npos) << closed[0];
  tick(5);
  EXPECT_EQ(lines(0, "connectto " + addr(1) + ": link lost (closed after 90 s up)").size(), 1u);
  ASSERT_EQ(delays(0).size(), 1u);

  // Frozen, the peer's system takes the call but nothing answers the
  // handshake: attempts fail and the delays grow.
  tick(600, 100);
  EXPECT_EQ(links_to(0, 1), 0);
  EXPECT_GE(delays(0).size(), 3u);
  frozen.clear();
  tick(1200, 100);  // past the longest delay reached so far
  EXPECT_EQ(links_to(0, 1), 1);
  EXPECT_EQ(links_to(1, 0), 1);
}

// Only silence closes a link: traffic every 30 s keeps it, and without
// linktimeout a silent link stays.
TEST_F(PersistentLinks, ALinkWithTrafficOrWithoutTheKeyStays) {
  for (int key : {90, 0}) {
    SCOPED_TRACE(key);
    make(2);
    ctx(0).prof.linktimeout = key;
    configure(0, addr(1));
    tick(50);
    ASSERT_EQ(links_to(0, 1), 1);
    for (int round = 0; round < 20; round++) {
      if (key) {
        msg_header h;
        h.type = MSG_PING;
        h.length = 4;
        h.payload = payload_ref::create(4);
        std::memset(h.payload->data, 'p', 4);
        ctx(1).links->send(h);
      } else {
        frozen = {1};
      }
      tick(300, 100);  // 30 s
    }
    EXPECT_EQ(links_to(0, 1), 1);
    EXPECT_TRUE(lines(0, "Closing the link").empty());
    frozen.clear();
  }
}

// A peer back with the same key (node 2 here, holding node 1's key) while
// this node still holds its old, silent link: with replacestale and 45 s of
// silence the old link yields at once; otherwise the limiter refuses the
// newcomer, as it counts the old link.
TEST_F(PersistentLinks, AStaleLinkYieldsToItsPeerComingBack) {
  const struct {
    int replacestale;
    uint32_t silent_ms;
    bool replaced;
  } cases[] = {{1, 45000, true}, {1, 44000, false}, {0, 600000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "replacestale " << c.replacestale << ", silent " << c.silent_ms);
    make(3);
    ctx(2).own_private_key = ctx(1).own_private_key;
    std::memcpy(ctx(2).own_key_hash, ctx(1).own_key_hash, sizeof ctx(2).own_key_hash);
    ctx(0).prof.replacestale = c.replacestale;
    configure(1, addr(0));
    tick(50);
    connection* old = link_between(0, 1);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(old->remote_port, 0) << "node 1 dialled in";
    frozen = {1};
    m->clock.advance_ms(c.silent_ms - old->silent_ms());
    configure(2, addr(0));
    tick(50);  // half a second: one attempt
    const std::vector<std::string> replaced = lines(0, "Replacing the link to 127.0.0.1 as nodeB (");
    const std::vector<std::string> refused = lines(0, "Limiter: Host 127.0.0.1 as nodeB (");
    EXPECT_EQ(replaced.size(), c.replaced ? 1u : 0u);
    EXPECT_EQ(refused.size(), c.replaced ? 0u : 1u);
    if (c.replaced) {
      EXPECT_NE(replaced[0].find("), silent for 45 s, with its new link from 127.0.0.1"), std::string::npos)
          << replaced[0];
    }
    // Either way node 0 keeps one link to the key: the new one, or the old
    // one still silent.
    ASSERT_EQ(ctx(0).links->link_count(), 1);
    const uint32_t quiet = ctx(0).links->link(0)->conn()->silent_ms();
    EXPECT_TRUE(c.replaced ? quiet < 1000 : quiet >= c.silent_ms) << quiet;
    EXPECT_EQ(links_to(2, 0), c.replaced ? 1 : 0);
    frozen.clear();
  }
}

TEST_F(PersistentLinks, AnEntryLeadingToTheNodeItselfIsDroppedOnce) {
  make(1);
  trust(0, 0);  // so the handshake with itself completes
  configure(0, addr(0));
  tick(200, 100);
  EXPECT_EQ(ctx(0).links->link_count(), 0);
  EXPECT_EQ(lines(0, "connectto " + addr(0) + ": this is the node itself").size(), 1u);
  EXPECT_TRUE(delays(0).empty());
}

}  // namespace
