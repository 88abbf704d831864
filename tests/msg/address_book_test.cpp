// The address book: what pings and node entries teach it, what it refuses,
// its file (damaged lines, bound, owner-only atomic save).
#include "net/address_book.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "msg/msg_context.h"
#include "msg/ping.h"
#include "msg/queue.h"
#include "msg/search_reply.h"
#include "net/address_policy.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "tests/msg/msg_test_util.h"
#include "tests/platform/failing_fs.h"
#include "tests/platform/os_traits.h"
#include "tests/platform/temp_dir.h"

namespace {

uint32_t ip(const char* text) { return parse_dotted_address(text); }

// Fixture around one test node on a hand-driven clock. Pings are encoded and given straight to
// on_ping, so a test sees what the handler does to ctx().book without opening a link.
class AddressBook : public ::testing::Test {
 protected:
  AddressBook() : node(clock, 7) {
    ctx().listen_port = 1337;
    // The lambda reads the interfaces member when it is called, so an interface a test pushes
    // after construction is still reported to the node.
    ctx().seams.list_interfaces = [this](std::vector<net_interface>& out) {
      out = interfaces;
      return 0;
    };
  }
  msg_context& ctx() { return *node.ctx; }
  void ping(const char* address, uint16_t port, const std::string& nick = "peer") {
    ping_info p;
    p.ip = ip(address);
    p.port = port;
    p.nick = nick;
    payload_ref payload = ping_encode(p);
    msg_header h;
    h.type = MSG_PING;
    h.payload = payload;
    h.length = uint16_t(payload->length);
    on_ping(ctx(), h);
  }
  // Counts over every line still held in node.lines. A test that needs the errors of one step must
  // clear the lines first or compare with an earlier count.
  int errors() const {
    int n = 0;
    for (const auto& l : node.lines) n += l.level == LOG_ERROR;
    return n;
  }

  // Must stay declared before node: members are initialised in declaration order, and node's
  // constructor takes this clock.
  manual_clock clock;
  msgtest::test_node node;
  std::vector<net_interface> interfaces;
};

TEST_F(AddressBook, LearnsFromPingsOnlyWhatMayBeDialled) {
  ctx().external_address = ip("11.77.0.9");
  net_interface lan;
  lan.up = true;
  lan.address = ip("11.77.1.4");
  interfaces.push_back(lan);
  const struct {
    const char* address;
    uint16_t port;
    bool allow_private;
    bool learned;
  } rows[] = {
      {"11.77.0.5", 1337, false, true},
      {"11.77.0.5", 4000, false, true},  // another port is another server
      {"0.0.0.0", 1337, false, false},
      {"0.1.2.3", 1337, false, false},
      {"127.0.0.1", 1337, true, false},
      {"127.9.9.9", 1337, true, false},
      {"10.1.2.3", 1337, false, false},
      {"172.16.0.1", 1337, false, false},
      {"192.168.1.1", 1337, false, false},
      {"169.254.3.3", 1337, false, false},
      {"10.1.2.3", 1337, true, true},
      {"192.168.1.1", 1337, true, true},
      {"224.0.0.1", 1337, true, false},
      {"255.255.255.255", 1337, true, false},
      {"11.77.0.6", 0, false, false},
      {"11.77.0.9", 1337, false, false},   // this node's external address and port
      {"11.77.0.9", 1338, false, true},    // a neighbour behind the same router
      {"11.77.1.4", 1337, false, false},   // this node's interface
  };
  for (const auto& r : rows) {
    ctx().book.entries.clear();
    ctx().prof.autoconnectprivate = r.allow_private;
    ping(r.address, r.port);
    EXPECT_EQ(ctx().book.entries.size(), r.learned ? 1u : 0u) << r.address << ":" << r.port;
  }
}

TEST_F(AddressBook, APingRefreshesItsEntryAndNodeEntriesGiveTheClientId) {
  ping("11.77.0.5", 1337, "alpha");
  clock.advance_seconds(100);
  ping("11.77.0.5", 1337, "alpha2");
  ping("11.77.0.6", 1337, "beta");
  ASSERT_EQ(ctx().book.entries.size(), 2u);
  const book_entry& a = ctx().book.entries[0];
  EXPECT_EQ(a.heard, clock.now_seconds());
  EXPECT_STREQ(a.nick, "alpha2");

  // A node entry answering this node's user search names beta's client id.
  auto reply = std::make_unique<searchreply>();
  // The id bytes run from 0xA0 to 0xAF, so the check of byte 15 further down also shows that the
  // whole id was copied.
  for (int i = 0; i < 16; i++) reply->client_id[i] = uint8_t(0xA0 + i);
  ASSERT_TRUE(reply->add_item(SEARCHREPLY_ENTRY_ID, "beta", SEARCHREPLY_META_NODE, 3, 1, 0));
  msg_header h;
  h.type = MSG_SEARCH_REPLY;
  h.payload = reply->make(ctx().log);
  h.length = uint16_t(h.payload->length);
  std::memset(h.guid, 0x5A, 16);
  queue q(ctx(), 1, nullptr, QUEUE_ROUTETABLE_SIZE);

  on_search_reply(ctx(), h, q);  // not an answer to a search of ours
  EXPECT_FALSE(ctx().book.entries[1].has_client_id);

  // The same header is delivered a second time with just the node's search state changed, so the
  // GUID of its last user search is what makes the answer acceptable. The reply names no address,
  // so the id goes to the entry with the nick beta, not to alpha2.
  ctx().node_state.user_search_sent = true;
  std::memcpy(ctx().node_state.last_user_search_guid, h.guid, 16);
  on_search_reply(ctx(), h, q);
  EXPECT_TRUE(ctx().book.entries[1].has_client_id);
  EXPECT_EQ(ctx().book.entries[1].client_id[15], 0xAF);
  EXPECT_FALSE(ctx().book.entries[0].has_client_id);

  // A file answer is not a node entry.
  auto files = std::make_unique<searchreply>();
  ASSERT_TRUE(files->add_item(12, "beta", "", 3, 0, 0));
  payload_ref fp = files->make(ctx().log);
  std::string nick;
  uint8_t id[16];
  EXPECT_FALSE(decode_node_entry(fp->data, size_t(fp->length), nick, id));
}

TEST_F(AddressBook, StaysBoundedDroppingTheOldestHeard) {
  address_book& b = ctx().book;
  for (uint32_t i = 0; i < ADDRESS_BOOK_MAX; i++) {
    (void)address_book_put(b, ipv4_to_net(0x0B4D0000u + i), 1337, clock.now_seconds());
    clock.advance_seconds(1);
  }
  // The first one is heard again, so the second is now the oldest.
  (void)address_book_put(b, ipv4_to_net(0x0B4D0000u), 1337, clock.now_seconds());
  (void)address_book_put(b, ip("11.78.0.1"), 1337, clock.now_seconds());
  EXPECT_EQ(b.entries.size(), ADDRESS_BOOK_MAX);
  EXPECT_NE(address_book_find(b, ipv4_to_net(0x0B4D0000u), 1337), nullptr);
  EXPECT_EQ(address_book_find(b, ipv4_to_net(0x0B4D0001u), 1337), nullptr);
  EXPECT_NE(address_book_find(b, ip("11.78.0.1"), 1337), nullptr);

  // A file holding more than the bound keeps the first ADDRESS_BOOK_MAX lines.
  std::string text = address_book_encode(b);
  // The extra line is well formed and its address is not in the book, so the bound alone is the
  // reason to drop it. That costs one logged error, not a failed load.
  text += "11.79.0.1:1337 5 0 0 new - - x\n";
  address_book copy;
  address_book_decode(text, copy, ctx().log, "book");
  EXPECT_EQ(copy.entries.size(), ADDRESS_BOOK_MAX);
  EXPECT_EQ(errors(), 1);
}

TEST_F(AddressBook, EveryFieldSurvivesTheFile) {
  book_entry& e = address_book_put(ctx().book, ip("11.77.0.5"), 4000, 1234567);
  e.linked = 1200000;
  e.failures = 3;
  e.result = BOOK_REFUSED;
  e.has_client_id = true;
  // Multiples of 17 give 0x00, 0x11 and so on up to 0xFF, so each hex digit passes through the
  // encoder and the decoder.
  for (int i = 0; i < 16; i++) e.client_id[i] = uint8_t(i * 17);
  e.has_key = true;
  for (int i = 0; i < 20; i++) e.key[i] = uint8_t(255 - i);
  // A space would split the field, a percent sign is the escape character itself, and the control
  // byte and the two UTF-8 bytes lie outside printable ASCII. All must come back unchanged.
  std::strcpy(e.nick, "a b%\x01\xc3\xa9");
  const book_entry first = e;  // the puts below may move the entries
  (void)address_book_put(ctx().book, ip("11.77.0.6"), 1337, 5);  // empty nick, nothing known
  book_entry& dash = address_book_put(ctx().book, ip("11.77.0.7"), 1337, 5);
  // A lone dash marks an absent client id or key in the file, so a nick that really is a dash must
  // stay distinct from the empty nick of the entry before it.
  std::strcpy(dash.nick, "-");

  address_book back;
  address_book_decode(address_book_encode(ctx().book), back, ctx().log, "book");
  ASSERT_EQ(back.entries.size(), 3u);
  const book_entry& r = back.entries[0];
  EXPECT_EQ(r.ip, first.ip);
  EXPECT_EQ(r.port, 4000);
  EXPECT_EQ(r.heard, 1234567u);
  EXPECT_EQ(r.linked, 1200000u);
  EXPECT_EQ(r.failures, 3);
  EXPECT_EQ(r.result, BOOK_REFUSED);
  EXPECT_TRUE(r.has_client_id && r.has_key);
  EXPECT_EQ(0, std::memcmp(r.client_id, first.client_id, 16));
  EXPECT_EQ(0, std::memcmp(r.key, first.key, 20));
  EXPECT_STREQ(r.nick, first.nick);
  EXPECT_FALSE(back.entries[1].has_client_id || back.entries[1].has_key);
  EXPECT_STREQ(back.entries[1].nick, "");
  EXPECT_STREQ(back.entries[2].nick, "-");
  EXPECT_EQ(errors(), 0);
}

TEST_F(AddressBook, ADamagedLineIsSkippedAndTheRestKept) {
  // Fields are separated by single spaces: address and port, two times, the failure count, the
  // result, the client id, the key and the nick. Each damaged line below departs from this form in
  // one respect.
  const std::string good = "11.77.0.5:1337 10 0 0 new - - a\n";
  const char* damaged[] = {
      "11.77.0.5 10 0 0 new - - a",               // no port
      "11.77.0.5:0 10 0 0 new - - a",
      "11.77.0.5:65536 10 0 0 new - - a",
      "11.77.0:1337 10 0 0 new - - a",
      "11.77.0.256:1337 10 0 0 new - - a",
      "127.0.0.1:1337 10 0 0 new - - a",         // never taken
      "224.0.0.1:1337 10 0 0 new - - a",
      "11.77.0.5:1337 10 0 0 new - -",            // a field short
      "11.77.0.5:1337 10 0 0 new - - a extra",
      "11.77.0.5:1337  10 0 0 new - - a",         // an empty field
      "11.77.0.5:1337 x 0 0 new - - a",
      "11.77.0.5:1337 10 0 31 new - - a",         // more failures than ever counted
      "11.77.0.5:1337 10 0 0 maybe - - a",
      "11.77.0.5:1337 10 0 0 new 00 - a",
      "11.77.0.5:1337 10 0 0 new - 0123456789abcdef0123456789abcdef01234567 a",  // lower case
      "11.77.0.5:1337 10 0 0 new - - a%4",
      "11.77.0.5:1337 10 0 0 new - - a%00",
      "11.77.0.5:1337 10 0 0 new - - aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",  // 33 bytes
      "\x01\x02garbage",
  };
  for (const char* d : damaged) {
    // Cleared for each line so that errors() counts the complaints about this one alone.
    node.lines.clear();
    address_book b;
    address_book_decode("# comment\n" + std::string(d) + "\n" + good + "11.77.0.6:1337 10 0 0 new - - b", b,
                        ctx().log, "addresses.txt");
    EXPECT_EQ(b.entries.size(), 2u) << d;
    // Many damaged lines name the same address as the good one, so the entry count might not
    // betray one that was accepted; the error count does. It is an ASSERT because back() below
    // needs a line to exist.
    ASSERT_EQ(errors(), 1) << d;
    EXPECT_NE(node.lines.back().text.find("addresses.txt line 2 is damaged"), std::string::npos) << d;
  }
}

TEST_F(AddressBook, SavesOwnerOnlyAndKeepsTheOldFileWhenASaveFails) {
  temp_dir dir;
  const std::string path = dir.file(ADDRESS_BOOK_FILE);
  (void)address_book_put(ctx().book, ip("11.77.0.5"), 1337, 10);
  ASSERT_EQ(address_book_save(ctx(), path), 0);
  EXPECT_FALSE(ctx().book.dirty);
  if (HAS_PERMISSION_BITS) {
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  }
  std::string saved;
  ASSERT_EQ(read_whole_file(path, saved), 0);

  failing_fs broken(ENOSPC, ADDRESS_BOOK_FILE);
  ctx().fs = &broken;
  // One failure for each stage of the atomic save: opening the temporary file, writing it, syncing
  // it and renaming it over the old one. After each, the old content must be intact, the temporary
  // file gone, and the book still dirty so that a later save can retry.
  for (fs_op op : {FS_OPEN, FS_WRITE, FS_SYNC, FS_RENAME}) {
    broken.fail(op);
    (void)address_book_put(ctx().book, ip("11.77.0.6"), 1337, 10);
    const int before = errors();
    EXPECT_EQ(address_book_save(ctx(), path), ENOSPC) << fs_op_name(op);
    EXPECT_EQ(errors(), before + 1) << fs_op_name(op);
    EXPECT_TRUE(ctx().book.dirty) << fs_op_name(op);
    std::string now;
    ASSERT_EQ(read_whole_file(path, now), 0);
    EXPECT_EQ(now, saved) << fs_op_name(op);
    EXPECT_FALSE(file_exists(atomic_temp_path(path))) << fs_op_name(op);
  }
  // The failing file system is a local that is destroyed before the fixture's node, so the context
  // must not keep pointing at it. The loads below also need the real one.
  ctx().fs = &ctx().real_fs;

  ctx().book.entries.clear();
  address_book_load(ctx(), path);
  ASSERT_EQ(ctx().book.entries.size(), 1u);
  // Loading a path that does not exist leaves an empty book and does not keep the entries loaded
  // just before.
  address_book_load(ctx(), dir.file("missing.txt"));
  EXPECT_TRUE(ctx().book.entries.empty());
}

}  // namespace
