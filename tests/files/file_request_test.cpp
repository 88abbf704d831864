/*
 * Checks how filerequest encodes, decodes and keeps its chunk list, against byte strings built by
 * hand. Requests are filled in field by field or through add_chunk(), turned into payload bytes by
 * encoded() and read back by parse_exact(). The form of a payload follows from its length: 32
 * bytes is an abort, 33 to 92 the short form with a mode byte, and 93 or more a data request with
 * runs after the fixed fields. Numbers travel little-endian, while the address keeps its octet
 * order.
 */
#include "files/file_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/address_policy.h"

namespace {

using bytes = std::vector<uint8_t>;

// Ascending bytes make a shifted or swapped id visible: base 0x10 gives 0x10 to 0x1F, base 0x40
// gives 0x40 to 0x4F.
bytes id_bytes(uint8_t base) {
  bytes b(16);
  for (int i = 0; i < 16; i++) b[size_t(i)] = uint8_t(base + i);
  return b;
}

// Encodes through make() so the payload buffer is exactly what goes out.
bytes encoded(const filerequest& r) {
  payload_ref p = r.make();
  EXPECT_TRUE(p);
  // ASSERT_TRUE needs a void function, so a failed make() is recorded above and an empty result
  // returned before p is dereferenced.
  if (!p) return {};
  EXPECT_EQ(size_t(p->length), r.encoded_size());
  return bytes(p->data, p->data + p->length);
}

std::vector<uint32_t> chunks_of(const filerequest& r) { return {r.chunks(), r.chunks() + r.chunk_count()}; }

// Decodes from a heap buffer of exactly len bytes, so a read past the end
// is caught by the address sanitizer.
bool parse_exact(filerequest& r, const bytes& b) {
  std::vector<uint8_t> copy(b);
  // Empty input goes in as a null pointer with length 0, so parse() has to look at the length
  // before it reads.
  return r.parse(copy.empty() ? nullptr : copy.data(), copy.size());
}

// Chunks 3, 4, 5 and 9 form two runs, so this encodes to 93 + 2 * 5 = 103 bytes. The mode stays at
// its default, a data request.
filerequest sample_data_request() {
  filerequest r;
  std::memcpy(r.dest_id, id_bytes(0x10).data(), 16);
  std::memcpy(r.xfer_id, id_bytes(0x40).data(), 16);
  r.file_id = 0x01020304;
  for (int i = 0; i < 20; i++) r.name_sha[i] = uint8_t(0xA0 + i);
  r.set_nick("bob");
  r.ip = ipv4_to_net(0x0A010203);  // 10.1.2.3
  r.port = 0x1234;
  for (uint32_t c : {3u, 4u, 5u, 9u}) r.add_chunk(c);
  return r;
}

// The fields are laid out by hand at offsets 0, 16, 32, 36, 56, 87 and 91, with runs from 93. A
// mistake shared by encoder and decoder would cancel out in a round trip but not here.
TEST(FileRequestEncode, DataRequestGoldenBytes) {
  const bytes got = encoded(sample_data_request());
  bytes want = id_bytes(0x10);
  const bytes x = id_bytes(0x40);
  want.insert(want.end(), x.begin(), x.end());
  want.insert(want.end(), {0x04, 0x03, 0x02, 0x01});
  for (int i = 0; i < 20; i++) want.push_back(uint8_t(0xA0 + i));
  want.insert(want.end(), {'b', 'o', 'b'});
  want.resize(want.size() + 28, 0);                     // nick: 31 bytes
  want.insert(want.end(), {10, 1, 2, 3, 0x34, 0x12});   // ip octets, port little-endian
  want.insert(want.end(), {3, 0, 0, 0, 2, 9, 0, 0, 0, 0});  // runs 3(+2), 9(+0)
  ASSERT_EQ(got.size(), FILEREQ_DATA_LEN + 2 * FILEREQ_RUN_LEN);
  EXPECT_EQ(got, want);
}

// The name hash, nick and chunks stay set in r, yet neither form sends them: abort ends after the
// two ids, and completed adds a mode byte and the file id, 37 bytes in all.
TEST(FileRequestEncode, AbortAndShortFormsGoldenBytes) {
  filerequest r = sample_data_request();
  r.mode = FILEREQ_MODE_ABORT;
  bytes want = id_bytes(0x10);
  const bytes x = id_bytes(0x40);
  want.insert(want.end(), x.begin(), x.end());
  EXPECT_EQ(encoded(r), want);

  r.mode = FILEREQ_MODE_COMPLETED;
  want.insert(want.end(), {2, 0x04, 0x03, 0x02, 0x01});
  EXPECT_EQ(encoded(r), want);
}

// Plain truncation to a byte would turn 256 into 0 and 257 into 1. Modes that don't fit are sent
// as 255 instead.
TEST(FileRequestEncode, ModeByteOfShortFormNeverWrapsIntoADataRequest) {
  struct tc {
    int mode;
    uint8_t byte;
  } cases[] = {{2, 2}, {3, 3}, {255, 255}, {256, 255}, {257, 255}, {-1, 255}};
  for (const tc& c : cases) {
    filerequest r;
    r.mode = c.mode;
    const bytes b = encoded(r);
    ASSERT_EQ(b.size(), FILEREQ_SHORT_LEN) << c.mode;
    EXPECT_EQ(b[32], c.byte) << c.mode;
    filerequest back;
    ASSERT_TRUE(parse_exact(back, b));
    EXPECT_GE(back.mode, 2) << c.mode;
  }
}

TEST(FileRequestEncode, CapacityTooSmallWritesNothing) {
  const filerequest r = sample_data_request();
  // One byte less than the 103 needed. The 0xEE fill shows whether encode() wrote anything before
  // it gave up.
  std::vector<uint8_t> buf(r.encoded_size() - 1, 0xEE);
  EXPECT_EQ(r.encode(buf.data(), buf.size()), 0u);
  for (uint8_t b : buf) ASSERT_EQ(b, 0xEE);
}

TEST(FileRequestRoundTrip, DataRequestKeepsEveryField) {
  const filerequest r = sample_data_request();
  filerequest back;
  ASSERT_TRUE(parse_exact(back, encoded(r)));
  EXPECT_EQ(back.mode, FILEREQ_MODE_DATA);
  EXPECT_EQ(0, std::memcmp(back.dest_id, r.dest_id, 16));
  EXPECT_EQ(0, std::memcmp(back.xfer_id, r.xfer_id, 16));
  EXPECT_EQ(back.file_id, r.file_id);
  EXPECT_EQ(0, std::memcmp(back.name_sha, r.name_sha, 20));
  EXPECT_STREQ(back.nick, "bob");
  EXPECT_EQ(back.ip, r.ip);
  EXPECT_EQ(back.port, r.port);
  EXPECT_EQ(chunks_of(back), (std::vector<uint32_t>{3, 4, 5, 9}));
  EXPECT_FALSE(back.has_chunk0);
}

// --- the chunk list and its runs ---

TEST(FileRequestChunks, RunsFollowConsecutiveNumbers) {
  struct tc {
    // In a run, more counts the numbers after first, so 3, 4, 5 becomes {3, 2}.
    std::vector<uint32_t> add;
    std::vector<filerequest_run> runs;
  } cases[] = {
      {{}, {}},
      {{0}, {{0, 0}}},
      {{3, 4, 5, 9}, {{3, 2}, {9, 0}}},
      {{5, 4, 3}, {{5, 0}, {4, 0}, {3, 0}}},      // only an ascending step joins
      {{7, 7}, {{7, 0}, {7, 0}}},                 // a repeat is its own run
      {{0xFFFFFFFFu, 0}, {{0xFFFFFFFFu, 0}, {0, 0}}},  // no wrap into a run
  };
  for (const tc& c : cases) {
    filerequest r;
    for (uint32_t n : c.add) r.add_chunk(n);
    // A mismatch has to stop the test here, because the loop below indexes c.runs by run_count().
    ASSERT_EQ(r.run_count(), int(c.runs.size()));
    for (int i = 0; i < r.run_count(); i++) {
      EXPECT_EQ(r.run(i).first, c.runs[size_t(i)].first);
      EXPECT_EQ(r.run(i).more, c.runs[size_t(i)].more);
    }
    EXPECT_EQ(r.encoded_size(), FILEREQ_DATA_LEN + FILEREQ_RUN_LEN * c.runs.size());
    filerequest back;
    ASSERT_TRUE(parse_exact(back, encoded(r)));
    // Decoding expands the runs again, and order and repeats must survive: 7, 7 travels as two
    // runs and comes back as 7, 7.
    EXPECT_EQ(chunks_of(back), c.add);
  }
}

TEST(FileRequestChunks, AtMost64AreKept) {
  filerequest r;
  // Even numbers are never consecutive, so each takes its own run. That makes 64 runs, the longest
  // encoding, with 126 at index 63.
  for (uint32_t n = 0; n < 64; n++) EXPECT_TRUE(r.add_chunk(n * 2));
  EXPECT_FALSE(r.add_chunk(1000));
  EXPECT_EQ(r.chunk_count(), 64);
  EXPECT_EQ(r.chunk(63), 126u);
  EXPECT_EQ(r.encoded_size(), FILEREQ_MAX_LEN);
}

// The flag must follow a zero added at any position, here after 5, and be reset together with the
// list.
TEST(FileRequestChunks, HasChunk0TracksChunkZeroAndClears) {
  filerequest r;
  r.add_chunk(5);
  EXPECT_FALSE(r.has_chunk0);
  r.add_chunk(0);
  EXPECT_TRUE(r.has_chunk0);
  r.clear_chunks();
  EXPECT_FALSE(r.has_chunk0);
  EXPECT_EQ(r.chunk_count(), 0);
}

// --- decoding by length ---

bytes with_len(size_t len, uint8_t fill = 0) {
  bytes b(len, fill);
  // The ids hold 1 to 32 whatever the fill, so dest_id[0] is 1 and xfer_id[15] is 32.
  for (size_t i = 0; i < len && i < 32; i++) b[i] = uint8_t(i + 1);
  return b;
}

TEST(FileRequestDecode, FormFollowsLength) {
  struct tc {
    size_t len;
    int mode_byte;  // byte 32 when present (-1: leave)
    bool ok;
    int mode;
    int32_t file_id;
  } cases[] = {
      {0, -1, false, FILEREQ_MODE_DATA, FILEREQ_NO_FILE},
      {31, -1, false, FILEREQ_MODE_DATA, FILEREQ_NO_FILE},
      {32, -1, true, FILEREQ_MODE_ABORT, FILEREQ_NO_FILE},
      {33, 0, true, FILEREQ_MODE_COMPLETED, FILEREQ_NO_FILE},   // mode below 2 counts as 2; no id bytes
      {36, 1, true, FILEREQ_MODE_COMPLETED, FILEREQ_NO_FILE},   // id incomplete: absent
      {37, 0, true, FILEREQ_MODE_COMPLETED, 0x44332211},
      {37, 3, true, 3, 0x44332211},
      {37, 200, true, 200, 0x44332211},
      {92, 2, true, FILEREQ_MODE_COMPLETED, 0x44332211},         // still the short form
  };
  for (const tc& c : cases) {
    bytes b = with_len(c.len);
    // Byte 32 exists only from length 33 on, so the shorter cases use -1.
    if (c.mode_byte >= 0) b[32] = uint8_t(c.mode_byte);
    // The file id is complete at 32 + 1 + 4 = 37 bytes. Read little-endian, 11 22 33 44 is
    // 0x44332211.
    if (c.len >= 37) { b[33] = 0x11; b[34] = 0x22; b[35] = 0x33; b[36] = 0x44; }
    filerequest r;
    EXPECT_EQ(parse_exact(r, b), c.ok) << c.len;
    EXPECT_EQ(r.mode, c.mode) << c.len;
    EXPECT_EQ(r.file_id, c.file_id) << c.len;
    EXPECT_EQ(r.chunk_count(), 0) << c.len;
    if (c.len >= 32) {
      EXPECT_EQ(r.dest_id[0], 1);
      EXPECT_EQ(r.xfer_id[15], 32);
    }
  }
}

// The same object is decoded into twice. If the 20 bytes were partly copied before the length was
// refused, dest_id[0] would hold 0x55.
TEST(FileRequestDecode, ShortPayloadLeavesNothingOfAnEarlierDecode) {
  filerequest r;
  ASSERT_TRUE(parse_exact(r, encoded(sample_data_request())));
  EXPECT_FALSE(parse_exact(r, bytes(20, 0x55)));
  EXPECT_EQ(r.chunk_count(), 0);
  EXPECT_EQ(r.file_id, FILEREQ_NO_FILE);
  EXPECT_EQ(r.dest_id[0], 0);
  EXPECT_EQ(r.nick[0], 0);
}

// The data form: runs are read while more than 4 bytes remain.
TEST(FileRequestDecode, RunsNeedFiveBytes) {
  struct tc {
    size_t extra;  // bytes after the 93 fixed ones
    std::vector<uint32_t> chunks;
  } cases[] = {
      {0, {}},
      {4, {}},          // a partial run is ignored
      {5, {7, 8}},
      {9, {7, 8}},
      {10, {7, 8, 20}},
  };
  for (const tc& c : cases) {
    bytes b = with_len(FILEREQ_DATA_LEN + c.extra);
    const uint8_t runs[] = {7, 0, 0, 0, 1, 20, 0, 0, 0, 0};
    // With 9 extra bytes the first run takes 5 and yields 7, 8; the 4 left are too few for
    // another. With 10, the second run adds 20.
    for (size_t i = 0; i < c.extra && i < sizeof runs; i++) b[FILEREQ_DATA_LEN + i] = runs[i];
    filerequest r;
    ASSERT_TRUE(parse_exact(r, b));
    EXPECT_EQ(r.mode, FILEREQ_MODE_DATA);
    EXPECT_EQ(chunks_of(r), c.chunks) << c.extra;
  }
}

// The limit counts chunk numbers, not runs: 100(+59) gives 60 numbers, leaving room for 1000 to
// 1003 from the next run.
TEST(FileRequestDecode, RunsStopAt64ChunkNumbers) {
  struct tc {
    std::vector<std::pair<uint32_t, uint8_t>> runs;
    size_t want_count;
    uint32_t want_last;
  } cases[] = {
      {{{0, 255}}, 64, 63},                      // one run cut at 64
      {{{100, 59}, {1000, 9}}, 64, 1003},        // the second run cut after 4
      {{{0, 63}, {500, 0}}, 64, 63},             // exactly 64: the next run is not read
  };
  for (const tc& c : cases) {
    bytes b = with_len(FILEREQ_DATA_LEN);
    for (auto [first, more] : c.runs) {
      b.insert(b.end(), {uint8_t(first), uint8_t(first >> 8), uint8_t(first >> 16), uint8_t(first >> 24), more});
    }
    filerequest r;
    ASSERT_TRUE(parse_exact(r, b));
    ASSERT_EQ(size_t(r.chunk_count()), c.want_count);
    EXPECT_EQ(r.chunk(r.chunk_count() - 1), c.want_last);
    // In these cases a zero can only come first, so the first number settles what has_chunk0 must
    // be.
    EXPECT_EQ(r.has_chunk0, r.chunk(0) == 0);
  }
}

TEST(FileRequestDecode, NickIsAlwaysTerminatedAndAddressKeepsItsOctets) {
  bytes b = with_len(FILEREQ_DATA_LEN, 'x');  // 31 nick bytes without a zero
  // The nick ends at offset 86, so the address starts at 87 and the port at 91, where 0x39, 0x05
  // is 0x0539, or 1337.
  b[87] = 192; b[88] = 0; b[89] = 2; b[90] = 7;
  b[91] = 0x39; b[92] = 0x05;
  filerequest r;
  ASSERT_TRUE(parse_exact(r, b));
  EXPECT_EQ(std::string(r.nick), std::string(31, 'x'));
  EXPECT_EQ(ipv4_to_host(r.ip), 0xC0000207u);
  EXPECT_EQ(r.port, 1337);
}

// A null, empty or dot-led nick leaves the earlier one in place, while a dot further in is
// accepted. The 40-character nick is cut to 31.
TEST(FileRequestNick, OnlyAVisibleNickIsTaken) {
  struct tc {
    const char* nick;
    std::string want;
  } cases[] = {
      {nullptr, "old"},
      {"", "old"},
      {".hidden", "old"},
      {"alice", "alice"},
      {"a.b", "a.b"},
      {"0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
  };
  for (const tc& c : cases) {
    filerequest r;
    r.set_nick("old");
    r.set_nick(c.nick);
    EXPECT_EQ(std::string(r.nick), c.want) << (c.nick ? c.nick : "(null)");
    EXPECT_EQ(r.nick[FILEREQ_NICK_SIZE - 1], 0);
  }
  // A shorter nick leaves nothing of a longer one behind on the wire.
  filerequest r;
  r.set_nick("longername");
  r.set_nick("ab");
  const bytes b = encoded(r);
  // "ab" takes offsets 56 and 57. Without clearing, "ngername" from the longer nick would follow
  // it.
  for (size_t i = 58; i < 87; i++) EXPECT_EQ(b[i], 0) << i;
}

}  // namespace
