/*
 * Drives downloads against a scripted peer and checks what is requested, written, logged and left
 * on disk. A test starts a download on a recv_node, feeds it headers, chunks or errors as replies
 * to its last request, moves a manual clock and calls step(), which ticks the downloads and drops
 * those that ended. State records are also built here byte by byte, so the program's encoder and
 * reader are compared with an independent description of the layout. A pointer returned by start()
 * is valid until the step or clear() that removes the download, so results are read before that.
 */
#include "files/xfer_recv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "files/download_state.h"
#include "net/address_policy.h"
#include "net/listen.h"
#include "platform/os_error.h"
#include "platform/resources.h"
#include "tests/files/recv_fixture.h"
#include "tests/platform/os_traits.h"
#include "tests/platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using recvtest::chunks_of;
using recvtest::exists;
using recvtest::range;
using recvtest::read_file;
using recvtest::recv_node;
using xfertest::pattern;

// The size of a file chunk. Sizes in the tests are written as multiples of it, so that chunk
// indexes and window sizes can be read off directly.
constexpr uint32_t CHUNK = 4096;

std::string state_of(const std::string& target) { return target + ".KESTASTATE"; }

// Creates or truncates the file. A failed assertion leaves this helper but not the calling test,
// which then continues without the file.
void write_file(const std::string& path, const std::string& data) {
  binary_file f;
  ASSERT_EQ(f.open_write(path, FILE_CREATE_TRUNC), 0) << path;
  ASSERT_EQ(f.write(data.data(), data.size()), 0);
}

// A state record as the download must write it, byte by byte from the
// layout: magic, version 0x101, size, digest, one bit per chunk, nick.
std::string state_record(uint64_t size, const std::string& sha_of, const std::vector<uint32_t>& present,
                         const char* nick = "pusher") {
  // The fixed part is 4 + 4 + 8 + 20 = 36 bytes, with numbers in little-endian order. An empty
  // sha_of leaves the digest all zero, which is how a record looks when the pusher announced none.
  uint8_t fixed[16];
  put_le32(fixed, DLSTATE_MAGIC);
  put_le32(fixed + 4, 0x101);
  put_le32(fixed + 8, uint32_t(size));
  put_le32(fixed + 12, uint32_t(size >> 32));
  std::string out(reinterpret_cast<const char*>(fixed), sizeof fixed);
  uint8_t sha[20] = {};
  if (!sha_of.empty()) sha1(sha_of.data(), sha_of.size(), sha);
  out.append(reinterpret_cast<const char*>(sha), sizeof sha);
  // Sizes round up to whole chunks, and an empty file still counts as one chunk. So 4097 bytes
  // make two chunks and 0 bytes make one.
  const uint64_t chunks = size == 0 ? 1 : (size + CHUNK - 1) / CHUNK;
  std::string bits((chunks + 7) / 8, '\0');
  // Chunk c is bit c mod 8 of byte c / 8, lowest bit first. Chunk 10, for example, sets 0x04 in
  // byte 1.
  for (uint32_t c : present) bits[c / 8] = char(bits[c / 8] | (1 << (c % 8)));
  out += bits;
  std::string nick_field(nick);
  nick_field.resize(DLSTATE_NICK_LEN, '\0');
  return out + nick_field;
}

// A record in the layout of earlier releases (0x102), byte by byte: nick,
// the pushing node's client id (the fixture's), and runs of present chunks.
std::string runs_record(uint64_t size, const std::string& sha_of, const std::vector<uint32_t>& present,
                        const char* nick = "pusher") {
  // Takes the 36 fixed bytes from the other layout, since both share them, and changes the low
  // version byte to turn 0x101 into 0x102. The nick comes before the chunk data here, not after
  // it.
  std::string out = state_record(size, sha_of, {}, nick).substr(0, DLSTATE_FIXED_LEN);
  out[4] = 0x02;
  std::string nick_field(nick);
  nick_field.resize(DLSTATE_NICK_LEN, '\0');
  out += nick_field;
  uint8_t id[16];
  // This function returns a value, so it can't use a fatal assertion; a wrong id is reported and
  // the record is still built.
  EXPECT_EQ(hex_decode_id(recvtest::kPeerHex, id), 0);
  out.append(reinterpret_cast<const char*>(id), sizeof id);
  std::string runs;
  uint32_t count = 0;
  // Joins neighbouring chunks into pairs of first chunk and count, so present must be in ascending
  // order. {0, 1, 2, 1500, 2999} becomes (0, 3), (1500, 1) and (2999, 1).
  for (size_t i = 0; i < present.size();) {
    size_t j = i + 1;
    while (j < present.size() && present[j] == present[j - 1] + 1) j++;
    uint8_t b[8];
    put_le32(b, present[i]);
    put_le32(b + 4, uint32_t(j - i));
    runs.append(reinterpret_cast<const char*>(b), 8);
    count++;
    i = j;
  }
  uint8_t n[4];
  // The number of runs is known only after the loop, but it goes in front of them, which is why
  // the runs are gathered in a string of their own.
  put_le32(n, count);
  out.append(reinterpret_cast<const char*>(n), 4);
  return out + runs;
}

// ---- pure helpers ----

TEST(FormatSize, Table) {
  // Values are cut, not rounded: 1023 bytes show as 0.9 KB. One decimal is given below 256 MB and
  // again from 1 GB up to 4 GB; other sizes are whole numbers. With a high word each unit adds 4
  // GB, so high 2 and low 0xC0000000 give 8 + 3 = 11 GB.
  const struct {
    uint32_t high, low;
    const char* text;
  } cases[] = {
      {0, 0, "0.0 KB"},          {0, 1023, "0.9 KB"},        {0, 1536, "1.5 KB"},
      {0, 1048575, "1023.9 KB"}, {0, 1048576, "1.0 MB"},     {0, 268435455, "255.9 MB"},
      {0, 268435456, "256 MB"},  {0, 314572800, "300 MB"},   {0, 1073741824, "1.0 GB"},
      {0, 1610612736, "1.5 GB"}, {0, 0xFFFFFFFFu, "3.9 GB"}, {1, 1073741824, "5 GB"},
      {1, 0, "4 GB"},            {2, 0xC0000000u, "11 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.high, c.low), c.text) << c.high << ":" << c.low;
}

// The largest size is 2^43 bytes, which is 2^31 chunks; one byte more is refused. On refusal the
// output must keep its old value, which the odd start value 12345 makes visible.
TEST(DownloadState, ChunkCounts) {
  const struct {
    uint64_t size;
    bool ok;
    uint32_t chunks;
  } cases[] = {{0, true, 1},
               {1, true, 1},
               {4096, true, 1},
               {4097, true, 2},
               {uint64_t(1) << 32, true, 1u << 20},
               {uint64_t(1) << 43, true, 0x80000000u},
               {(uint64_t(1) << 43) + 1, false, 0},
               {~uint64_t(0), false, 0}};
  for (const auto& c : cases) {
    uint32_t n = 12345;
    EXPECT_EQ(download_chunk_count(uint32_t(c.size), uint32_t(c.size >> 32), n), c.ok) << c.size;
    EXPECT_EQ(n, c.ok ? c.chunks : 12345u) << c.size;
  }
}

TEST(DownloadState, GoldenRecord) {
  dlstate_record r;
  // The size is 69,633 or 0x11001, which explains the bytes 01 10 01 00 in the expected record.
  r.size_low = 17 * CHUNK + 1;  // 18 chunks: a bitmap of 3 bytes
  for (int i = 0; i < 20; i++) r.file_sha[i] = uint8_t(i);
  std::snprintf(r.peer_nick, sizeof r.peer_nick, "nick");
  for (int i = 0; i < 16; i++) r.sender[i] = uint8_t(0xA0 + i);  // not part of the record
  chunk_map m;
  m.reset(18);
  // Chunks 0 and 7 give 0x81 in the first byte, chunk 9 gives 0x02 in the second and chunk 17
  // gives 0x02 in the third.
  for (uint32_t c : {0u, 7u, 9u, 17u}) (void)m.set(c);
  const std::vector<uint8_t> rec = dlstate_encode(r, m);
  // The length is passed explicitly because the literal contains zero bytes, at which a plain
  // conversion from a C string would stop.
  std::string expect("\xFE\xFE\xFF\xFF\x01\x01\x00\x00\x01\x10\x01\x00\x00\x00\x00\x00", 16);
  for (int i = 0; i < 20; i++) expect += char(i);
  expect += std::string("\x81\x02\x02", 3);  // bit (i mod 8) of byte i / 8
  expect += std::string("nick") + std::string(27, '\0');
  EXPECT_EQ(std::string(rec.begin(), rec.end()), expect);
}

// Whatever the chunks, the record is the described one and reads back to
// the same chunks; runs are written whole bytes at a time, so their edges
// are where a fault would show.
TEST(DownloadState, BitmapRoundTrip) {
  auto span = [](uint32_t first, uint32_t n) {
    std::vector<uint32_t> v;
    for (uint32_t c = first; c < first + n; c++) v.push_back(c);
    return v;
  };
  auto join = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The runs start, end or pass at different places within a byte, because code that writes whole
  // bytes at once needs special handling at both ends. The row of 21 chunks also checks that the
  // three unused bits of the last byte stay clear.
  const struct {
    const char* what;
    uint32_t chunks;
    std::vector<uint32_t> present;
  } cases[] = {
      {"none", 20, {}},
      {"all of one chunk", 1, {0}},
      {"all, not a whole last byte", 21, span(0, 21)},
      {"run inside one byte", 20, span(2, 4)},
      {"run over byte edges", 40, span(5, 30)},
      {"runs ending on byte edges", 40, join(span(0, 8), span(16, 8))},
      {"run over a page edge", 3000, span(1020, 20)},
      {"last chunk only", 3000, {2999}},
  };
  temp_dir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dlstate_record r;
    r.size_low = c.chunks * CHUNK;
    std::snprintf(r.peer_nick, sizeof r.peer_nick, "pusher");
    chunk_map m;
    m.reset(c.chunks);
    for (uint32_t p : c.present) (void)m.set(p);
    const std::vector<uint8_t> rec = dlstate_encode(r, m);
    const std::string bytes(rec.begin(), rec.end());
    // Compares with the record built in this test, so an encoder and a reader that share the same
    // mistake can't pass just by agreeing with each other.
    EXPECT_EQ(bytes, state_record(r.size_low, "", c.present));
    write_file(tmp.file("s"), bytes);
    binary_file f;
    ASSERT_EQ(f.open_read(tmp.file("s")), 0);
    dlstate_record back;
    chunk_map got;
    // The reader is told how many chunks the target file could hold. Here that is the full count,
    // so no chunk is rejected for lying beyond the data.
    ASSERT_EQ(dlstate_read(f, c.chunks, back, got), DLSTATE_WHOLE);
    EXPECT_EQ(back.version, 0x101u);
    EXPECT_EQ(back.size_low, r.size_low);
    EXPECT_STREQ(back.peer_nick, "pusher");
    // The count together with the test of each expected chunk proves that the sets are equal;
    // either check alone would miss an extra or a misplaced chunk.
    EXPECT_EQ(got.count(), uint32_t(c.present.size()));
    for (uint32_t p : c.present) EXPECT_TRUE(got.test(p)) << p;
  }
}

// Both layouts read back; what a record claims beyond the target's data,
// or out of order, is not taken as present.
TEST(DownloadState, ReadsBothLayouts) {
  temp_dir tmp;
  const std::string path = tmp.file("s");
  const uint64_t size = 3000 * uint64_t(CHUNK);
  const std::vector<uint32_t> present{0, 1, 2, 1500, 2999};
  std::string bad_runs = runs_record(size, "x", {});
  // Appends one raw run without checking it, which is how the overlapping pair below gets into a
  // record that runs_record() wouldn't produce.
  auto add_run = [&](uint32_t first, uint32_t count) {
    uint8_t b[8];
    put_le32(b, first);
    put_le32(b + 4, count);
    bad_runs.append(reinterpret_cast<const char*>(b), 8);
  };
  add_run(10, 5);
  add_run(12, 1);  // overlaps the run before
  // The run count sits at offset 36 + 31 + 16 = 83, after the fixed part, the nick and the client
  // id. It was written as 0 and has to be raised to 2, or the reader would not look at the added
  // runs.
  put_le32(reinterpret_cast<uint8_t*>(bad_runs.data()) + 83, 2);
  // When chunk data can't be accepted, the size is still used and no chunk counts as present. The
  // nick survives in the runs layout, where it precedes the bad data, but not in the bitmap
  // layout, where it follows. In the last row the high size word is 0x801, just past the 0x800
  // that stands for 8 TiB.
  const struct {
    const char* what;
    std::string record;
    uint32_t data_chunks;
    dlstate_read_result result;
    uint32_t count;
    const char* nick;
  } cases[] = {
      {"runs", runs_record(size, "x", present), 3000, DLSTATE_WHOLE, 5, "pusher"},
      {"bitmap", state_record(size, "x", present), 3000, DLSTATE_WHOLE, 5, "pusher"},
      {"runs past the data", runs_record(size, "x", present), 2999, DLSTATE_SIZE_ONLY, 0, "pusher"},
      {"bitmap past the data", state_record(size, "x", present), 2999, DLSTATE_SIZE_ONLY, 0, ""},
      {"runs cut short", runs_record(size, "x", present).substr(0, 100), 3000, DLSTATE_SIZE_ONLY, 0, "pusher"},
      {"overlapping runs", bad_runs, 3000, DLSTATE_SIZE_ONLY, 0, "pusher"},
      {"size beyond 8 TiB", state_record(0, "", {}).replace(12, 4, "\x01\x08\x00\x00", 4).substr(0, 36), 1,
       DLSTATE_UNUSABLE, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, c.record);
    binary_file f;
    ASSERT_EQ(f.open_read(path), 0);
    dlstate_record rec;
    chunk_map m;
    EXPECT_EQ(dlstate_read(f, c.data_chunks, rec, m), c.result);
    EXPECT_EQ(m.count(), c.count);
    if (c.result == DLSTATE_UNUSABLE) continue;
    // The map gets its size from the record even when its chunks were rejected, so it is ready for
    // a download that fetches everything again.
    EXPECT_EQ(m.size(), 3000u);
    EXPECT_STREQ(rec.peer_nick, c.nick);
    EXPECT_EQ(uint64_t(rec.size_low), size);
    if (c.count) {
      for (uint32_t p : present) EXPECT_TRUE(m.test(p)) << p;
    }
  }
}

// ---- a download driven reply by reply ----

TEST(XferRecv, FirstRequestNamesPeerFileAndFirstWindow) {
  // The nick is sent just when nickonxfers is on. The name digest covers the bare file name
  // without "sub/", while the local path does keep the directory.
  const struct {
    const char* nickonxfers;
    const char* nick;
  } cases[] = {{"1", "srv"}, {"0", ""}};
  for (const auto& c : cases) {
    recv_node n;
    n.ctx().settings->set_string("nickonxfers", c.nickonxfers);
    xfer_recv* d = n.start("sub/f.bin");
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->result);
    const std::vector<filerequest> sent = n.take_requests();
    ASSERT_EQ(sent.size(), 1u);
    const filerequest& r = sent[0];
    EXPECT_EQ(r.mode, FILEREQ_MODE_DATA);
    EXPECT_EQ(hex_string(r.dest_id, 16), recvtest::kPeerHex);
    EXPECT_EQ(r.file_id, 7);
    EXPECT_EQ(std::vector<uint8_t>(r.name_sha, r.name_sha + 20), xfertest::sha1_of("f.bin"));
    EXPECT_STREQ(r.nick, c.nick);
    EXPECT_EQ(r.ip, 0u);  // no listener: no direct link offered
    EXPECT_EQ(chunks_of(r), range(0, 32));
    // The file's size isn't known from a header yet, so 64 chunks are assumed. The first window
    // asks for 32 of them, and both target and state file exist before any reply has come.
    EXPECT_EQ(d->chunk_count, 64u);
    EXPECT_EQ(d->window, 32);
    EXPECT_EQ(d->outstanding, XFER_RECV_NO_HEADER);
    EXPECT_TRUE(exists(n.path("sub/f.bin")));
    EXPECT_TRUE(exists(state_of(n.path("sub/f.bin"))));
  }
}

// Only the first request offers the address of this node's listener.
TEST(XferRecv, FirstRequestOffersADirectLink) {
  const uint32_t ext = ipv4_to_net(0x08080404u);
  const struct {
    // The address is offered when direct transfers and routing are on, an external address is
    // known and forceip_mode is 1 or 2. Each refusing row changes one of these conditions.
    const char* what;
    int32_t forceip_mode;
    const char* directxfers;
    int32_t route;
    uint32_t external;
    bool offered;
  } cases[] = {
      {"external address", 2, "1", 1, ext, true},
      {"forced address", 1, "1", 1, ext, true},
      {"no external address yet", 2, "1", 1, IPV4_NONE, false},
      {"socket address unreadable", 0, "1", 1, ext, false},
      {"other mode", 3, "1", 1, ext, false},
      {"direct transfers off", 2, "0", 1, ext, false},
      {"not routing", 2, "1", 0, ext, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recv_node n;
    // Port 0 lets the system pick a free port, so the real one has to be read back before it can
    // be expected in the request.
    n.ctx().listener = std::make_unique<C_Listen>(n.ctx(), 0);
    ASSERT_TRUE(n.ctx().listener->listening());
    n.ctx().listen_port = n.ctx().listener->bound_port();
    n.ctx().prof.forceip_mode = c.forceip_mode;
    n.ctx().prof.route = c.route;
    n.ctx().external_address = c.external;
    n.ctx().settings->set_string("directxfers", c.directxfers);
    xfer_recv* d = n.start("f.bin");
    n.header_for(pattern(100 * CHUNK, 1), 32);
    // 31 seconds of silence after the header bring out a second request, which must carry no
    // address although the conditions still hold.
    n.clock.advance_seconds(31);
    n.step();
    const std::vector<filerequest> sent = n.take_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].ip, c.offered ? ext : 0u);
    EXPECT_EQ(sent[0].port, c.offered ? n.ctx().listen_port : 0);
    EXPECT_EQ(sent[1].ip, 0u);
    EXPECT_EQ(sent[1].port, 0);
    n.ctx().downloads.clear();
    (void)d;
  }
}

TEST(XferRecv, SmallFileCompletesWithOneRequest) {
  recv_node n;
  // 9 * 4096 + 3136 is 40,000 bytes: nine full chunks and a short tenth.
  const std::string data = pattern(9 * CHUNK + 3136, 1);
  xfer_recv* d = n.start("f.bin");
  ASSERT_EQ(n.take_requests().size(), 1u);
  uint8_t guid[16];
  // The guid is saved before any reply because the completion request must name the data request
  // it belongs to, and d is gone after the step below.
  std::memcpy(guid, d->last_request_guid, 16);
  n.header_for(data, 10, 1000000000u);
  for (uint32_t c = 0; c < 9; c++) n.chunk_of(data, c);
  // The last chunk padded to a whole chunk: the file is cut to its size.
  n.chunk(9, data.substr(9 * CHUNK) + std::string(CHUNK - 3136, 'Z'));
  // The last chunk finishes the download within its own delivery, without a tick. The completion
  // request goes out at the same moment.
  EXPECT_TRUE(d->finished);
  EXPECT_FALSE(d->result);
  const std::vector<filerequest> sent = n.take_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mode, FILEREQ_MODE_COMPLETED);
  EXPECT_EQ(std::memcmp(sent[0].xfer_id, guid, 16), 0);
  EXPECT_EQ(sent[0].file_id, 7);

  // This step removes the finished download. The cut to the real size, the announced file time,
  // the removal of the state file and the success line are all checked after it.
  n.step();
  EXPECT_TRUE(n.ctx().downloads.empty());
  EXPECT_EQ(read_file(n.path("f.bin")), data);
  EXPECT_EQ(stat_path(n.path("f.bin")).mtime, 1000000000u);
  EXPECT_FALSE(exists(state_of(n.path("f.bin"))));
  EXPECT_EQ(n.lines("Successfully downloaded file\"" + n.path("f.bin") + "\" from pusher", 1), 1);
}

// An empty file is one chunk of zero bytes, and that chunk has to arrive. Without it the download
// would count as having received nothing, and the empty target would be removed as in the timeout
// test.
TEST(XferRecv, EmptyFileIsOneEmptyChunk) {
  recv_node n;
  xfer_recv* d = n.start("empty");
  n.header_for("", 1, 1000000000u);
  n.chunk(0, "");
  EXPECT_TRUE(d->finished);
  EXPECT_FALSE(d->result);
  n.step();
  // Finished, so the empty file stays.
  EXPECT_TRUE(exists(n.path("empty")));
  EXPECT_EQ(stat_path(n.path("empty")).size, 0);
  EXPECT_FALSE(exists(state_of(n.path("empty"))));
}

// The window follows how much of each request arrived.
TEST(XferRecv, WindowAdaptsToWhatArrived) {
  // A full window grows by a quarter, 32 to 40. Otherwise it shrinks to what arrived, so 30 of 32
  // gives 30, but not below 4. Missing chunks are asked for first: with 5 and 17 lost, the next
  // request holds those two and the 28 chunks from 32 to 59.
  const struct {
    const char* what;
    std::vector<uint32_t> missing;  // of the first request's 32 chunks
    bool header;
    uint32_t wait;                  // seconds of silence before the next request
    int32_t window;
    std::vector<uint32_t> next;
  } cases[] = {
      {"all arrived", {}, true, 0, 40, range(32, 72)},
      {"30 of 32", {5, 17}, true, 31, 30, [] {
         std::vector<uint32_t> v{5, 17};
         for (uint32_t i = 32; i < 60; i++) v.push_back(i);
         return v;
       }()},
      {"header only", range(0, 32), true, 31, 4, range(0, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recv_node n;
    const std::string data = pattern(200 * CHUNK, 2);
    xfer_recv* d = n.start("f.bin");
    (void)n.take_requests();
    if (c.header) n.header_for(data, 32);
    for (uint32_t i = 0; i < 32; i++)
      if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end()) n.chunk_of(data, i);
    if (c.wait) {
      // At exactly 30 seconds nothing may be sent yet; the extra second passes the limit. The row
      // in which everything arrived needs no wait and sends its next request on the first step.
      n.clock.advance_seconds(c.wait - 1);
      n.step();
      EXPECT_TRUE(n.take_requests().empty()) << "a reply restarts a 30 s wait";
      n.clock.advance_seconds(1);
    }
    n.step();
    EXPECT_EQ(d->window, c.window);
    const std::vector<filerequest> sent = n.take_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(chunks_of(sent[0]), c.next);
    EXPECT_EQ(d->outstanding, XFER_RECV_AWAIT_HEADER);
  }
}

// Fractions are dropped: 50 grows to 62, not 62.5, and 62 would grow to 77 but stops at 64. The
// requests add up to 376 chunks, so a file of 400 keeps each of them full.
TEST(XferRecv, WindowGrowsByAQuarterUpTo64) {
  recv_node n;
  const std::string data = pattern(400 * CHUNK, 3);
  xfer_recv* d = n.start("f.bin");
  std::vector<int32_t> windows;
  for (int round = 0; round < 6; round++) {
    const std::vector<filerequest> sent = n.take_requests();
    ASSERT_EQ(sent.size(), 1u);
    n.header_for(data, uint32_t(sent[0].chunk_count()));
    for (uint32_t c : chunks_of(sent[0])) n.chunk_of(data, c);
    n.step();
    windows.push_back(d->window);
  }
  EXPECT_EQ(windows, (std::vector<int32_t>{40, 50, 62, 64, 64, 64}));
}

TEST(XferRecv, NoHeaderTimesOutAfterSixtySeconds) {
  recv_node n;
  ASSERT_TRUE(n.start("sub/f.bin"));
  // The limit must be exceeded, not just reached: at 60 seconds the download is still listed, at
  // 61 it is gone.
  n.clock.advance_seconds(60);
  n.step();
  ASSERT_EQ(n.ctx().downloads.size(), 1u);
  n.clock.advance_seconds(1);
  n.step();
  EXPECT_EQ(n.lines("File Recv: " + n.path("sub/f.bin") + ": Timed out @ 0%", 5), 1);
  EXPECT_TRUE(n.ctx().downloads.empty());
  // Nothing arrived: no empty file, state file or directory is left.
  EXPECT_TRUE(fs::is_empty(n.dl));
}

TEST(XferRecv, UnansweredRequestTimesOutAndKeepsState) {
  recv_node n;
  const std::string data = pattern(64 * CHUNK, 4);
  xfer_recv* d = n.start("f.bin");
  n.header_for(data, 32);
  for (uint32_t c = 0; c < 32; c++) n.chunk_of(data, c);
  n.step();  // all arrived: the next request goes at once
  ASSERT_EQ(n.take_requests().size(), 2u);
  n.clock.advance_seconds(61);
  // tick() is called directly because step() would also drop the ended download, and its result
  // could no longer be read.
  EXPECT_TRUE(d->tick());
  // The percentage is the share of chunks present, 32 of 64. The timeout runs from the second
  // request, which was sent as soon as the first window was complete.
  EXPECT_EQ(*d->result, "Timed out @ 50%");
  EXPECT_EQ(n.lines("File Recv: " + n.path("f.bin") + ": Timed out @ 50%", 5), 1);
  n.step();
  EXPECT_TRUE(n.ctx().downloads.empty());
  // A timed-out download that received data keeps both the partial file and a current state
  // record, so that a later push can resume it.
  EXPECT_EQ(read_file(state_of(n.path("f.bin"))), state_record(data.size(), data, range(0, 32)));
  EXPECT_EQ(read_file(n.path("f.bin")), data.substr(0, 32 * CHUNK));
}

TEST(XferRecv, StateIsRewrittenOnceAMinute) {
  recv_node n;
  const std::string data = pattern(100 * CHUNK, 5);
  n.start("f.bin");
  n.header_for(data, 32);
  n.chunk_of(data, 0);
  n.chunk_of(data, 2);
  n.clock.advance_seconds(60);
  n.step();
  // The state file is created empty at the start and filled at the first save. At 60 seconds it's
  // still empty; the next second triggers the save with chunks 0 and 2.
  EXPECT_EQ(read_file(state_of(n.path("f.bin"))), "") << "not before the minute is over";
  n.clock.advance_seconds(1);
  n.step();
  EXPECT_EQ(read_file(state_of(n.path("f.bin"))), state_record(data.size(), data, {0, 2}));
}

// Chunk 3 is left out in the first run, so the resumed one has a gap as well as a missing tail.
// The file has 101 chunks, the last of them 10 bytes long.
TEST(XferRecv, ResumeSkipsChunksAlreadyPresent) {
  recv_node n;
  const std::string data = pattern(100 * CHUNK + 10, 6);
  std::vector<uint32_t> have;
  {
    n.start("f.bin");
    n.header_for(data, 32);
    for (uint32_t c = 0; c < 32; c++)
      if (c != 3) {
        n.chunk_of(data, c);
        have.push_back(c);
      }
    // Destroying a running download writes its state, without waiting for the periodic save. The
    // record below depends on that.
    n.ctx().downloads.clear();  // the node goes away mid-transfer
  }
  EXPECT_EQ(read_file(state_of(n.path("f.bin"))), state_record(data.size(), data, have));

  (void)n.take_requests();
  xfer_recv* d = n.start("f.bin");
  EXPECT_EQ(d->target_path, n.path("f.bin"));
  EXPECT_EQ(d->present, 31u);
  EXPECT_STREQ(d->peer_nick, "pusher");
  std::vector<filerequest> sent = n.take_requests();
  ASSERT_EQ(sent.size(), 1u);
  // The window is 32 again after a resume: the gap at 3 comes first, then the 31 chunks from 32 to
  // 62.
  std::vector<uint32_t> want{3};
  for (uint32_t i = 32; i < 63; i++) want.push_back(i);
  EXPECT_EQ(chunks_of(sent[0]), want);
  n.header_for(data, 32);
  EXPECT_EQ(d->present, 31u) << "same size and digest: nothing starts over";
  // The bound keeps a download that makes no progress from looping for good. 70 chunks are
  // missing, so a request of 32 and one of 38 are enough.
  for (int guard = 0; guard < 10; guard++) {
    for (uint32_t c : chunks_of(sent[0])) n.chunk_of(data, c);
    // Leaves before the step, which would remove the finished download while d is still needed.
    if (d->finished) break;
    n.step();
    sent = n.take_requests();
    ASSERT_EQ(sent.size(), 1u);
    for (uint32_t c : chunks_of(sent[0])) EXPECT_TRUE(std::find(have.begin(), have.end(), c) == have.end()) << c;
    n.header_for(data, uint32_t(sent[0].chunk_count()));
  }
  ASSERT_TRUE(d->finished);
  EXPECT_FALSE(d->result);
  n.step();
  EXPECT_EQ(read_file(n.path("f.bin")), data);
  EXPECT_FALSE(exists(state_of(n.path("f.bin"))));
}

// A header that disagrees with the resumed state means another file: start
// over from chunk 0, and only once.
TEST(XferRecv, ChangedSizeOrDigestStartsOver) {
  // The state claims 40 of 100 chunks. A header that differs in size or digest discards them,
  // while a header without a digest is no contradiction and keeps them.
  const std::string old_data = pattern(100 * CHUNK, 7);
  const struct {
    const char* what;
    uint64_t size;
    std::string sha_of;
    bool restart;
  } cases[] = {
      {"same", old_data.size(), old_data, false},
      {"no digest announced", old_data.size(), "", false},
      {"other size", old_data.size() + 1, old_data, true},
      {"other digest", old_data.size(), "changed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recv_node n;
    write_file(n.path("f.bin"), old_data.substr(0, 40 * CHUNK));
    write_file(state_of(n.path("f.bin")), state_record(old_data.size(), old_data, range(0, 40)));
    xfer_recv* d = n.start("f.bin");
    ASSERT_EQ(d->present, 40u);
    EXPECT_EQ(chunks_of(n.take_requests()[0]), range(40, 72));
    n.header(c.size, c.sha_of, 32);
    EXPECT_EQ(d->present, c.restart ? 0u : 40u);
    // The window asked for chunks 40 to 71. After a restart those requests are out of date, and
    // the next one, sent after the silence, must begin at chunk 0.
    n.clock.advance_seconds(31);
    n.step();
    const std::vector<filerequest> sent = n.take_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].chunk(0), c.restart ? 0u : 40u);
    // Once taken over, the same values are no change any more.
    n.header(c.size, c.sha_of, 4);
    // Repeating the same header before and after a chunk must not discard that chunk. The count
    // ends at 1 after a restart and at 41 otherwise. The chunk's content doesn't matter here, just
    // its full length.
    n.chunk(sent[0].chunk(0), old_data.substr(0, CHUNK));
    n.header(c.size, c.sha_of, 4);
    EXPECT_EQ(d->present, 1u + (c.restart ? 0u : 40u));
  }
}

// Records of earlier releases (runs layout) resume as the current ones do;
// what is broken in either is ignored as far as it goes.
TEST(XferRecv, BrokenStateFilesAreIgnored) {
  const std::string data = pattern(20 * CHUNK, 8);
  const std::string good = state_record(data.size(), data, {0, 1, 2});
  const std::string good_runs = runs_record(data.size(), data, {0, 1, 2});
  std::string bad_magic = good;
  bad_magic[0] = 0;
  std::string bad_version = good;
  bad_version[4] = 3;
  std::string stray_bits = good;
  // Byte 2 of the bitmap covers chunks 16 to 23. The value 0xF1 sets chunk 16 and the bits for 20
  // to 23, which a file of 20 chunks doesn't have.
  stray_bits[DLSTATE_FIXED_LEN + 2] = char(0xF0 | 0x01);  // chunk 16 and bits past chunk 19
  // The damage decides how much is used. A missing nick costs nothing else, broken chunk data
  // keeps the size but no chunk, and a broken fixed part leaves the 64 chunks assumed for an
  // unknown size. Stray bits past the last chunk are dropped, so 0, 1, 2 and 16 give 4 present,
  // provided the target is long enough to contain chunk 16.
  const struct {
    const char* what;
    std::string state;
    uint32_t target_chunks;  // 0: no target file
    uint32_t chunk_count, present;
    const char* nick;
  } cases[] = {
      {"good", good, 3, 20, 3, "pusher"},
      {"good, runs", good_runs, 3, 20, 3, "pusher"},
      {"no nick", good.substr(0, good.size() - 31), 3, 20, 3, ""},
      {"short bitmap", good.substr(0, DLSTATE_FIXED_LEN + 1), 3, 20, 0, ""},
      {"short runs", good_runs.substr(0, good_runs.size() - 1), 3, 20, 0, ""},
      {"short fixed part", good.substr(0, 20), 3, 64, 0, ""},
      {"wrong magic", bad_magic, 3, 64, 0, ""},
      {"wrong version", bad_version, 3, 64, 0, ""},
      {"bits past the last chunk", stray_bits, 17, 20, 4, "pusher"},
      // Chunk 16 cannot be present in a target of 3 chunks' length.
      {"bits past the target's data", stray_bits, 3, 20, 0, ""},
      {"state without target", good, 0, 64, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recv_node n;
    if (c.target_chunks) write_file(n.path("f.bin"), data.substr(0, c.target_chunks * CHUNK));
    write_file(state_of(n.path("f.bin")), c.state);
    xfer_recv* d = n.start("f.bin");
    ASSERT_FALSE(d->result);
    EXPECT_EQ(d->target_path, n.path("f.bin"));
    EXPECT_EQ(d->chunk_count, c.chunk_count);
    EXPECT_EQ(d->present, c.present);
    EXPECT_STREQ(d->peer_nick, c.nick);
    // Without a target file the record describes data that isn't there. It's replaced by an empty
    // state file, so its chunks can't be taken as present later.
    if (!c.target_chunks) {
      EXPECT_EQ(read_file(state_of(n.path("f.bin"))), "") << "replaced";
    }
  }
}

TEST(XferRecv, ErrorReplyBeforeAnyChunkLeavesNothing) {
  // Code 2 is reported as an abort by the other side. The other codes tried here, 0 included, read
  // as a missing file.
  const struct {
    int code;
    const char* result;
  } cases[] = {{0, "File not found"}, {1, "File not found"}, {2, "Aborted by remote"}, {3, "File not found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    recv_node n;
    ASSERT_EQ(make_directory(n.path("keep")), 0);
    write_file(n.path("keep/other"), "x");
    // "keep" exists with another file in it, while "new" and "deeper" are made for this download.
    // Cleaning up has to remove the two created folders and stop at the one that was there before.
    xfer_recv* d = n.start("keep/new/deeper/f.bin");
    ASSERT_TRUE(exists(n.path("keep/new/deeper/f.bin")));
    n.error(c.code);
    EXPECT_EQ(*d->result, c.result);
    n.step();
    EXPECT_TRUE(n.ctx().downloads.empty());
    EXPECT_FALSE(exists(n.path("keep/new")));
    EXPECT_TRUE(exists(n.path("keep/other")));
  }
}

// Valid indexes for ten chunks are 0 to 9, so 10 is already out of range. The index is treated as
// signed: 0x80000000 arrives as a negative number and must be caught by the lower bound, not slip
// past a check of the upper one.
TEST(XferRecv, ProtocolFaultsEndTheDownload) {
  const struct {
    const char* what;
    bool header;
    int32_t chunk;
    const char* result;
    const char* line;
  } cases[] = {
      {"chunk before header", false, 0, "data with no header", "xfer_recv: got data with no header"},
      {"chunk past the end", true, 10, "idx out of range", "xfer_recv: idx out of range (10, top is 10)"},
      {"negative chunk", true, int32_t(0x80000000u), "idx out of range",
       "xfer_recv: idx out of range (-2147483648, top is 10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recv_node n;
    const std::string data = pattern(10 * CHUNK, 9);
    xfer_recv* d = n.start("f.bin");
    if (c.header) n.header_for(data, 10);
    n.chunk(uint32_t(c.chunk), "abc");
    EXPECT_EQ(*d->result, c.result);
    EXPECT_EQ(n.lines(c.line, 4), 1);
    // Further replies are dropped.
    n.chunk_of(data, 0);
    // Once a result is set, even a correct chunk is not counted, so a download that has failed
    // can't come back to life.
    EXPECT_EQ(d->present, 0u);
  }
}

TEST(XferRecv, ShortChunksAreWrittenButFetchedAgain) {
  recv_node n;
  const std::string data = pattern(9 * CHUNK + 3136, 10);
  xfer_recv* d = n.start("f.bin");
  n.header_for(data, 10);
  // A chunk counts as present only at its full length. 100 bytes of chunk 3 reach the file, but
  // the chunk stays on the list to be fetched.
  n.chunk(3, data.substr(3 * CHUNK, 100));
  EXPECT_EQ(n.lines("xfer_recv: chunk 3, got size of 100 and should have been 4096 (was valid=0)", 4), 1);
  n.chunk_of(data, 4);
  // Chunk 4 was already complete, and a short repeat doesn't take that away: it is one of the 8
  // present below and isn't asked for again. The 16 in the log line is its bit in the bitmap byte,
  // 1 << 4.
  n.chunk(4, data.substr(4 * CHUNK, 5));
  EXPECT_EQ(n.lines("xfer_recv: chunk 4, got size of 5 and should have been 4096 (was valid=16)", 4), 1);
  // The last chunk is measured against its own length of 3136, not 4096. With 1000 bytes written
  // the file ends at 9 * 4096 + 1000 until the chunk is fetched again.
  n.chunk(9, data.substr(9 * CHUNK, 1000));
  EXPECT_EQ(n.lines("xfer_recv: chunk 9, got size of 1000 and should have been 3136 (was valid=0)", 4), 1);
  for (uint32_t c : {0u, 1u, 2u, 5u, 6u, 7u, 8u}) n.chunk_of(data, c);
  EXPECT_FALSE(d->finished);
  EXPECT_EQ(d->present, 8u);
  EXPECT_EQ(stat_path(n.path("f.bin")).size, int64_t(9 * CHUNK + 1000)) << "the short data is written";
  n.clock.advance_seconds(31);
  n.step();
  const std::vector<filerequest> sent = n.take_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(chunks_of(sent[1]), (std::vector<uint32_t>{3, 9}));
  n.header_for(data, 2);
  n.chunk_of(data, 3);
  n.chunk_of(data, 9);
  EXPECT_TRUE(d->finished);
  EXPECT_FALSE(d->result);
  n.step();
  EXPECT_EQ(read_file(n.path("f.bin")), data);
}

TEST(XferRecv, DigestIsCheckedAtTheEnd) {
  const std::string data = pattern(3 * CHUNK + 5, 11);
  const struct {
    const char* what;
    std::string sha_of;
    const char* result;  // nullptr: success
  } cases[] = {{"matching", data, nullptr}, {"none announced", "", nullptr}, {"different", "other", "SHA mismatch"}};
  // A fast node hashes chunks that arrive in order as they are written;
  // out of order it reads the file back, as a default node always does.
  const struct {
    const char* how;
    bool fast;
    std::vector<uint32_t> order;
  } ways[] = {{"default node", false, {0, 1, 2, 3}},
              {"fast, in order", true, {0, 1, 2, 3}},
              {"fast, two swapped", true, {0, 2, 1, 3}},
              {"fast, last first", true, {3, 2, 1, 0}}};
  // Runs each of the 3 digests with each of the 4 delivery ways. k / 4 picks the digest and k % 4
  // the way, so k = 6 is "none announced" with two chunks swapped.
  for (size_t k = 0; k < std::size(cases) * std::size(ways); k++) {
    const auto& c = cases[k / std::size(ways)];
    const auto& w = ways[k % std::size(ways)];
    SCOPED_TRACE(std::string(c.what) + ", " + w.how);
    recv_node n;
    n.ctx().digest_time.time_only = w.fast;
    xfer_recv* d = n.start("f.bin");
    n.header(data.size(), c.sha_of, 4, 1000000000u);
    for (uint32_t i : w.order) n.chunk_of(data, i);
    EXPECT_TRUE(d->finished);
    EXPECT_EQ(d->result.has_value(), c.result != nullptr);
    if (c.result) {
      EXPECT_EQ(*d->result, c.result);
    }
    // The completion request goes out on a mismatch too. The pusher's work is done either way; the
    // digest result concerns the local file.
    EXPECT_EQ(n.take_requests().back().mode, FILEREQ_MODE_COMPLETED);
    n.step();
    const std::string path = n.path("f.bin");
    EXPECT_EQ(n.lines("File Recv: " + path + ": SHA mismatch", 4), c.result ? 1 : 0);
    EXPECT_EQ(n.lines("Successfully downloaded file\"" + path + "\" from pusher", 1), c.result ? 0 : 1);
    // The data is kept either way, with its size and time; a mismatch
    // never under the file's own name.
    const std::string kept = c.result ? path + ".KESTABAD" : path;
    // After a mismatch the data is found just under the name ending in .KESTABAD. Nobody can take
    // it for the good file, and its own name is free again.
    EXPECT_EQ(exists(path), !c.result);
    EXPECT_EQ(read_file(kept), data);
    EXPECT_EQ(stat_path(kept).mtime, 1000000000u);
    EXPECT_EQ(n.lines("File Recv: " + path + ": kept as " + kept, 4), c.result ? 1 : 0);
    EXPECT_FALSE(exists(state_of(path)));
  }
}

// A resumed download gets no digest from the pusher (chunk 0 is not asked
// for again); the digest its first run recorded still checks the result.
TEST(XferRecv, ResumedDownloadIsCheckedAgainstTheRecordedDigest) {
  // The first run records the digest of data and receives half of the chunks. The second header
  // announces no digest, so a changed second half can be noticed only through the recorded one.
  const std::string data = pattern(10 * CHUNK, 12);
  const struct {
    const char* what;
    std::string second_half;  // what the pusher sends after the resume
    bool mismatch;
  } cases[] = {{"same file", data, false}, {"content changed", pattern(10 * CHUNK, 13), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recv_node n;
    {
      n.start("f.bin");
      n.header_for(data, 10);
      for (uint32_t i = 0; i < 5; i++) n.chunk_of(data, i);
      n.ctx().downloads.clear();
    }
    (void)n.take_requests();
    xfer_recv* d = n.start("f.bin");
    // The size is unchanged and no digest is given, so the five chunks stay present and the
    // recorded digest stays in force.
    n.header(data.size(), "", 5, 1000000000u);
    for (uint32_t i = 5; i < 10; i++) n.chunk_of(c.second_half, i);
    ASSERT_TRUE(d->finished);
    EXPECT_EQ(d->result.has_value(), c.mismatch);
    if (c.mismatch) {
      EXPECT_EQ(*d->result, "SHA mismatch");
    }
  }
}

// Replies are matched by the guid of the request they answer. After a new request, data and errors
// under the old guid must leave the download as it is.
TEST(XferRecv, RepliesToOtherRequestsAreIgnored) {
  recv_node n;
  const std::string data = pattern(100 * CHUNK, 12);
  xfer_recv* d = n.start("f.bin");
  uint8_t first[16];
  std::memcpy(first, d->last_request_guid, 16);
  n.header_for(data, 32);
  for (uint32_t c = 0; c < 32; c++) n.chunk_of(data, c);
  n.step();  // the next request has a new GUID
  ASSERT_NE(std::memcmp(first, d->last_request_guid, 16), 0);
  auto late = std::make_unique<filesendreply>();
  // Chunk 50 lies in the window now being waited for, 32 to 71, so its index alone wouldn't show
  // that the reply is late.
  late->chunk = 50;
  n.deliver(*late, first);
  filesendreply err;
  err.error = 1;
  // A late error must not end the download either: the request it answers has already been served
  // in full.
  n.deliver(err, first);
  EXPECT_FALSE(d->result);
  EXPECT_EQ(d->present, 32u);
}

// ---- choosing the target ----

TEST(XferRecvNaming, FinishedFilesAreNotOverwritten) {
  // With download_only_on set to 1 a taken name is refused; with 0 a number from 2 upwards goes in
  // front of the last dot of the file name. Dots in a directory name don't count, so "a.b/c"
  // becomes "a.b/c.2". A directory of that name also makes the name taken.
  const struct {
    const char* what;
    std::vector<std::string> existing;  // finished files (no state file)
    const char* name;
    const char* only_on;
    const char* target;  // nullptr: "File already exists"
  } cases[] = {
      {"free", {}, "f.bin", "1", "f.bin"},
      {"taken", {"f.bin"}, "f.bin", "1", nullptr},
      {"numbered", {"f.bin"}, "f.bin", "0", "f.2.bin"},
      {"numbered twice", {"f.bin", "f.2.bin"}, "f.bin", "0", "f.3.bin"},
      {"no extension", {"README"}, "README", "0", "README.2"},
      {"dot file", {".bashrc"}, ".bashrc", "0", ".2.bashrc"},
      {"dotted directory", {"a.b/c"}, "a.b/c", "0", "a.b/c.2"},
      {"a directory of that name", {"d/"}, "d", "0", "d.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recv_node n;
    n.ctx().settings->set_string("download_only_on", c.only_on);
    for (const std::string& e : c.existing) {
      fs::create_directories(fs::path(n.path(e)).parent_path());
      // A trailing slash in the table marks an entry to be created as a directory instead of a
      // file.
      if (e.back() == '/')
        fs::create_directory(n.path(e));
      else
        write_file(n.path(e), "old");
    }
    xfer_recv* d = n.start(c.name);
    const std::vector<filerequest> sent = n.take_requests();
    ASSERT_EQ(sent.size(), 1u);
    if (c.target) {
      EXPECT_FALSE(d->result);
      EXPECT_EQ(d->target_path, n.path(c.target));
      EXPECT_EQ(sent[0].mode, FILEREQ_MODE_DATA);
    } else {
      EXPECT_EQ(*d->result, "File already exists");
      EXPECT_EQ(sent[0].mode, 3);  // tells the pushing node we refuse it
      EXPECT_EQ(sent[0].file_id, 7);
    }
    // The downloads are destroyed before the old files are read, so the check also covers their
    // clean-up, which must not remove or shorten a file that was there before.
    n.ctx().downloads.clear();
    for (const std::string& e : c.existing)
      if (e.back() != '/') {
        EXPECT_EQ(read_file(n.path(e)), "old");
      }
  }
}

// The plain name and the numbers 2 to 255 are taken. The search then gives up instead of trying
// 256, which puts a bound on the file system calls for one push.
TEST(XferRecvNaming, NumberingStopsAt255) {
  recv_node n;
  n.ctx().settings->set_string("download_only_on", "0");
  write_file(n.path("f.bin"), "old");
  for (int i = 2; i <= 255; i++) write_file(n.path("f." + std::to_string(i) + ".bin"), "old");
  xfer_recv* d = n.start("f.bin");
  EXPECT_EQ(*d->result, "File already exists");
  EXPECT_FALSE(exists(n.path("f.256.bin")));
}

TEST(XferRecvNaming, NameTheFileSystemRefuses) {
  recv_node n;
  // A name of 304 characters is longer than common file systems allow for one path part. The
  // failed open must end the download without leaving anything in the folder.
  xfer_recv* d = n.start(std::string(300, 'x') + ".bin");
  EXPECT_EQ(*d->result, "Error opening output file");
  n.ctx().downloads.clear();
  EXPECT_TRUE(fs::is_empty(n.dl));
}

TEST(XferRecvNaming, MalformedKeyCreatesNothing) {
  // A key is 32 upper-case hex digits, a colon and a file id. The rows try an empty key, a missing
  // id, lower-case digits, a letter that isn't hex and a short id. As the key is checked first,
  // not even the "sub" folder is created, and there is no valid address to send a refusal to.
  for (const char* key : {"", "00112233445566778899AABBCCDDEEFF:", "00112233445566778899aabbccddeeff:7",
                          "00112233445566778899AABBCCDDEEFG:7", "short:7"}) {
    SCOPED_TRACE(key);
    recv_node n;
    xfer_recv* d = n.start("sub/f.bin", key);
    EXPECT_EQ(*d->result, "Malformed address");
    EXPECT_TRUE(n.take_requests().empty());
    EXPECT_TRUE(fs::is_empty(n.dl));
  }
}

// Names reaching the download directly (not through the upload request's
// gate) are checked again before anything is created.
TEST(XferRecvNaming, UnsafeNamesNeverLeaveTheDownloadDirectory) {
  for (const char* name : {"../x", "..", "/etc/x", "a\\..\\..\\x", "a/../../x", "a/", "a\\", ".", "x/.", ""}) {
    SCOPED_TRACE(name);
    recv_node n;
    xfer_recv* d = n.start(name);
    EXPECT_EQ(*d->result, "Invalid file name");
    EXPECT_TRUE(n.take_requests().empty());
    EXPECT_TRUE(fs::is_empty(n.dl));
    // The temporary folder must still hold exactly one entry, the download folder. A file created
    // one level up by "../x" would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(n.tmp.path()), fs::directory_iterator()), 1);
  }
}

TEST(XferRecvNaming, SymbolicLinksAreNotFollowed) {
  recv_node n;
  // Two downloads from the same peer stay open in this test, so the limit per node is switched
  // off.
  n.ctx().settings->set_string("recv_maxdl_host", "0");
  SKIP_WITHOUT_SYMLINKS(n.tmp.path());
  const std::string outside = n.tmp.file("outside");
  ASSERT_EQ(make_directory(outside), 0);
  write_file(outside + "/file", "precious");
  // One link leads to a folder, one to an existing file, and the third stands where a state file
  // would go and points to a file that doesn't exist. Following it would create "state" outside
  // the download folder.
  fs::create_directory_symlink(outside, n.path("linkdir"));
  fs::create_symlink(outside + "/file", n.path("x.bin"));
  fs::create_symlink(outside + "/state", n.path("y.bin.KESTASTATE"));

  xfer_recv* through_dir = n.start("linkdir/file");
  EXPECT_EQ(*through_dir->result, "Error opening output file");
  // Here the part behind the link doesn't exist yet. The refusal has to come before the folder is
  // created, or "new" would appear outside, which is checked at the end.
  xfer_recv* deeper = n.start("linkdir/new/file");
  EXPECT_EQ(*deeper->result, "Error opening output file");
  xfer_recv* target_link = n.start("x.bin");
  // A link in the target's place counts as a taken name, whatever it points to. With numbering on,
  // the download moves to "x.2.bin" beside it.
  EXPECT_EQ(*target_link->result, "File already exists");
  n.ctx().settings->set_string("download_only_on", "0");
  xfer_recv* numbered = n.start("x.bin");
  EXPECT_EQ(numbered->target_path, n.path("x.2.bin"));

  // A planted state file link is neither read nor written through.
  xfer_recv* state_link = n.start("y.bin");
  ASSERT_FALSE(state_link->result);
  // Without a usable state file the download still runs; it just can't be resumed. The ELOOP text
  // in the log comes from an open that refuses to follow a link.
  EXPECT_FALSE(state_link->has_state);
  EXPECT_EQ(n.lines("File Recv: cannot write state file " + n.path("y.bin.KESTASTATE") + ": " +
                        os_error_text(ELOOP), 3), 1);
  n.ctx().downloads.clear();

  EXPECT_EQ(read_file(outside + "/file"), "precious");
  EXPECT_FALSE(exists(outside + "/state"));
  EXPECT_FALSE(exists(outside + "/new"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// ---- what a download costs before its data is there ----

// An announced size is checked against recv_maxsize and the free space of
// the download folder, in the upload request and again in the header.
TEST(XferRecvCost, AnnouncedSizeBeyondTheRoomIsRefused) {
  const uint64_t none = ~uint64_t(0);
  // Just below the limit on the number of chunks, so the refusal comes from the free space and not
  // from the chunk count. Since sizes are cut and not rounded, the log shows 8191 GB.
  const uint64_t huge = (uint64_t(1) << 43) - CHUNK;  // 8 TiB, no disk here has it free
  const uint64_t mib = uint64_t(1) << 20;
  // recv_maxsize counts in MiB and 0 turns it off. A size equal to the limit passes and one byte
  // more is refused. Rows without an offered size reach the same check later, when the header
  // names one.
  const struct {
    const char* what;
    const char* maxsize;
    uint64_t offered;  // none: the request gives no size
    uint64_t header;   // 0: no header is sent
    bool refused_at_offer, refused_at_header;
    const char* line;
  } cases[] = {
      {"fits", "0", 2 * mib, 2 * mib, false, false, nullptr},
      {"at recv_maxsize", "1", mib, mib, false, false, nullptr},
      {"offer beyond the disk", "0", huge, 0, true, false, "8191 GB announced, the download folder has "},
      {"header beyond the disk", "0", none, huge, false, true, "8191 GB announced, the download folder has "},
      {"offer beyond recv_maxsize", "1", mib + 1, 0, true, false, "1.0 MB announced, more than recv_maxsize (1 MB)"},
      {"header beyond recv_maxsize", "1", none, 2 * mib, false, true, "2.0 MB announced, more than recv_maxsize (1 MB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recv_node n;
    n.ctx().settings->set_string("recv_maxsize", c.maxsize);
    xfer_recv* d = n.start("f.bin", recvtest::kKey, c.offered);
    std::vector<filerequest> sent = n.take_requests();
    ASSERT_EQ(sent.size(), 1u);
    if (c.refused_at_offer) {
      EXPECT_EQ(*d->result, XFER_RECV_TOO_LARGE);
      EXPECT_EQ(sent[0].mode, 3) << "the pushing node is told";
      EXPECT_TRUE(fs::is_empty(n.dl)) << "nothing is created";
    } else {
      EXPECT_FALSE(d->result);
    }
    if (c.header) {
      // The guid of the data request is kept, because a refusal after the header must name that
      // upload for the pusher to end it. A refusal at the offer has no upload to name yet.
      uint8_t first[16];
      std::memcpy(first, d->last_request_guid, 16);
      n.header(c.header, "", 32);
      if (c.refused_at_header) {
        EXPECT_EQ(*d->result, XFER_RECV_TOO_LARGE);
        sent = n.take_requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].mode, 3);
        EXPECT_EQ(std::memcmp(sent[0].xfer_id, first, 16), 0) << "names the upload, which then ends";
      } else {
        EXPECT_FALSE(d->result);
      }
    }
    int lines = 0;
    // Counts lines by prefix and part, since the amount of free space differs between machines.
    // c.line is tested before find(), which must not be given a null pointer.
    for (const auto& l : n.node.lines)
      lines += l.level == 4 && l.text.rfind("File Recv: ", 0) == 0 && c.line && l.text.find(c.line) != std::string::npos;
    EXPECT_EQ(lines, c.line ? 1 : 0);
    n.step();
    if (c.line) {
      EXPECT_TRUE(fs::is_empty(n.dl));
    }
  }
}

// The chunk map grows with the chunks that arrived, not with the size a
// header announces; the state record holds one bit per announced chunk.
TEST(XferRecvCost, MapGrowsWithTheData) {
  uint64_t free_bytes = 0;
  recv_node n;
  // 2^30 / 4096 gives 262,144 chunks, and one bit for each is 32,768 bytes.
  const uint64_t size = uint64_t(1) << 30;  // 262,144 chunks: a 32 KiB bitmap
  ASSERT_EQ(free_space(n.dl, free_bytes), 0);
  // The announced size has to pass the free space check, so a machine without enough room skips
  // the test instead of failing it. Asking for twice the size leaves a margin for other use of the
  // disk meanwhile.
  if (free_bytes < 2 * size) GTEST_SKIP() << "needs 2 GiB free for the size check";
  xfer_recv* d = n.start("f.bin");
  n.header(size, "", 32);
  ASSERT_FALSE(d->result);
  // A header alone must not make the node allocate a map for the size it claims. Memory is spent
  // when chunks arrive.
  EXPECT_EQ(d->chunks.memory_used(), 0u);
  n.clock.advance_seconds(61);
  n.step();
  EXPECT_EQ(read_file(state_of(n.path("f.bin"))), state_record(size, "", {}));

  const std::string data(CHUNK, 'x');
  for (uint32_t c : {0u, 1u, 2u, 200000u}) n.chunk(c, data);
  // Chunks 0 to 2 lie close together and 200000 far away, so two pages are enough. The 64 bytes
  // per page allow for bookkeeping.
  EXPECT_LE(d->chunks.memory_used(), 2 * (chunk_map::PAGE_BYTES + 64));
  n.clock.advance_seconds(61);
  n.step();
  EXPECT_EQ(read_file(state_of(n.path("f.bin"))), state_record(size, "", {0, 1, 2, 200000}));
  // 36 fixed bytes, the 32 KiB bitmap and 31 bytes of nick. The record has this length however few
  // chunks are present.
  EXPECT_EQ(stat_path(state_of(n.path("f.bin"))).size, int64_t(36 + 32768 + 31));
}

// A record that an earlier release left in the runs layout resumes and is
// written in the current layout at once.
TEST(XferRecv, OlderRunsRecordIsResumedAndRewritten) {
  const std::string data = pattern(20 * CHUNK, 9);
  recv_node n;
  write_file(n.path("f.bin"), data.substr(0, 12 * CHUNK));
  // The target holds 12 chunks, so the highest chunk claimed, 11, is within its data and the
  // record can be accepted whole.
  write_file(state_of(n.path("f.bin")), runs_record(data.size(), data, {0, 1, 2, 10, 11}));
  xfer_recv* d = n.start("f.bin");
  ASSERT_FALSE(d->result);
  EXPECT_EQ(d->present, 5u);
  // Read straight after the start with no step in between, which shows that the rewrite doesn't
  // wait for the periodic save.
  EXPECT_EQ(read_file(state_of(n.path("f.bin"))), state_record(data.size(), data, {0, 1, 2, 10, 11}));
  // The 15 missing chunks fit into one window of 32, so the first request asks for all of them,
  // skipping the two present runs.
  EXPECT_EQ(chunks_of(n.take_requests()[0]), (std::vector<uint32_t>{3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17, 18, 19}));
}

// ---- one target per download, resumed only for its own offer ----

TEST(XferRecvTakeover, ASecondPushNeverSharesTheTarget) {
  const std::string other_key = std::string("FFEEDDCCBBAA99887766554433221100") + ":9";
  const struct {
    const char* what;
    std::string second_key;
    const char* only_on;
    const char* second_target;  // nullptr: "File already exists"
  } cases[] = {
      {"another node", other_key, "1", nullptr},
      {"another node, numbered", other_key, "0", "f.2.bin"},
      {"the same node again", recvtest::kKey, "1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recv_node n;
    n.ctx().settings->set_string("download_only_on", c.only_on);
    n.ctx().settings->set_string("recv_maxdl_host", "0");
    // The two files differ in content, so a chunk written into the wrong target would show in the
    // final comparison.
    const std::string a = pattern(40 * CHUNK, 21), b = pattern(40 * CHUNK, 22);
    xfer_recv* first = n.start("f.bin");
    n.header_for(a, 32);
    for (uint32_t i = 0; i < 10; i++) n.chunk_of(a, i);
    // Delivers d's chunks from `from` on, in its two requests of 32 and 8.
    auto fetch_rest = [&](xfer_recv* d, const std::string& data, uint32_t from) {
      // Replies go to the download named by n.to. With two running at once, it has to be set
      // before chunks are delivered.
      n.to = d;
      for (uint32_t i = from; i < 32; i++) n.chunk_of(data, i);
      n.clock.advance_seconds(1);
      // The first 32 chunks are complete at this point, so the step sends the request for 32 to
      // 39. Replies to those would have no matching request before it.
      n.step();
      for (uint32_t i = 32; i < 40; i++) n.chunk_of(data, i);
      EXPECT_TRUE(d->finished);
      EXPECT_FALSE(d->result);
    };
    xfer_recv* second = n.start("f.bin", c.second_key);
    if (!c.second_target) {
      // The first download is still running and owns the name and its state file. A second push
      // must not resume from that state, even when it comes from the same node with the same key.
      EXPECT_EQ(*second->result, "File already exists");
    } else {
      ASSERT_FALSE(second->result);
      EXPECT_EQ(second->target_path, n.path(c.second_target));
      n.to = second;
      n.header_for(b, 32);
      fetch_rest(second, b, 0);
    }
    fetch_rest(first, a, 10);
    // The pointer is cleared before the step, which removes the finished downloads it might refer
    // to.
    n.to = nullptr;
    n.step();
    EXPECT_EQ(read_file(n.path("f.bin")), a);
    if (c.second_target) {
      EXPECT_EQ(read_file(n.path(c.second_target)), b);
    }
  }
}

// A state file beside the name is resumed only when it belongs to the same
// offer: the same sender (its nick, or its client id in an older record
// that names one) and the same size.
TEST(XferRecvTakeover, ResumeOnlyFromTheSameOffer) {
  const std::string data = pattern(20 * CHUNK, 23);
  const std::string other_key = std::string("FFEEDDCCBBAA99887766554433221100") + ":7";
  const uint64_t none = ~uint64_t(0);
  // The sender decides whether the name may be used at all, the size whether the chunks are kept:
  // another size from the same sender starts "f.bin" over with 0 present. When the record holds a
  // client id, that id outweighs the nick, so "eve" with the recorded id resumes, but "pusher"
  // with another id doesn't.
  const struct {
    const char* what;
    std::string state;
    std::string key;
    uint64_t offered;
    const char* nick;
    const char* target;  // nullptr: "File already exists"
    uint32_t present;
  } cases[] = {
      {"same sender and size", state_record(data.size(), data, {0, 1, 2}), recvtest::kKey, data.size(), "pusher",
       "f.bin", 3},
      {"no size offered", state_record(data.size(), data, {0, 1, 2}), recvtest::kKey, none, "pusher", "f.bin", 3},
      {"another size", state_record(data.size(), data, {0, 1, 2}), recvtest::kKey, data.size() + 1, "pusher",
       "f.bin", 0},
      {"another nick", state_record(data.size(), data, {0, 1, 2}), recvtest::kKey, none, "eve", nullptr, 0},
      // The record names no client id: the nick is all there is to go by.
      {"same nick, another id", state_record(data.size(), data, {0, 1, 2}), other_key, none, "pusher", "f.bin", 3},
      {"older record, another sender", runs_record(data.size(), data, {0, 1, 2}), other_key, none, "pusher", nullptr,
       0},
      {"older record, same sender", runs_record(data.size(), data, {0, 1, 2}), recvtest::kKey, none, "eve", "f.bin",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recv_node n;
    write_file(n.path("f.bin"), data.substr(0, 3 * CHUNK));
    write_file(state_of(n.path("f.bin")), c.state);
    xfer_recv* d = n.start("f.bin", c.key, c.offered, c.nick);
    if (!c.target) {
      EXPECT_EQ(*d->result, "File already exists");
      n.step();
      // The refused push has been removed by the step, and its clean-up must not touch files that
      // belong to the unfinished download.
      EXPECT_EQ(read_file(state_of(n.path("f.bin"))), c.state) << "the other download stays as it was";
      EXPECT_EQ(read_file(n.path("f.bin")), data.substr(0, 3 * CHUNK));
      continue;
    }
    ASSERT_FALSE(d->result);
    EXPECT_EQ(d->target_path, n.path(c.target));
    EXPECT_EQ(d->present, c.present);
  }
}

// ---- a full disk ----

TEST(XferRecvDisk, FailedWriteIsLoggedAndTheStateStaysReadable) {
  recv_node n;
  const std::string data = pattern(10 * CHUNK, 24);
  xfer_recv* d = n.start("f.bin");
  n.header_for(data, 10);
  n.chunk_of(data, 0);
  // The target's device fills up.
  ASSERT_EQ(d->file.open_write("/dev/full", FILE_OPEN_EXISTING), 0);
  // On Linux /dev/full can be opened but fails each write with ENOSPC. The chunk arrives in order
  // and at full length, so the write is the only thing that can go wrong.
  n.chunk_of(data, 1);
  EXPECT_EQ(*d->result, "error writing");
  EXPECT_EQ(n.lines("File Recv: " + n.path("f.bin") + ": error writing: " + os_error_text(ENOSPC), 3), 1);
  // The real target is put back so that ending the download works on the file the state describes.
  // The record then lists chunk 0 alone, because the failed chunk was not marked present.
  ASSERT_EQ(d->file.open_write(n.path("f.bin"), FILE_OPEN_EXISTING), 0);
  n.step();
  EXPECT_EQ(read_file(state_of(n.path("f.bin"))), state_record(data.size(), data, {0}));
}

// A save that fails leaves the record before it whole.
TEST(XferRecvDisk, FailedStateSaveKeepsTheLastRecord) {
  recv_node n;
  const std::string data = pattern(10 * CHUNK, 25);
  n.start("f.bin");
  n.header_for(data, 10);
  n.chunk_of(data, 0);
  n.clock.advance_seconds(61);
  n.step();
  const std::string saved = read_file(state_of(n.path("f.bin")));
  ASSERT_EQ(saved, state_record(data.size(), data, {0}));
  // Nothing can be written beside the state file any more.
  const std::string blocker = atomic_temp_path(state_of(n.path("f.bin")));
  // The record is written to a temporary path beside the state file first. A directory at that
  // path makes the open fail with EISDIR before the old record is touched.
  ASSERT_EQ(make_directory(blocker), 0);
  n.chunk_of(data, 1);
  n.clock.advance_seconds(61);
  n.step();
  EXPECT_EQ(n.lines("File Recv: cannot write state file " + state_of(n.path("f.bin")) + ": " + os_error_text(EISDIR), 3),
            1);
  // Chunk 1 is in the target but not in the record. That's the harmless direction: a resume would
  // fetch it again, whereas a damaged record would lose chunk 0 too.
  EXPECT_EQ(read_file(state_of(n.path("f.bin"))), saved);
  // Takes the obstacle away before the node is destroyed, since ending a running download saves
  // its state once more.
  ASSERT_EQ(remove_directory(blocker), 0);
}

// A target removed while the download holds it open (with its folder, or
// by hand) is gone with its data: one line says so, whether or not the
// last chunk came, and no state is left to describe it.
TEST(XferRecvDisk, TargetRemovedWhileOpenIsReportedLost) {
  struct row {
    uint32_t arrived;  // of 10 chunks
  };
  // Covers a download that is still running and one that has its last chunk but hasn't yet been
  // removed by a step.
  for (const row r : {row{3}, row{10}}) {
    SCOPED_TRACE(testing::Message() << r.arrived << " chunks arrived");
    recv_node n;
    const std::string data = pattern(10 * CHUNK, 26);
    xfer_recv* d = n.start("f.bin");
    n.header_for(data, 10);
    for (uint32_t c = 0; c < r.arrived; c++) n.chunk_of(data, c);
    if (r.arrived < 10) {
      n.clock.advance_seconds(61);
      n.step();  // a periodic save: a state file to take back
      ASSERT_TRUE(exists(state_of(n.path("f.bin"))));
    }
    ASSERT_EQ(d->finished, r.arrived == 10);
    // On POSIX systems a file can be unlinked while it is open, and writes to it keep succeeding.
    // The loss is therefore found when the download ends, not by a failed write.
    ASSERT_EQ(remove_file(n.path("f.bin")), 0);
    n.ctx().downloads.clear();
    EXPECT_EQ(n.lines("File Recv: " + n.path("f.bin") + ": the file was removed while it was being written; " +
                          std::to_string(r.arrived) + " of 10 chunks are lost",
                      3),
              1);
    EXPECT_EQ(n.lines("Successfully downloaded file\"" + n.path("f.bin") + "\" from pusher"), 0);
    EXPECT_FALSE(exists(n.path("f.bin")));
    // Ending a download normally saves its state. Here that would describe chunks of a file that
    // no longer exists, so the saved record goes as well.
    EXPECT_FALSE(exists(state_of(n.path("f.bin"))));
  }
}

// ---- the final digest, a slice at a time ----

TEST(XferRecvDigest, LargeFileIsVerifiedAcrossTicks) {
  recv_node n;
  // The file has 1281 chunks, too many to hash in one tick. The slices are 2 MiB, 2 MiB and the
  // remaining 1 MiB with 10 bytes.
  const std::string data = pattern(5 * (1u << 20) + 10, 26);  // 5 MiB: three slices of 2 MiB
  xfer_recv* d = n.start("f.bin");
  std::vector<filerequest> sent = n.take_requests();
  // Answers requests until the last chunk starts the verification. The bound of 100 rounds is far
  // above what windows of up to 64 chunks need.
  for (int guard = 0; guard < 100 && !d->verifying && !d->ended(); guard++) {
    ASSERT_EQ(sent.size(), 1u);
    n.header_for(data, uint32_t(sent[0].chunk_count()));
    for (uint32_t c : chunks_of(sent[0])) n.chunk_of(data, c);
    // Leaves without a step or a move of the clock, so the checks below start right after the
    // first slice.
    if (d->verifying) break;
    n.step();
    sent = n.take_requests();
  }
  ASSERT_TRUE(d->verifying);
  EXPECT_FALSE(d->finished);
  EXPECT_TRUE(n.take_requests().empty()) << "the completion request waits for the digest";
  n.step();
  EXPECT_TRUE(d->verifying) << "this tick's share is spent";
  // While the digest is being computed the file must not change. If this chunk were written, the
  // final comparison with data would fail.
  n.chunk(0, std::string(CHUNK, 'Z'));  // a late reply changes nothing
  // Each advance allows one more slice: the second leaves the download verifying, the third
  // completes the digest and finishes it.
  n.clock.advance_ms(DIGEST_TICK_MS);
  n.step();
  EXPECT_TRUE(d->verifying);
  n.clock.advance_ms(DIGEST_TICK_MS);
  n.step();
  EXPECT_TRUE(d->finished);
  EXPECT_FALSE(d->result);
  // A watcher learns how it ended before it goes.
  int seen = 0;
  // The callback gets the download while it still exists, with finished and result already set.
  // The count of 1 shows that it is told once and not on each tick.
  n.ctx().download_ending = [&](const xfer_recv& x) { seen += &x == d && x.finished && !x.result; };
  n.step();
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(n.ctx().downloads.empty());
  // No request was sent during verification, so the completion request is the only one here.
  sent = n.take_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mode, FILEREQ_MODE_COMPLETED);
  EXPECT_EQ(read_file(n.path("f.bin")), data);
  EXPECT_EQ(n.lines("Successfully downloaded file\"" + n.path("f.bin") + "\" from pusher", 1), 1);
}

}  // namespace
