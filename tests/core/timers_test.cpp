// The main tick's periodic work: the ping and settings save every 30 s and
// the key broadcast every 600 s, only while links exist.
#include <gtest/gtest.h>

#include <filesystem>


#include "net/address_book.h"
#include "net/address_policy.h"
#include "platform/file.h"
#include "tests/core/node_pair.h"
#include "tests/platform/os_traits.h"
#include "tests/platform/temp_dir.h"

namespace {

struct linked_nodes : node_pair {
  linked_nodes() : node_pair("timers") {}
};

TEST(TimersTest, NothingPeriodicWithoutLinks) {
  linked_nodes t;
  t.n[0]->settings->set_string("nick", "alpha");
  for (int k = 0; k < 5; k++) {
    t.tick();
    t.clock.advance_seconds(700);
  }
  EXPECT_EQ(t.n[0]->next_ping_time, 0u);
  EXPECT_EQ(t.n[0]->next_key_broadcast_time, 0u);
  EXPECT_TRUE(t.n[0]->settings->dirty());
}

TEST(TimersTest, FirstLinkFiresBothThenEveryPeriod) {
  linked_nodes t;
  t.n[1]->settings->set_string("nick", "beta");  // dirty: saved with the first ping
  ASSERT_TRUE(t.link());
  uint32_t now = t.clock.now_seconds();
  node& b = *t.n[1];
  EXPECT_EQ(b.next_ping_time, now + 30);
  EXPECT_EQ(b.next_key_broadcast_time, now + 600);
  EXPECT_FALSE(b.settings->dirty());

  // Within the period nothing fires again; past it, only the ping does.
  t.clock.advance_seconds(30);
  t.tick();
  EXPECT_EQ(b.next_ping_time, now + 30);
  t.clock.advance_seconds(1);
  t.tick();
  EXPECT_EQ(b.next_ping_time, now + 61);
  EXPECT_EQ(b.next_key_broadcast_time, now + 600);
  t.clock.advance_seconds(570);
  t.tick();
  EXPECT_EQ(b.next_key_broadcast_time, now + 601 + 600);
}

TEST(TimersTest, TheAddressBookReachesItsFileWithThePingOnlyWithAutoconnect) {
  linked_nodes t;
  temp_dir dirs[2];
  // Entries marked as this node itself, so autoconnect dials none of them.
  for (int i = 0; i < 2; i++) {
    t.n[i]->program_dir = dirs[i].path() + "/";
    address_book_put(t.n[i]->book, parse_dotted_address("11.77.0.5"), 1337, t.clock.now_seconds()).result = BOOK_SELF;
  }
  t.n[0]->prof.autoconnect = 1;
  const std::string with = dirs[0].file(ADDRESS_BOOK_FILE), without = dirs[1].file(ADDRESS_BOOK_FILE);
  ASSERT_TRUE(t.link());
  EXPECT_TRUE(file_exists(with));
  EXPECT_FALSE(t.n[0]->book.dirty);
  if (HAS_PERMISSION_BITS) {
    EXPECT_EQ(std::filesystem::status(with).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  }
  // A node that does not autoconnect keeps its book in memory.
  EXPECT_FALSE(file_exists(without));
  EXPECT_TRUE(t.n[1]->book.dirty);

  // Changed again: written with the next ping, not before.
  address_book_put(t.n[0]->book, parse_dotted_address("11.77.0.6"), 1337, t.clock.now_seconds()).result = BOOK_SELF;
  t.tick();
  std::string text;
  ASSERT_EQ(read_whole_file(with, text), 0);
  EXPECT_EQ(text.find("11.77.0.6"), std::string::npos);
  t.clock.advance_seconds(31);
  t.tick();
  ASSERT_EQ(read_whole_file(with, text), 0);
  EXPECT_NE(text.find("11.77.0.6:1337"), std::string::npos);
  EXPECT_TRUE(t.n[0]->pending_links.empty());
}

}  // namespace
