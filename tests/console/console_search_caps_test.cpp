// The console's searches as replies come in: what a search keeps of a
// flood of answering nodes, what taking a reply costs the link, and when
// the snapshot sees the results.
#include <gtest/gtest.h>

#include <cstring>

#include "console/client.h"
#include "core/node.h"
#include "msg/queue.h"
#include "net/connection.h"
#include "msg/queuelist.h"
#include "msg/search_reply.h"
#include "tests/core/core_test_util.h"

namespace {

class ConsoleSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.write_profile("");
    t_.n->rng.bytes_needed = 0;
    profile_load(*t_.n);
    t_.n->links = std::make_unique<queuelist>(*t_.n, nullptr, QUEUELIST_MAX_TTL);
    client_.attach(*t_.n);
    start_search();
  }
  void TearDown() override { client_.detach(*t_.n); }

  void start_search() {
    console_action a;
    a.kind = action_kind::search;
    a.text = "song";
    a.seconds = 30;
    a.id = actions_.next_id();
    ASSERT_TRUE(actions_.push(a));
    client_.tick(*t_.n);
    ASSERT_FALSE(client_.state().searches.empty());
    std::memcpy(guid_, client_.state().searches.back()->guid, 16);
  }

  // A reply to the search from node number who with items files.
  void reply(uint32_t who, int items) {
    searchreply r;
    r.speed = 100;
    std::memcpy(r.client_id, &who, sizeof who);
    for (int i = 0; i < items; i++) ASSERT_TRUE(r.add_item(uint32_t(i), "/nick/song.mp3", "", 1000, 0, 5));
    msg_header h;
    h.payload = r.make(t_.n->log);
    h.type = MSG_SEARCH_REPLY;
    h.length = uint16_t(h.payload->length);
    std::memcpy(h.guid, guid_, 16);
    t_.n->msg.observe(*t_.n, h, arriving_);
  }
  std::shared_ptr<const search_record> published() const { return client_.state().searches.at(0); }

  temp_node t_;
  action_queue actions_;
  console_client client_{actions_};
  queue arriving_{*t_.n, 8, nullptr, 16};
  uint8_t guid_[16] = {};
};

TEST_F(ConsoleSearch, ManyAnsweringNodesAreCapped) {
  struct Case {
    const char* what;
    uint32_t nodes;
    int items_each;
    size_t kept_nodes, kept_items;
    uint32_t dropped;
  } cases[] = {
      {"one-item replies from more nodes than kept", uint32_t(CONSOLE_RESULT_NODES_MAX) + 500, 1,
       CONSOLE_RESULT_NODES_MAX, CONSOLE_RESULT_NODES_MAX, 500},
      // 40 nodes of 200: the 25th fills the items, the rest add no node.
      {"full replies past the item cap", 40, 200, 25, CONSOLE_RESULTS_MAX, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_search();
    const uint32_t before = t_.n->work_units;
    for (uint32_t i = 0; i < c.nodes; i++) reply(i + 1, c.items_each);
    // Each reply is charged to the link that brought it, taken or not.
    EXPECT_GE(t_.n->work_units - before, c.nodes * CONSOLE_REPLY_WORK);
    t_.clock.advance_ms(CONSOLE_RESULTS_COPY_MS);
    client_.tick(*t_.n);
    const auto s = client_.state().searches.back();
    EXPECT_EQ(s->nodes.size(), c.kept_nodes);
    size_t items = 0;
    for (const result_node& r : s->nodes) items += r.items.size();
    EXPECT_EQ(items, c.kept_items);
    EXPECT_EQ(s->dropped, c.dropped);
  }
}

TEST_F(ConsoleSearch, ResultsReachTheSnapshotAtABoundedRate) {
  reply(1, 1);
  // The same tick and until the interval passed: the published copy stays.
  EXPECT_FALSE(client_.tick(*t_.n));
  t_.clock.advance_ms(CONSOLE_RESULTS_COPY_MS - 1);
  reply(2, 1);
  EXPECT_FALSE(client_.tick(*t_.n));
  EXPECT_TRUE(published()->nodes.empty());
  t_.clock.advance_ms(1);
  EXPECT_TRUE(client_.tick(*t_.n));
  EXPECT_EQ(published()->nodes.size(), 2u);
  EXPECT_TRUE(published()->open);
  // A reply from a node already listed adds to its table.
  reply(2, 3);
  t_.clock.advance_ms(CONSOLE_RESULTS_COPY_MS);
  client_.tick(*t_.n);
  ASSERT_EQ(published()->nodes.size(), 2u);
  EXPECT_EQ(published()->nodes[1].items.size(), 4u);
  // The end of the search shows at once, with no new result to carry it.
  t_.clock.advance_seconds(30);
  EXPECT_TRUE(client_.tick(*t_.n));
  EXPECT_FALSE(published()->open);
}

}  // namespace
