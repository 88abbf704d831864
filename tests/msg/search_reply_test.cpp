/*
 * Builds search replies item by item, encodes them to bytes and parses those bytes back, checking
 * sizes, limits and log output at each end. The arithmetic rests on one layout: 21 bytes per reply
 * (count, speed, client_id) plus 18 per item (four 32-bit fields and two terminators) plus the
 * text itself. Small append helpers write the same layout independently of the encoder, so
 * malformed payloads can be made that add_item would not produce. A capturing log shows which
 * complaint, if any, an operation raised.
 */
#include "msg/search_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "platform/clock.h"

namespace {

// Collects log output in memory as level and text. The sink holds a pointer to this object, so it
// must stay at one address while the log is in use; as a fixture member it does.
struct log_capture {
  log_capture() : log(clock) {
    log.close();
    log.threshold = 9;
    log.sink = [this](int level, const std::string& l) {
      // Everything up to the first "> " is dropped, so expectations need not know what the log
      // puts before the message. A line without that mark is kept whole.
      size_t p = l.find("> ");
      lines.push_back({level, p == std::string::npos ? l : l.substr(p + 2)});
    };
  }
  struct line {
    int level;
    std::string text;
  };
  // Must stay declared before the log: members are constructed in declaration order, and the log's
  // constructor is given this clock.
  manual_clock clock;
  C_Log log;
  std::vector<line> lines;
};

using bytes = std::vector<uint8_t>;

// A null payload becomes an empty vector, so a reply that failed to encode shows up as a failed
// comparison and not as a null dereference.
bytes payload_of(const payload_ref& p) { return p ? bytes(p->data, p->data + p->length) : bytes(); }

void append_le32(bytes& b, uint32_t v) {
  uint8_t t[4];
  put_le32(t, v);
  b.insert(b.end(), t, t + 4);
}
// Applies no length limit, which lets the malformed cases write texts longer than the format
// allows.
void append_text(bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// Adds 16 bytes of fixed fields and two terminated texts: name "a" with an empty meta takes 16 + 2
// + 1 = 19 bytes.
void append_item(bytes& b, uint32_t id, uint32_t lo, uint32_t hi, uint32_t mtime, const std::string& name,
                 const std::string& meta) {
  append_le32(b, id);
  append_le32(b, lo);
  append_le32(b, hi);
  append_le32(b, mtime);
  append_text(b, name);
  append_text(b, meta);
}
// The values 0xA0 to 0xAF differ from the 0 to 15 set by fresh(), so a test can tell an id that
// was parsed from one that was left in place.
void append_client_id(bytes& b) {
  for (int i = 0; i < 16; i++) b.push_back(uint8_t(0xA0 + i));
}

class SearchReply : public ::testing::Test {
 protected:
  // Speed and client_id get known non-default values, so that tests can see whether clear() or a
  // failed parse disturbs them.
  std::unique_ptr<searchreply> fresh() {
    auto r = std::make_unique<searchreply>();
    r->speed = 128;
    for (int i = 0; i < 16; i++) r->client_id[i] = uint8_t(i);
    return r;
  }
  log_capture cap;
};

// One frame written byte by byte, and read back.
TEST_F(SearchReply, GoldenFrameRoundTrip) {
  auto r = fresh();
  ASSERT_TRUE(r->add_item(7, "/N/a.txt", "", 0x01020304, 0, 0x40000000));
  ASSERT_TRUE(r->add_item(SEARCHREPLY_ENTRY_ID, "rock", SEARCHREPLY_META_DIRECTORY, 3, 2, 1000000000));
  // Integers are little-endian: the time 1000000000 is 0x3B9ACA00 and appears as 00 CA 9A 3B. The
  // total is 21 + (18 + 8) + (18 + 4 + 9) = 78 bytes.
  const uint8_t golden[] = {
      0x02,                                            // numitems
      0x80, 0x00, 0x00, 0x00,                          // speed
      0x07, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01,  // id, size_low
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // size_high, mtime
      '/', 'N', '/', 'a', '.', 't', 'x', 't', 0x00, 0x00,
      0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x00, 0x00, 0x00, 0xCA, 0x9A, 0x3B,
      'r', 'o', 'c', 'k', 0x00, 'D', 'i', 'r', 'e', 'c', 't', 'o', 'r', 'y', 0x00,
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
  };
  EXPECT_EQ(r->length, sizeof golden);
  EXPECT_EQ(payload_of(r->make(cap.log)), bytes(golden, golden + sizeof golden));

  // Deliberately not made with fresh(): the speed and client_id compared below can then have come
  // from the frame alone.
  auto back = std::make_unique<searchreply>();
  back->parse(cap.log, golden, sizeof golden);
  ASSERT_EQ(back->numitems, 2);
  EXPECT_EQ(back->speed, 128u);
  EXPECT_EQ(std::memcmp(back->client_id, r->client_id, 16), 0);
  EXPECT_EQ(back->length, sizeof golden);
  EXPECT_EQ(back->items[0].id, 7u);
  EXPECT_EQ(back->items[0].size_low, 0x01020304u);
  EXPECT_EQ(back->items[0].mtime, 0x40000000u);
  EXPECT_STREQ(back->items[0].name, "/N/a.txt");
  EXPECT_STREQ(back->items[0].meta, "");
  EXPECT_EQ(back->items[1].id, SEARCHREPLY_ENTRY_ID);
  EXPECT_EQ(back->items[1].size_high, 2u);
  EXPECT_STREQ(back->items[1].name, "rock");
  EXPECT_STREQ(back->items[1].meta, "Directory");
  EXPECT_TRUE(cap.lines.empty());
}

TEST_F(SearchReply, NoItemsEncodesNothing) {
  auto r = fresh();
  EXPECT_FALSE(r->make(cap.log));
  uint8_t buf[64];
  EXPECT_EQ(r->encode(buf, sizeof buf, cap.log), 0u);
  ASSERT_TRUE(r->add_item(1, "x", nullptr, 0, 0, 0));
  // Twenty bytes cannot hold even the 21 that surround the items. The result is 0, the same as for
  // a reply without items.
  EXPECT_EQ(r->encode(buf, 20, cap.log), 0u);  // too small a buffer is refused, not overrun
}

TEST_F(SearchReply, TextsAreCutTo511And127) {
  auto r = fresh();
  const std::string name(600, 'n'), meta(200, 'm');
  // An overlong text is no reason to refuse an item; it is cut and then counted at its cut length.
  ASSERT_TRUE(r->fits(name.c_str(), meta.c_str()));
  ASSERT_TRUE(r->add_item(1, name.c_str(), meta.c_str(), 0, 0, 0));
  EXPECT_EQ(std::strlen(r->items[0].name), 511u);
  EXPECT_EQ(std::strlen(r->items[0].meta), 127u);
  EXPECT_EQ(r->length, 21u + 18 + 511 + 127);
  EXPECT_EQ(r->make(cap.log)->length, int(r->length));
}

// The byte limit is inclusive: a reply may grow to exactly 32,768 bytes.
TEST_F(SearchReply, FitsUpToExactly32768Bytes) {
  auto r = fresh();
  const std::string big(511, 'n'), meta(127, 'm');
  for (int i = 0; i < 49; i++) ASSERT_TRUE(r->add_item(1, big.c_str(), meta.c_str(), 0, 0, 0));
  // 21 + 49 * 656 = 32165 bytes; a 600-character name counts as 511.
  const std::string longer(600, 'x');
  ASSERT_TRUE(r->add_item(2, longer.c_str(), "", 0, 0, 0));
  ASSERT_EQ(r->length, 32694u);
  const std::string exact(56, 'e'), over(57, 'o');
  // 74 bytes are left, and an item's fixed part takes 18, so its two texts may share 56
  // characters. 57 in the name is one too many, and so is 56 in the name with one in the meta.
  EXPECT_FALSE(r->fits(over.c_str(), ""));
  EXPECT_FALSE(r->add_item(3, over.c_str(), "", 0, 0, 0));
  // The refused item left the table as it was: 49 long items plus one.
  EXPECT_EQ(r->numitems, 50);
  EXPECT_FALSE(r->fits(exact.c_str(), "m"));
  EXPECT_TRUE(r->fits(exact.c_str(), ""));
  ASSERT_TRUE(r->add_item(3, exact.c_str(), "", 0, 0, 0));
  EXPECT_EQ(r->length, 32768u);
  EXPECT_EQ(r->make(cap.log)->length, 32768);
  EXPECT_FALSE(r->fits("", ""));
}

TEST_F(SearchReply, At255ItemsNothingMoreIsAdded) {
  auto r = fresh();
  // Empty texts keep the reply at 21 + 255 * 18 = 4611 bytes, far below the byte limit, so the
  // refusal that follows can come from the item count alone.
  for (int i = 0; i < 255; i++) ASSERT_TRUE(r->add_item(uint32_t(i), "", "", 0, 0, 0));
  EXPECT_FALSE(r->fits("", ""));
  EXPECT_FALSE(r->add_item(255, "", "", 0, 0, 0));
  EXPECT_EQ(r->numitems, 255);
  EXPECT_EQ(r->length, 21u + 255 * 18);
  // Clearing drops the items and resets the length to the bare 21 bytes, but keeps speed and
  // client_id, so a reply can be refilled without setting them again.
  r->clear();
  EXPECT_EQ(r->numitems, 0);
  EXPECT_EQ(r->length, 21u);
  EXPECT_EQ(r->speed, 128u);
  EXPECT_EQ(r->client_id[15], 15);
}

// A count past the table (set by hand) is logged and encoded as 255.
TEST_F(SearchReply, MakeNeverEncodesMoreThan255Items) {
  auto r = fresh();
  for (int i = 0; i < 255; i++) ASSERT_TRUE(r->add_item(uint32_t(i), "f", "", 0, 0, 0));
  // Taken before the count is altered, as the size to expect from 255 real items.
  const size_t size255 = r->encoded_size();
  r->numitems = 300;
  bytes p = payload_of(r->make(cap.log));
  ASSERT_EQ(p.size(), size255);
  // The count travels in one byte, where 300 would wrap to 44. The log line reports the count as
  // it was set, not the limited one.
  EXPECT_EQ(p[0], 255);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].level, 5);
  EXPECT_EQ(cap.lines[0].text, "searchreply::make(): numitems=300");
  auto back = std::make_unique<searchreply>();
  back->parse(cap.log, p.data(), p.size());
  EXPECT_EQ(back->numitems, 255);
  EXPECT_EQ(back->items[254].id, 254u);
}

struct merge_case {
  const char* what;
  uint32_t start_mtime;
  uint32_t merged_mtime;
  uint32_t want_mtime;
};

// uint32_t(-5) is 0xFFFFFFFB, which an unsigned comparison would take for the latest time of all;
// the last two rows fail if the sign is ignored.
const merge_case kMerge[] = {
    {"later time raises", 1000, 2000, 2000},
    {"earlier time keeps", 2000, 1000, 2000},
    // Share times are signed: a time before 1970 is earlier than any after.
    {"negative is earlier", 1000, uint32_t(-5), 1000},
    {"positive beats negative", uint32_t(-5), 1000, 1000},
};

TEST_F(SearchReply, MergeLastAddsAmountsAndRaisesTime) {
  for (const auto& c : kMerge) {
    auto r = fresh();
    ASSERT_TRUE(r->add_item(1, "first", "", 9, 9, 9));
    ASSERT_TRUE(r->add_item(SEARCHREPLY_ENTRY_ID, "dir", "Directory", 1, 4, c.start_mtime));
    // The two size halves are summed separately, 1 + 1 and 4 + 3, and go into the last item; the
    // first item must keep its 9.
    r->merge_last(1, 3, c.merged_mtime);
    EXPECT_EQ(r->items[1].size_low, 2u) << c.what;
    EXPECT_EQ(r->items[1].size_high, 7u) << c.what;
    EXPECT_EQ(r->items[1].mtime, c.want_mtime) << c.what;
    EXPECT_EQ(r->items[0].size_low, 9u) << c.what;
  }
  // With no last item to merge into, the call must do nothing.
  auto empty = fresh();
  empty->merge_last(1, 1, 1);
  EXPECT_EQ(empty->numitems, 0);
}

// One payload that parse() must reject, with the exact complaint expected for it.
struct malformed_case {
  const char* what;
  bytes payload;
  const char* line;  // nullptr: nothing logged
};

// Writes the item count as given, whether or not that many items follow. The speed differs from
// the 128 of fresh(), so a failed parse that had already stored it would be noticed.
bytes header(uint8_t n) {
  bytes b{n};
  append_le32(b, 0x11223344);
  return b;
}

std::vector<malformed_case> malformed_cases() {
  std::vector<malformed_case> v;
  {
    // The full message is 5 + 19 + 16 = 40 bytes; cutting it to 32 puts it one below the minimum,
    // which is refused without a log line.
    bytes b = header(1);
    append_item(b, 1, 2, 3, 4, "a", "");
    append_client_id(b);
    b.resize(32);
    v.push_back({"shorter than 33 bytes", b, nullptr});
  }
  {
    bytes b = header(0);
    append_item(b, 1, 2, 3, 4, "a", "");
    append_client_id(b);
    v.push_back({"zero items", b, "searchreply: invalid message (0 items)!"});
  }
  {
    // At 34 bytes this passes the minimum length, so the failure comes from item two, which has 10
    // of its 16 fixed bytes.
    bytes b = header(2);
    append_item(b, 1, 2, 3, 4, "a", "");
    b.insert(b.end(), 10, 0);  // not even the fixed fields of item two
    v.push_back({"second item cut short", b, "searchreply: invalid message (length error)!"});
  }
  {
    bytes b = header(1);
    append_le32(b, 1);
    append_le32(b, 2);
    append_le32(b, 3);
    append_le32(b, 4);
    b.insert(b.end(), 20, 'x');  // no terminator at all
    v.push_back({"name never ends", b, "searchreply: invalid message (filename error)!"});
  }
  {
    bytes b = header(1);
    append_item(b, 1, 2, 3, 4, std::string(512, 'n'), "");  // terminator is byte 513
    append_client_id(b);
    v.push_back({"name of 512 characters", b, "searchreply: invalid message (filename error)!"});
  }
  {
    bytes b = header(1);
    append_item(b, 1, 2, 3, 4, "a", std::string(128, 'm'));
    append_client_id(b);
    v.push_back({"meta of 128 characters", b, "searchreply: invalid message (meta error)!"});
  }
  {
    bytes b = header(1);
    append_le32(b, 1);
    append_le32(b, 2);
    append_le32(b, 3);
    append_le32(b, 4);
    append_text(b, "a");
    b.insert(b.end(), 20, 'm');  // meta runs to the end
    v.push_back({"meta never ends", b, "searchreply: invalid message (meta error)!"});
  }
  {
    bytes b = header(1);
    append_item(b, 1, 2, 3, 4, "a", "");
    b.insert(b.end(), 15, 0);
    v.push_back({"client_id one byte short", b, "searchreply: invalid message (no guid)!"});
  }
  {
    // The missing third item takes the 16 client_id bytes as its fixed fields exactly, leaving
    // nothing for a name. That is why the complaint is about the filename and not the length.
    bytes b = header(3);
    append_item(b, 1, 2, 3, 4, "a", "");
    append_item(b, 1, 2, 3, 4, "b", "");
    append_client_id(b);
    v.push_back({"fewer items than counted", b, "searchreply: invalid message (filename error)!"});
  }
  return v;
}

TEST_F(SearchReply, MalformedRepliesCountAsEmpty) {
  for (const auto& c : malformed_cases()) {
    cap.lines.clear();
    auto r = fresh();
    // An item from before must be gone after the failed parse, so that stale results are not taken
    // for the new reply's.
    ASSERT_TRUE(r->add_item(9, "old", "", 0, 0, 0));
    // Exact-size heap copies: a read past the end trips the sanitizer.
    auto data = std::make_unique<uint8_t[]>(c.payload.size());
    std::memcpy(data.get(), c.payload.data(), c.payload.size());
    r->parse(cap.log, data.get(), c.payload.size());
    EXPECT_EQ(r->numitems, 0) << c.what;
    EXPECT_EQ(r->length, 21u) << c.what;
    EXPECT_EQ(r->speed, 128u) << c.what;  // untouched by a reply that failed
    if (c.line) {
      ASSERT_EQ(cap.lines.size(), 1u) << c.what;
      EXPECT_EQ(cap.lines[0].level, 4) << c.what;
      EXPECT_EQ(cap.lines[0].text, c.line) << c.what;
    } else {
      EXPECT_TRUE(cap.lines.empty()) << c.what;
    }
  }
}

// The longest texts the format allows are accepted.
TEST_F(SearchReply, LongestTextsParse) {
  bytes b = header(1);
  append_item(b, 1, 2, 3, 4, std::string(511, 'n'), std::string(127, 'm'));
  append_client_id(b);
  auto r = fresh();
  r->parse(cap.log, b.data(), b.size());
  ASSERT_EQ(r->numitems, 1);
  EXPECT_EQ(std::strlen(r->items[0].name), 511u);
  EXPECT_EQ(std::strlen(r->items[0].meta), 127u);
  EXPECT_EQ(r->speed, 0x11223344u);
  EXPECT_EQ(r->client_id[0], 0xA0);
}

// Every cut of a valid reply fails cleanly, and no byte flip makes the
// decoder read outside the payload (run under the sanitizers).
TEST_F(SearchReply, TruncationsAndByteFlipsStayInBounds) {
  auto r = fresh();
  ASSERT_TRUE(r->add_item(7, "/N/music/a.mp3", "128kbps", 1, 2, 3));
  ASSERT_TRUE(r->add_item(SEARCHREPLY_ENTRY_ID, "rock", "Directory", 4, 5, 6));
  const bytes good = payload_of(r->make(cap.log));
  auto back = std::make_unique<searchreply>();
  for (size_t n = 0; n < good.size(); n++) {
    // A cut of length 0 still gets a one-byte buffer, while parse() is told the true length.
    auto data = std::make_unique<uint8_t[]>(n ? n : 1);
    std::memcpy(data.get(), good.data(), n);
    back->parse(cap.log, data.get(), n);
    EXPECT_EQ(back->numitems, 0) << n;
  }
  for (size_t i = 0; i < good.size(); i++) {
    // The byte is overwritten, not XORed. Zero can end a text early or clear the count; the other
    // two values can remove a terminator or change the count. Some results are still valid
    // replies, hence the loose check on numitems.
    for (uint8_t flip : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x01)}) {
      auto data = std::make_unique<uint8_t[]>(good.size());
      std::memcpy(data.get(), good.data(), good.size());
      data[i] = flip;
      back->parse(cap.log, data.get(), good.size());
      EXPECT_LE(back->numitems, 255);
    }
  }
}

// Bytes between the last item and the end are skipped: the client_id is
// the payload's last 16 bytes.
TEST_F(SearchReply, ClientIdIsTheLastSixteenBytes) {
  bytes b = header(1);
  append_item(b, 1, 2, 3, 4, "a", "");
  // If the id were read straight after the item, client_id[0] would be 0xEE.
  b.insert(b.end(), 5, 0xEE);
  append_client_id(b);
  auto r = fresh();
  r->parse(cap.log, b.data(), b.size());
  ASSERT_EQ(r->numitems, 1);
  EXPECT_EQ(r->client_id[0], 0xA0);
  EXPECT_EQ(r->client_id[15], 0xAF);
}

}  // namespace
