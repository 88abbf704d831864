/*
 * Delivers fabricated messages to a node and checks which of them get through to a handler, judged
 * by the hooks called, the messages sent and the lines logged. The gate tests vary one setting at
 * a time, such as a flag bit, the nick or a missing hook. The malformed cases run against a bare
 * node with no nick and no key, so whatever it sends or logs comes from the payload alone. The
 * last tests install the real handlers and check the link list and the messages queued for a newly
 * admitted link.
 */
#include "msg/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/keydist.h"
#include "msg/link_caps.h"
#include "tests/msg/node_fixture.h"

namespace {

using msgtest::fabricate;
using msgtest::lone_node;

// A node whose files-layer hooks only count their calls.
struct hooked_node : lone_node {
  hooked_node() {
    msg_hooks& h = ctx().msg;
    // Makes a hook that records its name, so the tests can check the order of calls as well as
    // their number. The hooks keep a pointer to this object, which therefore must stay where it
    // was built.
    auto count = [this](const char* name) {
      return [this, name](msg_context&, const msg_header&, queue&) { calls.push_back(name); };
    };
    h.upload_request = count("upload");
    h.search = count("search");
    h.file_request = count("file request");
    h.file_reply = count("file reply");
    h.parse_search_reply = count("search reply");
    // Reads the member when it is called, so a test can still change the answer after the node has
    // been built.
    h.share_ready = [this](msg_context&) { return share_ready; };
    add_link();
  }
  std::vector<std::string> calls;
  bool share_ready = true;
};

// Only bit 0 of the setting counts: 5 is binary 101 and lets the request through, 6 is 110 and
// blocks it, although it is the larger number. An unset value behaves like 1.
TEST(DispatchGates, UploadRequestsNeedAcceptUploadsBitOne) {
  const struct {
    const char* accept_uploads;  // nullptr: unset, default 1
    bool handed;
  } cases[] = {{nullptr, true}, {"0", false}, {"1", true}, {"2", false}, {"3", true}, {"5", true}, {"6", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept_uploads ? c.accept_uploads : "default");
    hooked_node n;
    if (c.accept_uploads) n.ctx().settings->set_string("accept_uploads", c.accept_uploads);
    n.deliver(fabricate(MSG_UPLOAD_REQUEST, "anything"));
    EXPECT_EQ(n.calls.size(), c.handed ? 1u : 0u);
  }
}

// A search is handed on when bit 0 of downloadflags is set and the share hook exists and reports
// ready. With 6 the bit is missing, so a ready share does not help; with 7 a share that is not
// ready still blocks.
TEST(DispatchGates, SearchesNeedSharingAndALiveDatabase) {
  const struct {
    int downloadflags;
    int share;  // 1 ready, 0 not ready, -1 no hook
    bool handed;
  } cases[] = {{7, 1, true},  {1, 1, true},   {6, 1, false}, {0, 1, false},
               {7, 0, false}, {7, -1, false}, {3, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "downloadflags " << c.downloadflags << " share " << c.share);
    hooked_node n;
    n.ctx().prof.downloadflags = c.downloadflags;
    n.share_ready = c.share == 1;
    // A missing hook is a case of its own: it has to count as not ready and must not be called.
    if (c.share < 0) n.ctx().msg.share_ready = nullptr;
    n.deliver(fabricate(MSG_SEARCH, std::string("\0\0mp3\0", 6)));
    EXPECT_EQ(n.calls, c.handed ? std::vector<std::string>{"search"} : std::vector<std::string>{});
  }
}

// With a public nick the node answers by itself and the search hook stays untouched. An empty nick
// or one with a leading dot turns the message into an ordinary search, which then has to pass the
// search gate too; that is why the empty nick with downloadflags 6 leads to neither.
TEST(DispatchGates, UserSearchFallsBackToSearchWithoutPublicNick) {
  const struct {
    const char* nick;
    int downloadflags;
    bool searched;
    bool replied;
  } cases[] = {{"Bob", 7, false, true}, {"", 7, true, false}, {".hid", 7, true, false}, {"", 6, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick);
    hooked_node n;
    n.ctx().prof.nick = c.nick;
    n.ctx().prof.downloadflags = c.downloadflags;
    n.deliver(fabricate(MSG_USER_SEARCH, ""));
    EXPECT_EQ(n.calls, c.searched ? std::vector<std::string>{"search"} : std::vector<std::string>{});
    EXPECT_EQ(n.sent().size(), c.replied ? 1u : 0u);
  }
}

TEST(DispatchGates, FileMessagesAreHandedWhole) {
  hooked_node n;
  n.ctx().prof.downloadflags = 0;  // the file request handler checks this itself
  n.deliver(fabricate(MSG_FILE_REQUEST, "req"));
  n.deliver(fabricate(MSG_FILE_REPLY, "rep", 2));
  EXPECT_EQ(n.calls, (std::vector<std::string>{"file request", "file reply"}));
}

// A type can be known and still have no handler: the chat reply and the filler are dropped just
// like the unassigned numbers, and none of them has a name to report.
TEST(DispatchGates, UnhandledTypesAreDroppedSilently) {
  const uint32_t types[] = {MSG_CHAT_REPLY, MSG_FILLER, 0x0B, 0x2C, 0x30, 0x45, 0x100, 0xFFFFFFFFu};
  for (uint32_t t : types) {
    SCOPED_TRACE(t);
    hooked_node n;
    n.ctx().prof.nick = "Bob";
    n.deliver(fabricate(t, "Bob\0Bob\0hi\0"));
    EXPECT_TRUE(n.calls.empty());
    EXPECT_TRUE(n.sent().empty());
    EXPECT_TRUE(n.node.lines.empty());
    EXPECT_EQ(dispatch_type_name(t), nullptr);
  }
  EXPECT_STREQ(dispatch_type_name(MSG_LINK_CAPS), "link settings");
}

// Nothing is assigned to the hooks here, so the dispatcher has to test each one before the call.
TEST(DispatchGates, MissingHooksAreSkipped) {
  lone_node n;
  n.add_link();
  const uint32_t types[] = {MSG_UPLOAD_REQUEST, MSG_SEARCH, MSG_FILE_REQUEST, MSG_FILE_REPLY, MSG_SEARCH_REPLY};
  uint8_t seed = 1;
  for (uint32_t t : types) n.deliver(fabricate(t, "x", seed++));
  EXPECT_TRUE(n.sent().empty());
}

// Malformed payloads of every type this layer decodes: nothing is read out
// of bounds (run under the sanitizers), nothing is answered that should
// not be, and only the lines the handlers name are logged.
struct malformed_case {
  const char* name;
  uint32_t type;
  std::string payload;
  int header_length;  // -1: the payload's length; else a header claiming more than the buffer
  size_t sent;
  // The expected log lines, in order and complete, so an extra line fails the case as well.
  std::vector<std::string> lines;
};

// Two cases need a closer look. Eleven bytes of link settings hold one item of 8 bytes and 3 bytes
// over; the item is applied and the rest ignored. The key announcement claims 512 + 512 key bytes
// in a payload of 38, so its key is refused, but its flag byte says that the sender listens. It is
// therefore answered, and as this node has no key, the answer is built with the bits=0 warning.
TEST(DispatchMalformed, DroppedWithTheirLinesOnly) {
  const malformed_case cases[] = {
      {"caps: empty", MSG_LINK_CAPS, "", -1, 0, {}},
      {"caps: partial item", MSG_LINK_CAPS, std::string("\x00\x01\x00\x00\x01", 5), -1, 0, {}},
      {"caps: item and a half",
       MSG_LINK_CAPS,
       std::string("\x00\x01\x00\x00\x01\x00\x00\x00\x00\x02\x00", 11),
       -1,
       0,
       {"got request that saturation be 1 on this link"}},
      {"caps: header longer than buffer", MSG_LINK_CAPS, std::string("\x00\x01\x00\x00\x01\x00\x00\x00", 8), 4000, 0,
       {"got request that saturation be 1 on this link"}},
      {"chat: empty", MSG_CHAT, "", -1, 0, {}},
      {"chat: no terminators", MSG_CHAT, std::string(300, 'A'), -1, 0, {}},
      {"chat: header longer than buffer", MSG_CHAT, "Bob", 2000, 0, {}},
      {"keydist: empty", MSG_KEYDIST, "", -1, 0, {}},
      {"keydist: 37 bytes", MSG_KEYDIST, std::string(37, '\x01'), -1, 0, {}},
      {"keydist: lengths beyond payload", MSG_KEYDIST,
       std::string(31, 'n') + std::string("\x01\x00\x08\x00\x02\x00\x02", 7), -1, 1,
       {"keydistrequest::make(): bits=0"}},
      {"keydist reply: header longer than buffer", MSG_KEYDIST_REPLY, std::string(38, '\x01'), 1062, 0, {}},
      {"ping: empty", MSG_PING, "", -1, 0, {}},
      {"ping: short", MSG_PING, "\x01", -1, 0, {}},
      {"user search: junk payload", MSG_USER_SEARCH, std::string(100, '\xff'), -1, 0, {}},
      {"search reply: unrelated", MSG_SEARCH_REPLY, std::string(3, '\0'), -1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lone_node n;  // no nick, no key, not listening
    n.add_link();
    msg_header m = fabricate(c.type, c.payload);
    // Changes the header alone and leaves the buffer at its real size, so a handler that trusted
    // the header would read past the end.
    if (c.header_length >= 0) m.length = uint16_t(c.header_length);
    n.deliver(m);
    EXPECT_EQ(n.sent().size(), c.sent);
    std::vector<std::string> got;
    for (const auto& l : n.node.lines) got.push_back(l.text);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(InstallMessageHandlers, BuildsTheLinkListAndTheLinkHooks) {
  manual_clock clock;
  auto ctx = msgtest::make_context(clock, 3);
  install_message_handlers(*ctx);
  ASSERT_TRUE(ctx->links);
  EXPECT_EQ(ctx->links->max_ttl(), QUEUELIST_MAX_TTL);
  EXPECT_TRUE(ctx->msg.link_opening);
  EXPECT_TRUE(ctx->msg.link_added);
  // The address is kept to prove that a second call does not replace the list, which would lose
  // the links in it.
  queuelist* before = ctx->links.get();
  install_message_handlers(*ctx);
  EXPECT_EQ(ctx->links.get(), before);  // an existing list stays
}

// Admission's hooks in order: the link settings are queued before the
// link joins the list, the announcement right after.
TEST(InstallMessageHandlers, AdmittedLinkGetsSettingsThenAnnouncement) {
  manual_clock clock;
  auto ctx = msgtest::make_context(clock, 3);
  ctx->prof.nick = "Bob";
  install_message_handlers(*ctx);
  auto c = std::make_unique<connection>(*ctx);
  const uint8_t key[16] = {1};
  msgtest::make_established(*c, key);
  // Ownership of the connection passes to the list, so from here on the link is reached through
  // the context and no longer through c.
  admit_to_link_list(*ctx, std::move(c));
  ASSERT_EQ(ctx->links->link_count(), 1);
  const queue& q = *ctx->links->link(0);
  std::vector<uint32_t> types;
  for (int i = 0; i < q.count(); i++) types.push_back(q.entry(i).type);
  // Compares the queued types as a sequence, which catches a missing or additional message as well
  // as a changed order.
  EXPECT_EQ(types, (std::vector<uint32_t>{MSG_LINK_CAPS, MSG_PING, MSG_USER_SEARCH}));
}

}  // namespace
