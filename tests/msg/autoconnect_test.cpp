// Autoconnect between in-process nodes over loopback TCP: reaching k links
// from the address book and stopping there, the order of the entries, backoff
// from refusing and dead entries, one dial per host, and the pair rule.
#include "net/autoconnect.h"

#include <gtest/gtest.h>

#include "net/address_book.h"
#include "net/address_policy.h"
#include "platform/socket.h"
#include "tests/msg/persistent_links_fixture.h"

namespace {

class Autoconnect : public PersistentLinks {
 protected:
  uint16_t port(int j) { return ctx(j).listener->bound_port(); }
  // Puts node j into node i's book as host (a loopback address: the whole
  // of 127/8 reaches the listeners, so each can stand for another host).
  book_entry& know(int i, int j, const char* host, uint32_t heard_ago = 0) {
    return address_book_put(ctx(i).book, parse_dotted_address(host), port(j), m->clock.now_seconds() - heard_ago);
  }
  // Links node i dialled for learned entries still waiting for admission,
  // to host (or any).
  int dials(int i, uint32_t host = 0) {
    int n = 0;
    for (const auto& c : ctx(i).pending_links)
      for (const auto& e : pl[size_t(i)].entries)
        if (e.learned && c->dial_tag == e.tag && (host == 0 || c->remote_addr.address == host)) n++;
    return n;
  }
  int link_count(int i) { return ctx(i).links->link_count(); }
  // Ticks while checking the dial limits on node i at every step.
  void tick_checked(int i, int passes, uint32_t ms = 10) {
    for (int p = 0; p < passes; p++) {
      tick(1, ms);
      int learned_dials = 0;
      for (const auto& e : pl[size_t(i)].entries) learned_dials += e.learned && !e.linked;
      ASSERT_LE(learned_dials, AUTOCONNECT_MAX_DIALS);
      ASSERT_LE(dials(i), AUTOCONNECT_MAX_DIALS);
      for (const auto& c : ctx(i).pending_links) {
        ASSERT_LE(dials(i, c->remote_addr.address), 1);
      }
    }
  }
};

TEST_F(Autoconnect, ReachesKCountingConnecttoAndStopsThere) {
  make(6);
  ctx(0).prof.autoconnect = 3;
  configure(0, addr(1));
  know(0, 1, "127.0.0.1");  // the connectto entry itself: not dialled twice
  know(0, 2, "127.0.0.2");
  know(0, 3, "127.0.0.3");
  know(0, 4, "127.0.0.4");
  know(0, 5, "127.0.0.5");
  tick_checked(0, 300);
  EXPECT_EQ(link_count(0), 3);
  EXPECT_EQ(links_to(0, 1), 1);
  EXPECT_EQ(lines(0, "autoconnect ").size(), 4u);  // two dials, two links up
  EXPECT_EQ(lines(0, "autoconnect 127.0.0.1:").size(), 0u);

  // Held at k: no more dials, also after a reload of the connectto list.
  configure(0, addr(1));
  tick_checked(0, 300, 100);
  EXPECT_EQ(link_count(0), 3);
  EXPECT_EQ(lines(0, "autoconnect ").size(), 4u);
  int linked = 0;
  for (const auto& b : ctx(0).book.entries) linked += b.result == BOOK_LINKED && b.linked != 0 && b.has_key;
  EXPECT_EQ(linked, 2);

  // One learned link lost: the next entry is dialled to make k again.
  for (int j = 2; j <= 5; j++)
    if (links_to(0, j)) {
      close_links(j);
      break;
    }
  tick_checked(0, 300);
  EXPECT_EQ(link_count(0), 3);
}

TEST_F(Autoconnect, PrefersEntriesThatLinkedBeforeThenTheRecentlyHeard) {
  make(4);
  ctx(0).prof.autoconnect = 2;
  know(0, 1, "127.0.0.2", 10);
  know(0, 2, "127.0.0.3", 5000).linked = m->clock.now_seconds() - 6000;
  know(0, 3, "127.0.0.4", 100);
  tick_checked(0, 300);
  EXPECT_EQ(links_to(0, 2), 1);
  EXPECT_EQ(links_to(0, 1), 1);
  EXPECT_EQ(links_to(0, 3), 0);
  const auto dialled = lines(0, "autoconnect ");
  ASSERT_GE(dialled.size(), 2u);
  EXPECT_EQ(dialled[0], "autoconnect 127.0.0.3:" + std::to_string(port(2)) + ": dialling");
  EXPECT_EQ(dialled[1], "autoconnect 127.0.0.2:" + std::to_string(port(1)) + ": dialling");
}

TEST_F(Autoconnect, BacksOffFromRefusingAndDeadEntries) {
  make(3);
  uint16_t closed_port;
  {
    C_Listen gone(ctx(0), 0);
    closed_port = gone.bound_port();
  }
  untrust(2, 0);  // node 2 refuses node 0's key
  ctx(0).prof.autoconnect = 3;
  know(0, 1, "127.0.0.2");
  know(0, 2, "127.0.0.3");
  (void)address_book_put(ctx(0).book, parse_dotted_address("127.0.0.4"), closed_port, m->clock.now_seconds());
  tick_checked(0, 1200, 50);  // one minute
  EXPECT_EQ(link_count(0), 1);
  EXPECT_EQ(links_to(0, 1), 1);

  const struct {
    const char* host;
    uint16_t port;
    uint8_t result;
  } rows[] = {{"127.0.0.3", port(2), BOOK_REFUSED}, {"127.0.0.4", closed_port, BOOK_UNREACHABLE}};
  for (const auto& r : rows) {
    const std::string name = std::string(r.host) + ":" + std::to_string(r.port);
    const book_entry* b = address_book_find(ctx(0).book, parse_dotted_address(r.host), r.port);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->result, r.result) << name;
    // 1 + 2 + 4 + 8 + 16 s of backoff (within the jitter) fit a minute: 5 or 6 dials, not one a tick.
    const size_t tries = lines(0, "autoconnect " + name + ": dialling").size();
    EXPECT_GE(tries, 4u) << name;
    EXPECT_LE(tries, 7u) << name;
    EXPECT_EQ(b->failures, tries) << name;
    std::vector<double> waits;
    for (const auto& l : lines(0, "autoconnect " + name + ": attempt failed")) {
      double s = 0;
      ASSERT_EQ(std::sscanf(l.substr(l.find("next attempt in ")).c_str(), "next attempt in %lf s", &s), 1) << l;
      waits.push_back(s);
    }
    ASSERT_EQ(waits.size(), tries) << name;
    for (size_t k = 1; k < waits.size(); k++) EXPECT_GT(waits[k], waits[k - 1] * 1.3) << name;
  }
  // The refused entry says where it failed.
  EXPECT_FALSE(
      lines(0, "autoconnect 127.0.0.3:" + std::to_string(port(2)) + ": attempt failed (refused or failed during the handshake)")
          .empty());

  // Once node 2 trusts node 0 again, the entry links on its next attempt.
  trust(2, 0);
  tick_checked(0, 1400, 50);
  EXPECT_EQ(links_to(0, 2), 1);
  EXPECT_EQ(address_book_find(ctx(0).book, parse_dotted_address("127.0.0.3"), port(2))->failures, 0);
}

TEST_F(Autoconnect, DialsOneHostOnceAtATime) {
  make(4);
  ctx(0).prof.autoconnect = 3;
  // Three servers behind one address (their own ports, as after port mapping).
  know(0, 1, "127.0.0.2");
  know(0, 2, "127.0.0.2");
  know(0, 3, "127.0.0.2");
  tick_checked(0, 400);
  EXPECT_EQ(link_count(0), 3);
}

TEST_F(Autoconnect, TwoNodesThatFindEachOtherEndWithOneLink) {
  make(2);
  for (int i = 0; i < 2; i++) ctx(i).prof.autoconnect = 1;
  know(0, 1, "127.0.0.2");
  know(1, 0, "127.0.0.3");
  tick(400);
  EXPECT_EQ(links_to(0, 1), 1);
  EXPECT_EQ(links_to(1, 0), 1);
  tick(300, 100);
  EXPECT_EQ(links_to(0, 1), 1);
  EXPECT_EQ(links_to(1, 0), 1);
}

TEST_F(Autoconnect, OffDialsNothing) {
  make(2);
  know(0, 1, "127.0.0.2");
  tick(200);
  EXPECT_EQ(link_count(0), 0);
  EXPECT_TRUE(lines(0, "autoconnect ").empty());
}

}  // namespace
