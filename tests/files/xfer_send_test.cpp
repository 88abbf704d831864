// Uploads between two nodes in one process over loopback: B asks A for
// files with hand-built requests and records every reply it gets back.
#include "files/download_start.h"
#include "files/xfer_send.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/hex.h"
#include "crypto/sha1.h"
#include "files/download_hooks.h"
#include "files/files_context.h"
#include "files/xfer_hooks.h"
#include "files/xfer_recv.h"
#include "msg/queue.h"
#include "msg/queuelist.h"
#include "net/address_policy.h"
#include "net/connection.h"
#include "platform/file.h"
#include "tests/files/sharedb_test_util.h"
#include "tests/files/xfer_test_util.h"
#include "tests/platform/os_traits.h"
#include "tests/platform/temp_dir.h"

namespace {

using xfertest::got_reply;
using guid_t = std::vector<uint8_t>;

constexpr uint32_t CHUNK = 4096;

class XferSendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(p.linked()); }

  files_context& A() { return *p.a.ctx; }
  files_context& B() { return *p.b.ctx; }

  // Writes the file into the share and (re)scans it; returns its id.
  int32_t share(const std::string& name, const std::string& content) {
    sharedb_test::make_file_with(dir.file(name), content);
    xfertest::share_directory(A(), dir.path());
    const int32_t id = xfertest::shared_id(A(), name);
    EXPECT_GE(id, 0) << name;
    return id;
  }

  // B sends req and both nodes run until the exchange is over.
  guid_t ask(const filerequest& req) {
    guid_t g = p.send(req);
    p.settle();
    return g;
  }
  std::vector<const got_reply*> replies(const guid_t& g) { return p.b.replies_to(g.data()); }

  // A message as it would reach A's dispatcher.
  static msg_header request_message(const filerequest& req, uint8_t guid_seed) {
    msg_header m;
    m.type = MSG_FILE_REQUEST;
    m.payload = req.make();
    m.length = uint16_t(m.payload->length);
    for (int i = 0; i < 16; i++) m.guid[i] = uint8_t(guid_seed * 13 + i);
    return m;
  }

  temp_dir dir;
  xfertest::pair p;
};

// Fetches a file of 76 chunks in windows of 32, as a downloader would,
// and puts it back together from the chunk replies.
TEST_F(XferSendTest, FullDownloadReassemblesByteForByte) {
  const std::string content = xfertest::pattern(75 * CHUNK + 123, 1);
  const int32_t id = share("song.mp3", content);
  std::string got(content.size(), '\0');
  std::vector<bool> have(76, false);
  size_t present = 0;
  guid_t prev;
  bool first = true;
  for (int round = 0; round < 10 && present < have.size(); round++) {
    std::vector<uint32_t> want;
    for (uint32_t c = 0; c < have.size() && want.size() < 32; c++)
      if (!have[c]) want.push_back(c);
    filerequest req = p.data_request(id, "song.mp3", want);
    if (!first) req = p.follow(req, prev);
    prev = ask(req);
    auto rs = replies(prev);
    ASSERT_EQ(rs.size(), want.size() + 1) << round;
    // The header comes first and announces what follows.
    ASSERT_EQ(rs[0]->form, FILESENDREPLY_FORM_HEADER);
    EXPECT_EQ(rs[0]->nchunks, want.size());
    EXPECT_EQ(rs[0]->size_low, content.size());
    EXPECT_EQ(rs[0]->size_high, 0u);
    EXPECT_EQ(rs[0]->mtime, sharedb_test::DEFAULT_MTIME);
    EXPECT_EQ(rs[0]->nick, "server");
    if (first) {
      EXPECT_EQ(guid_t(rs[0]->sha, rs[0]->sha + 20), xfertest::sha1_of(content));
    }
    for (size_t i = 1; i < rs.size(); i++) {
      ASSERT_EQ(rs[i]->form, FILESENDREPLY_FORM_DATA);
      const uint32_t c = uint32_t(rs[i]->chunk);
      ASSERT_LT(c, have.size());
      EXPECT_EQ(c, want[i - 1]) << "chunks leave in request order";
      const size_t expect_len = c == 75 ? 123 : CHUNK;
      ASSERT_EQ(rs[i]->data.size(), expect_len) << c;
      got.replace(size_t(c) * CHUNK, expect_len, rs[i]->data);
      if (!have[c]) present++;
      have[c] = true;
    }
    first = false;
    ASSERT_EQ(A().uploads.size(), 1u) << "one upload serves every request of the transfer";
  }
  ASSERT_EQ(present, have.size());
  EXPECT_EQ(got, content);
  EXPECT_EQ(xfertest::sha1_of(got), xfertest::sha1_of(content));

  // The requester says it is done: the upload ends without a log line.
  filerequest done;
  std::memcpy(done.dest_id, A().prof.client_id, 16);
  done.mode = FILEREQ_MODE_COMPLETED;
  done = p.follow(done, prev);
  ask(done);
  EXPECT_TRUE(A().uploads.empty());
  for (const auto& l : p.a.lines) EXPECT_EQ(l.text.find("File Send"), std::string::npos) << l.text;
}

// The same exchange with the node's own downloader on the requesting side:
// windows of chunks, the digest check and the closing mode-2 request.
TEST_F(XferSendTest, DownloadByXferRecvArrivesWhole) {
  const std::string content = xfertest::pattern(200 * CHUNK + 1, 11);
  const int32_t id = share("whole.bin", content);
  install_download_handlers(B());
  const std::string dl = dir.file("dl");
  ASSERT_EQ(make_directory(dl), 0);
  char hex[33];
  hex_encode(A().prof.client_id, 16, hex);
  const download_order o{.key = std::string(hex) + ":" + std::to_string(id), .path = "whole.bin", .dir = dl};
  ASSERT_EQ(begin_download(B(), o).outcome, download_outcome::started);
  for (int i = 0; i < 20000 && !B().downloads.empty(); i++) p.pass(1);
  ASSERT_TRUE(B().downloads.empty());
  EXPECT_EQ(sharedb_test::read_file(dl + "/whole.bin"), content);
  EXPECT_EQ(p.b.count_lines("Successfully downloaded file\"" + dl + "/whole.bin\" from server", LOG_CONSOLE), 1);
  p.settle();
  EXPECT_TRUE(A().uploads.empty()) << "the closing request ends the upload";
}

TEST_F(XferSendTest, WrongNameDigestGetsErrorCode1) {
  const int32_t id = share("right.bin", "data");
  const guid_t g = ask(p.data_request(id, "wrong.bin", {0}));
  auto rs = replies(g);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0]->form, FILESENDREPLY_FORM_ERROR);
  EXPECT_EQ(rs[0]->error, FILESENDREPLY_ERR_NOT_SERVED);
  EXPECT_EQ(rs[0]->payload_len, 1u);
  EXPECT_TRUE(A().uploads.empty());
}

TEST_F(XferSendTest, RequestForAnotherNodeIsIgnoredEvenIfTheFileExists) {
  const int32_t id = share("here.bin", "data");
  filerequest req = p.data_request(id, "here.bin", {0});
  req.dest_id[0] ^= 1;
  const guid_t g = ask(req);
  EXPECT_TRUE(replies(g).empty());
  EXPECT_TRUE(A().uploads.empty());
}

// Every way a file id can fail to name a servable file: answered with
// code 1 and no upload.
TEST_F(XferSendTest, UnservableFilesGetErrorCode1) {
  const int32_t id = share("a.bin", "aaaa");
  struct tc {
    const char* what;
    int32_t file_id;
    int32_t downloadflags;
    bool remove_file;
  } cases[] = {
      {"negative id", -1, 7, false},
      {"id not in the database", id + 1000, 7, false},
      {"sharing off", id, 6, false},
      {"empty full-path table", FILE_ID_FULLPATH_BASE, 7, false},
      {"gone from disk", id, 7, true},
  };
  for (const tc& c : cases) {
    A().prof.downloadflags = c.downloadflags;
    if (c.remove_file) {
      ASSERT_EQ(remove_file(dir.file("a.bin")), 0);
    }
    const guid_t g = ask(p.data_request(c.file_id, "a.bin", {0}));
    auto rs = replies(g);
    ASSERT_EQ(rs.size(), 1u) << c.what;
    EXPECT_EQ(rs[0]->form, FILESENDREPLY_FORM_ERROR) << c.what;
    EXPECT_EQ(rs[0]->error, 1) << c.what;
    EXPECT_TRUE(A().uploads.empty()) << c.what;
  }
}

// The full-path table (filled by tools that offer files outside the share)
// serves the ids from FILE_ID_FULLPATH_BASE on; the share's bit is not needed.
TEST_F(XferSendTest, FullPathTableServesItsIds) {
  sharedb_test::make_file_with(dir.file("outside/x.txt"), "outside file");
  A().fullpath_files[FILE_ID_FULLPATH_BASE + 2] = dir.file("outside/x.txt");
  A().prof.downloadflags = 0;
  const guid_t g = ask(p.data_request(FILE_ID_FULLPATH_BASE + 2, "x.txt", {0}));
  auto rs = replies(g);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1]->data, "outside file");
}

TEST_F(XferSendTest, ChunksBeyondTheEndGetHeaderAndChunk0) {
  const std::string content = xfertest::pattern(CHUNK + 904, 2);  // 2 chunks
  const int32_t id = share("two.bin", content);
  const guid_t g = ask(p.data_request(id, "two.bin", {2, 3, 100}));
  auto rs = replies(g);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0]->form, FILESENDREPLY_FORM_HEADER);
  EXPECT_EQ(rs[0]->nchunks, 1u);
  // No chunk 0 asked for: no whole-file digest.
  EXPECT_EQ(guid_t(rs[0]->sha, rs[0]->sha + 20), guid_t(20, 0));
  EXPECT_EQ(rs[1]->chunk, 0);
  EXPECT_EQ(rs[1]->data, content.substr(0, CHUNK));
}

TEST_F(XferSendTest, EmptyFileHasOneEmptyChunk) {
  const int32_t id = share("empty.txt", "");
  const guid_t g = ask(p.data_request(id, "empty.txt", {0, 1}));
  auto rs = replies(g);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0]->form, FILESENDREPLY_FORM_HEADER);
  EXPECT_EQ(rs[0]->size_low, 0u);
  EXPECT_EQ(rs[0]->nchunks, 1u);
  EXPECT_EQ(guid_t(rs[0]->sha, rs[0]->sha + 20), xfertest::sha1_of(""));
  EXPECT_EQ(rs[1]->form, FILESENDREPLY_FORM_DATA);
  EXPECT_EQ(rs[1]->chunk, 0);
  EXPECT_EQ(rs[1]->payload_len, 4u);
}

// The digest is computed only below maxsizesha MiB, with shafiles, and
// when chunk 0 is wanted.
TEST_F(XferSendTest, WholeFileDigestOnlyWhenAllowed) {
  const std::string content = xfertest::pattern(1048576 + 10, 3);  // just over 1 MiB
  const int32_t id = share("one.bin", content);
  struct tc {
    const char* maxsizesha;
    const char* shafiles;
    uint32_t chunk;
    bool digest;
  } cases[] = {
      {"32", "1", 0, true},  {"2", "1", 0, true},   {"1", "1", 0, false},
      {"32", "0", 0, false}, {"32", "1", 5, false},
  };
  for (const tc& c : cases) {
    p.a.set("maxsizesha", c.maxsizesha);
    p.a.set("shafiles", c.shafiles);
    const guid_t g = ask(p.data_request(id, "one.bin", {c.chunk}));
    auto rs = replies(g);
    ASSERT_EQ(rs.size(), 2u);
    const guid_t sha(rs[0]->sha, rs[0]->sha + 20);
    EXPECT_EQ(sha, c.digest ? xfertest::sha1_of(content) : guid_t(20, 0)) << c.maxsizesha << c.shafiles << c.chunk;
    // The digest pass must leave the file at its start for the chunk.
    EXPECT_EQ(rs[1]->data, content.substr(size_t(c.chunk) * CHUNK, CHUNK));
  }
}

TEST_F(XferSendTest, UploadLimitRefusesNewTransfersButServesRunningOnes) {
  const int32_t id = share("small.bin", "tiny");
  std::vector<guid_t> running;
  for (int i = 0; i < 16; i++) running.push_back(ask(p.data_request(id, "small.bin", {0})));
  ASSERT_EQ(A().uploads.size(), 16u);

  const guid_t refused = ask(p.data_request(id, "small.bin", {0}));
  EXPECT_TRUE(replies(refused).empty()) << "no answer at all beyond the limit";
  EXPECT_EQ(A().uploads.size(), 16u);

  const guid_t again = ask(p.follow(p.data_request(id, "small.bin", {0}), running[5]));
  auto rs = replies(again);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0]->form, FILESENDREPLY_FORM_HEADER);
  EXPECT_EQ(A().uploads.size(), 16u);

  p.a.set("limit_uls", "0");
  const guid_t unlimited = ask(p.data_request(id, "small.bin", {0}));
  EXPECT_EQ(replies(unlimited).size(), 2u);
  EXPECT_EQ(A().uploads.size(), 17u);

  p.a.set("limit_uls", "1");
  p.a.set("ul_limit", "20");
  const guid_t raised = ask(p.data_request(id, "small.bin", {0}));
  EXPECT_EQ(replies(raised).size(), 2u);
  EXPECT_EQ(A().uploads.size(), 18u);
}

TEST_F(XferSendTest, TimesOutAfter300SecondsOfSilence) {
  const int32_t id = share("slow.bin", xfertest::pattern(2 * CHUNK, 4));
  ask(p.data_request(id, "slow.bin", {0, 1}));
  ASSERT_EQ(A().uploads.size(), 1u);
  ASSERT_EQ(A().uploads[0]->list_pos(), 2);

  p.clock.set_seconds(A().uploads[0]->last_activity() + 300);
  uploads_step(A());
  ASSERT_EQ(A().uploads.size(), 1u) << "300 s is not yet more than 300 s";
  p.clock.advance_seconds(1);
  uploads_step(A());
  EXPECT_TRUE(A().uploads.empty());
  // Highest chunk sent was 1 of 2.
  EXPECT_EQ(p.a.count_lines("File Send: slow.bin: Timed out @ 50%", LOG_INFORM), 1);
}

// The name in the log: the file name, or with ulfullpaths its two nearest
// directories in front.
TEST_F(XferSendTest, DisplayNameFollowsUlfullpaths) {
  sharedb_test::make_file_with(dir.file("music/rock/live/t.bin"), "t");
  xfertest::share_directory(A(), dir.path());
  const int32_t id = xfertest::shared_id(A(), "t.bin");
  for (const char* full : {"0", "1"}) {
    p.a.set("ulfullpaths", full);
    ask(p.data_request(id, "t.bin", {0}));
    ASSERT_EQ(A().uploads.size(), 1u);
    EXPECT_EQ(A().uploads[0]->display_name(), full[0] == '1' ? "rock/live/t.bin" : "t.bin");
    A().uploads.clear();
  }
}

// A clock stepped back is no reason to drop every upload.
TEST_F(XferSendTest, ClockSteppingBackDoesNotTimeOut) {
  const int32_t id = share("back.bin", "x");
  ask(p.data_request(id, "back.bin", {0}));
  p.clock.set_seconds(p.clock.now_seconds() - 100000);
  uploads_step(A());
  EXPECT_EQ(A().uploads.size(), 1u);
}

// Chunks go out only while the queue toward the requester is under a
// quarter full, and an upload waiting for room does not time out.
TEST_F(XferSendTest, PacedByTheReplyLinksQueueFill) {
  const std::string content = xfertest::pattern(80 * CHUNK, 5);
  const int32_t id = share("big.bin", content);
  std::vector<uint32_t> all;
  for (uint32_t c = 0; c < 64; c++) all.push_back(c);
  const guid_t g = p.send(p.data_request(id, "big.bin", all));
  // Deliver the request without letting A's link drain.
  for (int i = 0; i < 200 && A().uploads.empty(); i++) p.pass(1);
  ASSERT_EQ(A().uploads.size(), 1u);
  const queue& q = *A().links->link(0);
  for (int i = 0; i < 200; i++) uploads_step(A());
  EXPECT_EQ(q.count(), QUEUE_LINK_CAPACITY / XFER_QUEUE_SHARE);
  const xfer_send& up = *A().uploads[0];
  EXPECT_LT(up.list_pos(), up.list_len());
  for (int i = 0; i < 400; i++) {
    p.clock.advance_seconds(1);
    uploads_step(A());
  }
  ASSERT_EQ(A().uploads.size(), 1u);
  EXPECT_EQ(q.count(), QUEUE_LINK_CAPACITY / XFER_QUEUE_SHARE);

  p.settle();
  auto rs = replies(g);
  ASSERT_EQ(rs.size(), 65u);
  for (uint32_t c = 0; c < 64; c++) EXPECT_EQ(rs[c + 1]->data, content.substr(c * CHUNK, CHUNK));
}

// Fast links read runs of chunks in one go: whatever the request's order,
// gaps and repeats, and wherever the file ends, every chunk carries its
// own bytes and the last one exactly the bytes that are left.
TEST_F(XferSendTest, FastLinksReadAheadServesTheRightBytes) {
  A().prof.fastlinks = 1;
  struct tc {
    const char* what;
    size_t size;
    std::vector<uint32_t> chunks;
  } cases[] = {
      {"one run over the end", 20 * CHUNK + 100, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"end on a chunk boundary", 18 * CHUNK, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {"gaps, repeats, backwards", 40 * CHUNK + 7, {9, 10, 30, 31, 31, 40, 2, 1, 0, 11, 12}},
      {"a run longer than one read", 40 * CHUNK, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
  };
  uint8_t seed = 20;
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    A().uploads.clear();
    const std::string name = "ahead" + std::to_string(seed) + ".bin";
    const std::string content = xfertest::pattern(c.size, seed++);
    const int32_t id = share(name, content);
    const guid_t g = ask(p.data_request(id, name, c.chunks));
    auto rs = replies(g);
    ASSERT_EQ(rs.size(), c.chunks.size() + 1);
    for (size_t i = 0; i < c.chunks.size(); i++) {
      ASSERT_EQ(rs[i + 1]->form, FILESENDREPLY_FORM_DATA);
      EXPECT_EQ(uint32_t(rs[i + 1]->chunk), c.chunks[i]);
      EXPECT_EQ(rs[i + 1]->data, content.substr(size_t(c.chunks[i]) * CHUNK, CHUNK)) << c.chunks[i];
    }
  }
}

// What was read ahead for one request is not served to the next: a file
// rewritten in between is sent as it is now, also when the transfer resumes
// in the middle of a run it had read.
TEST_F(XferSendTest, FastLinksRereadTheFileForEachRequest) {
  A().prof.fastlinks = 1;
  const std::string before = xfertest::pattern(12 * CHUNK, 30), after = xfertest::pattern(12 * CHUNK, 31);
  const int32_t id = share("changes.bin", before);
  const guid_t g1 = ask(p.data_request(id, "changes.bin", {0, 1, 2, 3, 4, 5, 6, 7}));
  auto first = replies(g1);
  ASSERT_EQ(first.size(), 9u);
  EXPECT_EQ(first[1]->data, before.substr(0, CHUNK));
  {
    binary_file f;
    ASSERT_EQ(f.open_write(dir.file("changes.bin"), FILE_OPEN_EXISTING), 0);
    ASSERT_EQ(f.write(after.data(), after.size()), 0);
  }
  const guid_t g2 = ask(p.follow(p.data_request(id, "changes.bin", {5, 6, 7, 8, 9}), g1));
  auto second = replies(g2);
  ASSERT_EQ(second.size(), 6u);
  ASSERT_EQ(A().uploads.size(), 1u) << "the same upload serves both requests";
  for (size_t i = 1; i < second.size(); i++)
    EXPECT_EQ(second[i]->data, after.substr(size_t(4 + i) * CHUNK, CHUNK)) << i;
}

// Each step's chunks are handed out starting one upload further on.
TEST_F(XferSendTest, RotatingStartSharesTheLink) {
  const int32_t id = share("r.bin", xfertest::pattern(4 * CHUNK, 6));
  std::vector<guid_t> gs;
  for (int i = 0; i < 3; i++) gs.push_back(p.send(p.data_request(id, "r.bin", {0, 1, 2, 3})));
  for (int i = 0; i < 200 && A().uploads.size() < 3; i++) {
    A().links->run(A().prof.route);
    B().links->run(B().prof.route);
    p.clock.advance_ms(1);
  }
  ASSERT_EQ(A().uploads.size(), 3u);
  const queue& q = *A().links->link(0);
  const int before = q.count();
  const uint32_t turn = A().upload_rotation;
  uploads_step(A());
  uploads_step(A());
  std::vector<int> order;  // which upload each queued chunk belongs to
  for (int i = before; i < q.count(); i++) {
    const msg_header& m = q.entry(i);
    if (m.length == FILESENDREPLY_HEADER_LEN) continue;
    for (int u = 0; u < 3; u++)
      if (std::memcmp(m.guid, A().uploads[size_t(u)]->reply_guid(), 16) == 0) order.push_back(u);
  }
  const int s = int(turn % 3);
  EXPECT_EQ(order, (std::vector<int>{s, (s + 1) % 3, (s + 2) % 3, (s + 1) % 3, (s + 2) % 3, s}));
}

// Later requests of one upload: which end it and how.
TEST_F(XferSendTest, FurtherRequestsEndOrRefillTheUpload) {
  const int32_t id = share("m.bin", xfertest::pattern(2 * CHUNK, 7));
  struct tc {
    const char* what;
    int mode;
    int32_t file_id_delta;
    const char* status;  // nullptr: still running
  } cases[] = {
      {"completed", FILEREQ_MODE_COMPLETED, 0, "Completed"},
      {"abort", FILEREQ_MODE_ABORT, 0, "Aborted @ 50%"},
      {"other end", 7, 0, "Aborted @ 50%"},
      {"different index", FILEREQ_MODE_DATA, 1, "Got different index"},
      {"refill", FILEREQ_MODE_DATA, 0, nullptr},
  };
  uint8_t seed = 1;
  for (const tc& c : cases) {
    A().uploads.clear();
    // A transfer that has sent one chunk of two.
    const guid_t g = ask(p.data_request(id, "m.bin", {1}));
    ASSERT_EQ(A().uploads.size(), 1u) << c.what;
    filerequest next = p.follow(p.data_request(id + c.file_id_delta, "m.bin", {0}), g);
    next.mode = c.mode;
    const msg_header m = request_message(next, seed++);
    handle_file_request(A(), m);
    ASSERT_EQ(A().uploads.size(), 1u) << c.what;
    const xfer_send& up = *A().uploads[0];
    EXPECT_EQ(0, std::memcmp(up.reply_guid(), m.guid, 16)) << "replies follow the newest request";
    if (c.status) {
      ASSERT_NE(up.status(), nullptr) << c.what;
      EXPECT_STREQ(up.status(), c.status) << c.what;
      EXPECT_FALSE(up.header_pending()) << c.what;
      uploads_step(A());
      EXPECT_TRUE(A().uploads.empty()) << c.what;
    } else {
      EXPECT_EQ(up.status(), nullptr);
      EXPECT_TRUE(up.header_pending());
      EXPECT_EQ(up.list_len(), 1);
      EXPECT_EQ(up.list_pos(), 0);
    }
  }
  // Only time-outs are logged.
  for (const auto& l : p.a.lines) EXPECT_EQ(l.text.find("File Send"), std::string::npos) << l.text;
}

TEST_F(XferSendTest, EndRequestsMatchingNoUploadAreDropped) {
  const int32_t id = share("n.bin", "n");
  for (int mode : {int(FILEREQ_MODE_ABORT), int(FILEREQ_MODE_COMPLETED), 9}) {
    filerequest req = p.data_request(id, "n.bin", {0});
    req.mode = mode;
    const guid_t g = ask(req);
    EXPECT_TRUE(replies(g).empty()) << mode;
    EXPECT_TRUE(A().uploads.empty()) << mode;
  }
}

// The first header offers a direct link to this node when it routes,
// listens and has a link; the address follows forceip_dynip_mo.
TEST_F(XferSendTest, FirstHeaderAdvertisesTheDirectLinkAddress) {
  const int32_t id = share("d.bin", "direct");
  const uint32_t loopback = ipv4_to_net(0x7F000001);
  const uint32_t external = ipv4_to_net(0xC6336409);  // 198.51.100.9
  struct tc {
    const char* what;
    int forceip_mode;
    uint32_t external_address;
    const char* directxfers;
    int route;
    bool zero_port;
    uint32_t want_ip;
  } cases[] = {
      {"local address of the first link", 0, IPV4_NONE, "1", 1, false, loopback},
      {"external address", 2, external, "1", 1, false, external},
      {"forced mode", 1, external, "1", 1, false, external},
      {"no external address yet", 2, IPV4_NONE, "1", 1, false, 0},
      {"unknown mode", 3, external, "1", 1, false, 0},
      {"direct transfers off", 0, external, "0", 1, false, 0},
      {"not routing", 0, external, "1", 0, false, 0},
      {"listen port 0", 0, external, "1", 1, true, 0},
  };
  const uint16_t port = A().listen_port;
  for (const tc& c : cases) {
    A().uploads.clear();
    A().prof.forceip_mode = c.forceip_mode;
    A().external_address = c.external_address;
    A().prof.route = c.route;
    A().listen_port = c.zero_port ? 0 : port;
    p.a.set("directxfers", c.directxfers);
    const guid_t g = ask(p.data_request(id, "d.bin", {0}));
    auto rs = replies(g);
    ASSERT_EQ(rs.size(), 2u) << c.what;
    EXPECT_EQ(rs[0]->ip, c.want_ip) << c.what;
    EXPECT_EQ(rs[0]->port, c.want_ip ? port : 0) << c.what;
    // Only the first header of an upload carries it.
    const guid_t g2 = ask(p.follow(p.data_request(id, "d.bin", {0}), g));
    auto rs2 = replies(g2);
    ASSERT_EQ(rs2.size(), 2u) << c.what;
    EXPECT_EQ(rs2[0]->ip, 0u) << c.what;
    EXPECT_EQ(rs2[0]->port, 0) << c.what;
  }
  A().prof.route = 1;
  A().listen_port = port;
}

// A request carrying the requester's address asks admission for a direct
// link (which the address policy may refuse: loopback needs ac_use).
TEST_F(XferSendTest, RequesterAddressOpensADirectLink) {
  const int32_t id = share("c.bin", "c");
  struct tc {
    int ac_use;
    const char* directxfers;
    uint16_t port;
    size_t pending;
  } cases[] = {{1, "1", 0, 0}, {0, "1", 1, 0}, {1, "0", 1, 0}, {1, "1", 1, 1}};
  for (const tc& c : cases) {
    A().uploads.clear();
    A().pending_links.clear();
    A().prof.ac_use = c.ac_use;
    p.a.set("directxfers", c.directxfers);
    filerequest req = p.data_request(id, "c.bin", {0});
    req.ip = ipv4_to_net(0x7F000001);
    req.port = c.port ? A().listen_port : 0;
    handle_file_request(A(), request_message(req, 40));
    EXPECT_EQ(A().pending_links.size(), c.pending) << c.ac_use << c.directxfers << c.port;
  }
  A().pending_links.clear();
  A().prof.ac_use = 0;
}

// A sparse file above 4 GiB: chunks are read at 64-bit offsets, the size
// travels in both halves, and no digest is computed.
TEST_F(XferSendTest, FileAbove4GiBIsServedAtTheRightOffsets) {
  const uint64_t four_gib = uint64_t(1) << 32;
  const uint64_t size = four_gib + 3 * CHUNK + 100;
  const std::string path = dir.file("huge.img");
  const std::string head = xfertest::pattern(CHUNK, 8), at4g = xfertest::pattern(CHUNK, 9),
                    tail = xfertest::pattern(100, 10);
  {
    binary_file f;
    ASSERT_EQ(f.open_write(path, FILE_CREATE_TRUNC), 0);
    ASSERT_EQ(f.truncate(int64_t(size)), 0);
    ASSERT_EQ(f.write(head.data(), head.size()), 0);
    ASSERT_EQ(f.seek(int64_t(four_gib)), int64_t(four_gib));
    ASSERT_EQ(f.write(at4g.data(), at4g.size()), 0);
    ASSERT_EQ(f.seek(int64_t(size - 100)), int64_t(size - 100));
    ASSERT_EQ(f.write(tail.data(), tail.size()), 0);
  }
  xfertest::share_directory(A(), dir.path());
  const int32_t id = xfertest::shared_id(A(), "huge.img");
  ASSERT_GE(id, 0);
  const uint32_t c4g = uint32_t(four_gib / CHUNK);  // 1048576
  const guid_t g = ask(p.data_request(id, "huge.img", {0, c4g, c4g + 1, c4g + 3, c4g + 4}));
  auto rs = replies(g);
  ASSERT_EQ(rs.size(), 5u);  // header and four chunks; c4g + 4 lies beyond the end
  EXPECT_EQ(rs[0]->size_high, 1u);
  EXPECT_EQ(rs[0]->size_low, 3 * CHUNK + 100);
  EXPECT_EQ(rs[0]->nchunks, 4u);
  EXPECT_EQ(guid_t(rs[0]->sha, rs[0]->sha + 20), guid_t(20, 0));
  std::map<uint32_t, std::string> want = {
      {0, head}, {c4g, at4g}, {c4g + 1, std::string(CHUNK, '\0')}, {c4g + 3, tail}};
  for (size_t i = 1; i < rs.size(); i++) {
    const uint32_t c = uint32_t(rs[i]->chunk);
    ASSERT_TRUE(want.count(c)) << c;
    EXPECT_EQ(rs[i]->data, want[c]) << c;
  }
}

// A file swapped after the scan is not served: a link in its place is not
// followed, and another file under its name is not the one that was shared.
TEST_F(XferSendTest, SwappedFilesAreNotServed) {
  namespace fs = std::filesystem;
  temp_dir outside;
  const std::string secret = outside.file("secret");
  sharedb_test::make_file_with(secret, "not to be shared");
  const std::string refused_link = ": refused, a symbolic link took the shared file's place";
  const std::string refused_other = ": refused, not the file that was shared";
  const struct {
    const char* what;
    bool from_cache;  // the database as loaded from its cache: no device and inode
    void (*swap)(const std::string& path, const std::string& secret, const std::string& spare);
    bool served;
    bool link_line;
  } cases[] = {
      {"unchanged", false, [](const std::string&, const std::string&, const std::string&) {}, true, false},
      {"changed in place", false,
       [](const std::string& path, const std::string&, const std::string&) {
         sharedb_test::make_file_with(path, "new content");
       },
       true, false},
      {"a link to another file", false,
       [](const std::string& path, const std::string& secret, const std::string&) {
         fs::remove(path);
         fs::create_symlink(secret, path);
       },
       false, true},
      {"another file renamed over it", false,
       [](const std::string& path, const std::string&, const std::string& spare) {
         sharedb_test::make_file_with(spare, "same size text");
         fs::rename(spare, path);
       },
       false, false},
      {"its directory swapped for a link", false,
       [](const std::string& path, const std::string&, const std::string& spare) {
         const fs::path sub = fs::path(path).parent_path();
         sharedb_test::make_file_with(spare + "/" + fs::path(path).filename().string(), "same size text");
         fs::rename(sub, sub.string() + ".old");
         fs::create_directory_symlink(spare, sub);
       },
       false, false},
      {"from the cache, unchanged", true, [](const std::string&, const std::string&, const std::string&) {}, true,
       false},
      {"from the cache, another file renamed over it", true,
       [](const std::string& path, const std::string&, const std::string& spare) {
         sharedb_test::make_file_with(spare, "same size text", sharedb_test::DEFAULT_MTIME + 60);
         fs::rename(spare, path);
       },
       false, false},
  };
  int i = 0;
  const bool links = can_make_symlinks(outside.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!links && std::string(c.what).find("link") != std::string::npos) continue;  // not here: see os_traits.h
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string rel = "sub" + std::to_string(i) + "/" + name;
    const std::string spare = outside.file("spare" + std::to_string(i++));
    sharedb_test::make_file_with(dir.file(rel), "same size text");
    xfertest::share_directory(A(), dir.path());
    const int32_t id = xfertest::shared_id(A(), name);
    ASSERT_GE(id, 0);
    if (c.from_cache) {
      const std::string cache = outside.file("cache" + std::to_string(i));
      ASSERT_EQ(A().live_db->save(cache), 0);
      ASSERT_TRUE(A().live_db->load(cache));
    }
    c.swap(dir.file(rel), secret, spare);
    const guid_t g = ask(p.data_request(id, name, {0}));
    const auto rs = replies(g);
    ASSERT_FALSE(rs.empty());
    if (c.served) {
      EXPECT_EQ(rs[0]->form, FILESENDREPLY_FORM_HEADER);
    } else {
      EXPECT_EQ(rs[0]->form, FILESENDREPLY_FORM_ERROR);
      EXPECT_EQ(rs[0]->error, FILESENDREPLY_ERR_NOT_SERVED);
      for (const auto* r : rs) EXPECT_EQ(r->data.find("not to be shared"), std::string::npos);
    }
    EXPECT_EQ(p.a.count_lines("File Send: " + dir.file(rel) + refused_link, 4), c.link_line ? 1 : 0);
    EXPECT_EQ(p.a.count_lines("File Send: " + name + refused_other, 4), !c.served && !c.link_line ? 1 : 0);
  }
}

// A digest too large for one slice runs across transfer steps; the header
// that carries it, and the chunks after it, wait until it is ready.
TEST_F(XferSendTest, LargeDigestIsSlicedAndTheHeaderWaitsForIt) {
  const std::string content = xfertest::pattern(5 * (1u << 20) + 10, 31);
  const int32_t id = share("big.bin", content);
  const guid_t g = p.send(p.data_request(id, "big.bin", {0, 1}));
  for (int i = 0; i < 200 && A().uploads.empty(); i++) p.pass();
  ASSERT_EQ(A().uploads.size(), 1u);
  EXPECT_TRUE(A().uploads[0]->digest_running());
  p.pass(5);
  EXPECT_TRUE(replies(g).empty()) << "nothing goes before the digest";
  for (int i = 0; i < 2000 && replies(g).size() < 3; i++) p.pass();
  const auto rs = replies(g);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0]->form, FILESENDREPLY_FORM_HEADER);
  EXPECT_EQ(guid_t(rs[0]->sha, rs[0]->sha + 20), xfertest::sha1_of(content));
  EXPECT_EQ(rs[1]->data, content.substr(0, CHUNK));
  EXPECT_EQ(rs[2]->data, content.substr(CHUNK, CHUNK));
}

}  // namespace
