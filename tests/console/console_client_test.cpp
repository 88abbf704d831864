// The console's client half on the main thread, with a manual clock: how a
// search lives and ends, and this server's own shares in its results.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "console/client.h"
#include "console/render.h"
#include "core/node.h"
#include "files/file_request.h"
#include "files/sharedb.h"
#include "msg/queuelist.h"
#include "msg/search_reply.h"
#include "tests/core/core_test_util.h"
#include "tests/files/sharedb_test_util.h"

namespace {

struct client_fixture {
  explicit client_fixture(bool with_links = true) : client(actions) {
    t.n->prof.nick = "alpha";
    for (int i = 0; i < 16; i++) t.n->prof.client_id[i] = uint8_t(0xA0 + i);
    // An empty link list: the search goes nowhere but stays open.
    if (with_links) t.n->links = std::make_unique<queuelist>(*t.n, nullptr, QUEUELIST_MAX_TTL);
    client.attach(*t.n);
  }
  ~client_fixture() { client.detach(*t.n); }

  uint32_t search(const std::string& terms, uint32_t seconds) {
    console_action a;
    a.kind = terms[0] == '/' ? action_kind::browse : action_kind::search;
    a.text = terms;
    a.seconds = seconds;
    a.id = actions.next_id();
    EXPECT_TRUE(actions.push(a));
    client.tick(*t.n);
    return a.id;
  }
  // The search as the HTTP side reads it: from the published state.
  nlohmann::json published(uint32_t id) const {
    for (const auto& s : client.state().searches)
      if (s->id == id) return nlohmann::json::parse(search_json(*s));
    return nullptr;
  }
  // A reply from another node, as the dispatch hands it over, and the tick
  // that publishes it (results are copied at most every
  // CONSOLE_RESULTS_COPY_MS, so that much time passes).
  void reply_from(uint32_t id, uint8_t who, const char* name) {
    const search_record* s = nullptr;
    for (const auto& p : client.state().searches)
      if (p->id == id) s = p.get();
    ASSERT_TRUE(s);
    auto r = std::make_unique<searchreply>();
    r->speed = 256;
    std::memset(r->client_id, who, 16);
    ASSERT_TRUE(r->add_item(7, name, "", 1000, 0, 1700000000));
    msg_header h;
    h.type = MSG_SEARCH_REPLY;
    std::memcpy(h.guid, s->guid, 16);
    h.payload = r->make(t.n->log);
    h.length = uint16_t(h.payload->length);
    client.observe(*t.n, h);
    t.clock.advance_ms(CONSOLE_RESULTS_COPY_MS);
    client.tick(*t.n);
  }

  temp_node t;
  action_queue actions;
  console_client client;
};

size_t result_count(const nlohmann::json& s) {
  size_t n = 0;
  for (const auto& node : s["nodes"]) n += node["results"].size();
  return n;
}

TEST(ConsoleClient, SearchesCloseAfterTheirSeconds) {
  struct Case {
    const char* what;
    int replies;
  } cases[] = {{"no hits", 0}, {"hits from two nodes", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_fixture f;
    const uint32_t id = f.search("holiday", 10);
    EXPECT_EQ(f.published(id)["open"], true);
    for (int i = 0; i < c.replies; i++) f.reply_from(id, uint8_t(1 + i), "/beta/holiday.jpg");
    f.t.clock.advance_ms(9999 - uint32_t(c.replies) * CONSOLE_RESULTS_COPY_MS);
    f.client.tick(*f.t.n);
    EXPECT_EQ(f.published(id)["open"], true);
    f.t.clock.advance_ms(1);
    f.client.tick(*f.t.n);
    const nlohmann::json s = f.published(id);
    EXPECT_EQ(s["open"], false) << s;
    EXPECT_EQ(s["nodes"].size(), size_t(c.replies));
    EXPECT_EQ(result_count(s), size_t(c.replies));
    // A reply after the end is not taken.
    f.reply_from(id, 9, "/late/holiday.jpg");
    EXPECT_EQ(result_count(f.published(id)), size_t(c.replies));
  }
}

TEST(ConsoleClient, ClosedSearchesAreKeptInABoundedList) {
  client_fixture f;
  const uint32_t first = f.search("one", 1);
  f.reply_from(first, 1, "/beta/one.bin");
  for (size_t i = 1; i < CONSOLE_SEARCHES_KEPT; i++) f.search("more", 1);
  EXPECT_FALSE(f.published(first).is_null());
  f.search("the one too many", 1);
  EXPECT_TRUE(f.published(first).is_null());
  EXPECT_EQ(f.client.state().searches.size(), CONSOLE_SEARCHES_KEPT);
  // The HTTP side can tell a dropped search from one not run yet.
  EXPECT_GE(f.client.state().last_taken_id, first);
}

TEST(ConsoleClient, OwnSharesAnswerLocally) {
  client_fixture f(false);  // no links at all: nothing could come from the mesh
  const std::string root = f.t.dir.path() + "/share";
  sharedb_test::make_file(root + "/holiday.jpg", 5000);
  sharedb_test::make_file(root + "/work/notes.txt", 10);
  f.t.n->live_db = std::make_unique<C_ShareDB>();
  sharedb_test::scan_tree(*f.t.n->live_db, root);

  const nlohmann::json s = f.published(f.search("holiday", 10));
  ASSERT_EQ(s["nodes"].size(), 1u) << s;
  EXPECT_EQ(s["nodes"][0]["own"], true);
  EXPECT_EQ(s["nodes"][0]["nick"], "alpha");
  ASSERT_EQ(s["nodes"][0]["results"].size(), 1u);
  EXPECT_EQ(s["nodes"][0]["results"][0]["size"], 5000);
  EXPECT_EQ(s["open"], false);  // with no links there is nobody else to wait for

  const nlohmann::json b = f.published(f.search("/alpha/", 10));
  ASSERT_EQ(b["nodes"].size(), 1u) << b;
  std::vector<std::string> names;
  for (const auto& r : b["nodes"][0]["results"]) names.push_back(r["name"]);
  // The top level of a browse is the share's root folder.
  EXPECT_NE(std::find(names.begin(), names.end(), "share"), names.end()) << b;

  // The node's own reply coming back over a loop is not listed twice.
  client_fixture g;
  g.t.n->prof.nick = "alpha";
  const uint32_t id = g.search("holiday", 10);
  g.reply_from(id, 0, "/alpha/holiday.jpg");
  EXPECT_EQ(g.published(id)["nodes"].size(), 1u);
  std::memset(g.t.n->prof.client_id, 0, 16);
  g.reply_from(id, 0, "/alpha/holiday.jpg");
  EXPECT_EQ(g.published(id)["nodes"].size(), 1u);
}

TEST(ConsoleClient, SharedFileLookups) {
  client_fixture f(false);
  const std::string root = f.t.dir.path() + "/share";
  sharedb_test::make_file(root + "/song.mp3", 300);
  f.t.n->live_db = std::make_unique<C_ShareDB>();
  sharedb_test::scan_tree(*f.t.n->live_db, root);
  const int32_t id = sharedb_test::id_of(*f.t.n->live_db, "song.mp3");
  ASSERT_GE(id, 0);
  struct Case {
    int32_t file_id;
    bool found;
  } cases[] = {{id, true}, {id + 1, false}, {-1, false}};
  for (const Case& c : cases) {
    console_action a;
    a.kind = action_kind::find_shared_file;
    a.file_id = c.file_id;
    a.lookup = std::make_shared<shared_file_lookup>();
    ASSERT_TRUE(f.actions.push(a));
    f.client.tick(*f.t.n);
    const shared_file_lookup::answer ans = a.lookup->wait(0);
    EXPECT_EQ(ans.found, c.found) << c.file_id;
    if (c.found) {
      EXPECT_EQ(ans.path, root + "/song.mp3");
      EXPECT_NE(ans.file_key, 0u);
    }
  }
}

}  // namespace

namespace {

// A file request from the node an offer went to, as the dispatch hands it over.
msg_header file_request(const uint8_t dest[16], int mode, int32_t file_id, uint8_t guid, const uint8_t* xfer,
                        uint32_t chunk = 0, const char* nick = "beta") {
  filerequest r;
  r.mode = mode;
  std::memcpy(r.dest_id, dest, 16);
  if (xfer) std::memcpy(r.xfer_id, xfer, 16);
  r.file_id = file_id;
  r.set_nick(nick);
  if (mode == FILEREQ_MODE_DATA) {
    EXPECT_TRUE(r.add_chunk(chunk));
  }
  msg_header h;
  h.type = MSG_FILE_REQUEST;
  std::memset(h.guid, guid, 16);
  h.payload = r.make();
  h.length = uint16_t(h.payload->length);
  return h;
}

TEST(ConsoleClient, OffersFollowWhatTheReceiverDoes) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint32_t>> requests;  // mode, chunk
    const char* nick;
    const char* state;
    uint64_t done;
  } cases[] = {
      {"nothing yet", {}, "beta", "offered", 0},
      {"first request", {{FILEREQ_MODE_DATA, 0}}, "beta", "requested", 4096},
      {"sending", {{FILEREQ_MODE_DATA, 0}, {FILEREQ_MODE_DATA, 2}}, "beta", "sending", 12288},
      {"done", {{FILEREQ_MODE_DATA, 0}, {FILEREQ_MODE_COMPLETED, 0}}, "beta", "done", 20000},
      {"refused", {{3, 0}}, "beta", "refused by the receiving node", 0},
      {"aborted", {{FILEREQ_MODE_DATA, 0}, {FILEREQ_MODE_ABORT, 0}}, "beta", "aborted by the receiving node", 4096},
      {"another node fetching it", {{FILEREQ_MODE_DATA, 0}}, "gamma", "offered", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_fixture f;
    const std::string root = f.t.dir.path() + "/share";
    sharedb_test::make_file(root + "/gift.bin", 20000);
    f.t.n->live_db = std::make_unique<C_ShareDB>();
    sharedb_test::scan_tree(*f.t.n->live_db, root);
    const int32_t id = sharedb_test::id_of(*f.t.n->live_db, "gift.bin");
    console_action a;
    a.kind = action_kind::push;
    a.text = root + "/gift.bin";
    a.target = "beta";
    ASSERT_TRUE(f.actions.push(a));
    f.client.tick(*f.t.n);
    uint8_t guid = 1;
    for (const auto& [mode, chunk] : c.requests) {
      uint8_t prev[16];
      std::memset(prev, guid - 1, 16);
      f.client.observe(*f.t.n, file_request(f.t.n->prof.client_id, mode, id, guid, guid > 1 ? prev : nullptr, chunk,
                                            c.nick));
      guid++;
    }
    // A request for another node is none of this offer's business.
    uint8_t other[16] = {1};
    f.client.observe(*f.t.n, file_request(other, 3, id, 99, nullptr));
    f.client.tick(*f.t.n);
    ASSERT_EQ(f.client.state().pushes.size(), 1u);
    EXPECT_EQ(f.client.state().pushes[0].state, c.state);
    EXPECT_EQ(f.client.state().pushes[0].done, c.done);
    f.t.clock.advance_ms(CONSOLE_OFFER_ANSWER_MS);
    f.client.tick(*f.t.n);
    EXPECT_EQ(f.client.state().pushes[0].state,
              std::string(c.state) == "offered" ? "no answer within a minute" : c.state);
  }
}

}  // namespace
