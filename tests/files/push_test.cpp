// Pushed files end to end: node A offers one of its shared files to node B
// with an upload request over a real loopback link, B fetches it with file
// requests, A serves it with its uploads (xfer_send), both driven the way
// the main tick drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/hex.h"
#include "files/download_hooks.h"
#include "files/upload_request.h"
#include "files/xfer_hooks.h"
#include "files/xfer_recv.h"
#include "msg/payload_view.h"
#include "msg/queuelist.h"
#include "tests/files/sharedb_test_util.h"
#include "tests/files/xfer_test_util.h"
#include "tests/platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using xfertest::pattern;

constexpr uint32_t CHUNK = 4096;
constexpr uint32_t FILE_TIME = 1000000000u;

std::string slurp(const std::string& path) {
  std::string s;
  EXPECT_EQ(read_whole_file(path, s), 0) << path;
  return s;
}

// Folders that outlive the nodes, so a second pair of nodes can resume
// what the first left behind.
struct folders {
  folders() : share(tmp.file("share")), dl(tmp.file("dl")) {
    fs::create_directories(share);
    fs::create_directories(dl);
  }
  temp_dir tmp;
  std::string share, dl;
};

class push_pair : public xfertest::pair {
 public:
  explicit push_pair(const folders& f) : dirs(f) {
    for (files_context* c : {a.ctx.get(), b.ctx.get()}) {
      hex_encode(c->prof.client_id, 16, c->prof.client_id_text);
      install_download_handlers(*c);
      c->settings->set_string("downloadpath", f.dl.c_str());
    }
    // Remember which chunks reach B, then hand the reply on.
    msg_handler inner = b.ctx->msg.file_reply;
    b.ctx->msg.file_reply = [this, inner](msg_context& c, const msg_header& m, queue& q) {
      const payload_view v = payload_bytes(m);
      if (v.len >= 4 && get_le32(v.data) != 0xFFFFFFFFu) chunks_received.push_back(get_le32(v.data));
      if (v.len >= 4) request_guids.insert(std::string(reinterpret_cast<const char*>(m.guid), 16));
      inner(c, m, q);
    };
    xfertest::share_directory(*a.ctx, f.share);
  }
  ~push_pair() {
    b.ctx->downloads.clear();
    a.ctx->uploads.clear();
  }

  // A offers its shared file `name` to B under the name `offered`.
  void push(const std::string& name, const std::string& offered, int32_t file_id = -1) {
    if (file_id < 0) file_id = xfertest::shared_id(*a.ctx, name);
    ASSERT_GE(file_id, 0) << name;
    uploadrequest r;
    std::memcpy(r.source_id, a.ctx->prof.client_id, 16);
    r.size_low = r.size_high = UPLOADREQUEST_NO_SIZE;
    std::snprintf(r.target, sizeof r.target, "%s", b.ctx->prof.client_id_text);
    r.file_id = file_id;
    std::snprintf(r.nick, sizeof r.nick, "server");
    r.path = offered;
    msg_header m;
    m.type = MSG_UPLOAD_REQUEST;
    m.payload = r.make();
    m.length = uint16_t(m.payload->length);
    (void)a.ctx->links->send(m);
    // Until the download exists.
    for (int i = 0; i < 1000 && b.ctx->downloads.empty(); i++) tick();
  }

  // One main-tick pass of both nodes: each transfer step, then each link
  // list's run; the clock moves 1 ms.
  void tick() {
    for (files_context* c : {a.ctx.get(), b.ctx.get()}) {
      uploads_step(*c);
      downloads_step(*c);
    }
    a.ctx->links->run(a.ctx->prof.route);
    b.ctx->links->run(b.ctx->prof.route);
    clock.advance_ms(1);
  }
  // Passes until B has no download and A no upload left, or until done()
  // says so. False when that did not happen within max passes.
  bool run(const std::function<bool()>& done = nullptr, int max = 200000) {
    for (int i = 0; i < max; i++) {
      if (done ? done() : b.ctx->downloads.empty() && a.ctx->uploads.empty()) return true;
      tick();
    }
    return false;
  }

  const folders& dirs;
  std::vector<uint32_t> chunks_received;
  std::set<std::string> request_guids;  // B's data requests that were answered
};

void share_file(const folders& f, const std::string& name, const std::string& data) {
  sharedb_test::make_file_with(f.share + "/" + name, data, FILE_TIME);
}

TEST(Push, FileLandsInDownloadPathWithItsSizeAndTime) {
  const struct {
    const char* what;
    size_t size;
    size_t requests;  // data requests answered, with the window at 32, 40, 50 ...
  } cases[] = {
      {"empty", 0, 1},
      {"one byte", 1, 1},
      {"one chunk", CHUNK, 1},
      {"ten chunks", 9 * CHUNK + 1234, 1},
      {"a hundred and one chunks", 100 * CHUNK + 7, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    folders f;
    const std::string data = pattern(c.size, uint32_t(c.size));
    share_file(f, "song.bin", data);
    push_pair p(f);
    ASSERT_TRUE(p.linked());
    p.push("song.bin", "song.bin");
    ASSERT_EQ(p.b.ctx->downloads.size(), 1u);
    ASSERT_TRUE(p.run());
    const std::string got = f.dl + "/song.bin";
    EXPECT_EQ(slurp(got), data);
    EXPECT_EQ(stat_path(got).mtime, FILE_TIME);
    EXPECT_FALSE(stat_path(got + ".KESTASTATE").exists);
    EXPECT_EQ(p.b.count_lines("Successfully downloaded file\"" + got + "\" from server", 1), 1);
    EXPECT_EQ(p.b.count_lines("Receiving file: song.bin(?) from server", 5), 1);
    EXPECT_EQ(p.request_guids.size(), c.requests);
    // The final request of mode 2 completed the upload at A.
    EXPECT_TRUE(p.a.ctx->uploads.empty());
    EXPECT_EQ(p.chunks_received.size(), c.size / CHUNK + (c.size % CHUNK || c.size == 0 ? 1 : 0));
  }
}

// The receiving node goes away mid-transfer; a new one, started with the
// same folders, resumes from the state file without asking for the chunks
// it has, and starts over when the pushed file is no longer the same.
TEST(Push, ResumesAfterTheReceivingNodeIsRecreated) {
  const std::string data = pattern(150 * CHUNK + 99, 42);
  const struct {
    const char* what;
    std::string second;  // the pushed file's content at the second push
    bool resumed;
  } cases[] = {
      {"same file", data, true},
      {"changed size", pattern(data.size() + CHUNK, 44), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    folders f;
    share_file(f, "big.bin", data);
    std::set<uint32_t> had;
    {
      push_pair p(f);
      ASSERT_TRUE(p.linked());
      p.push("big.bin", "big.bin");
      ASSERT_EQ(p.b.ctx->downloads.size(), 1u);
      const xfer_recv& d = *p.b.ctx->downloads[0];
      ASSERT_TRUE(p.run([&] { return d.present >= 45; }));
      for (uint32_t i = 0; i < d.chunk_count; i++)
        if (d.chunks.test(i)) had.insert(i);
    }  // both nodes destroyed: the download keeps its state file
    ASSERT_TRUE(stat_path(f.dl + "/big.bin.KESTASTATE").exists);
    share_file(f, "big.bin", c.second);

    push_pair p(f);
    ASSERT_TRUE(p.linked());
    p.push("big.bin", "big.bin");
    ASSERT_EQ(p.b.ctx->downloads.size(), 1u);
    EXPECT_EQ(p.b.ctx->downloads[0]->target_path, f.dl + "/big.bin") << "resumed, not renamed";
    EXPECT_EQ(p.b.ctx->downloads[0]->present, uint32_t(had.size()));
    ASSERT_TRUE(p.run());
    EXPECT_EQ(slurp(f.dl + "/big.bin"), c.second);
    EXPECT_EQ(p.b.count_lines("Successfully downloaded file\"" + f.dl + "/big.bin\" from server", 1), 1);
    EXPECT_FALSE(stat_path(f.dl + "/big.bin.KESTASTATE").exists);
    size_t again = 0;
    for (uint32_t ch : p.chunks_received) again += had.count(ch);
    if (c.resumed) {
      EXPECT_EQ(again, 0u) << "a chunk present before was asked for again";
      EXPECT_EQ(p.chunks_received.size(), 151 - had.size());
    } else {
      EXPECT_EQ(again, had.size()) << "every chunk is fetched again";
    }
  }
}

TEST(Push, ErrorReplyBeforeAnyChunkLeavesNothingBehind) {
  const struct {
    const char* what;
    const char* offered;
    int32_t file_id;  // -1: the shared file's id
  } cases[] = {
      {"unknown file id", "sub/dir/x.bin", 12345},
      {"name digest differs", "sub/dir/other.bin", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    folders f;
    share_file(f, "x.bin", "content");
    push_pair p(f);
    ASSERT_TRUE(p.linked());
    p.b.set("accept_uploads", "5");  // keep the directories
    p.push("x.bin", c.offered, c.file_id >= 0 ? c.file_id : xfertest::shared_id(*p.a.ctx, "x.bin"));
    ASSERT_EQ(p.b.ctx->downloads.size(), 1u);
    const xfer_recv& d = *p.b.ctx->downloads[0];
    ASSERT_TRUE(fs::exists(f.dl + "/sub/dir"));
    ASSERT_TRUE(p.run([&] { return d.result.has_value(); }));
    EXPECT_EQ(*d.result, "File not found");
    ASSERT_TRUE(p.run());
    EXPECT_TRUE(fs::is_empty(f.dl));
  }
}

TEST(Push, SameNameTwice) {
  const struct {
    const char* only_on;
    std::vector<const char*> landed;  // after three pushes, sorted
  } cases[] = {{"1", {"f.bin"}}, {"0", {"f.2.bin", "f.3.bin", "f.bin"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.only_on);
    folders f;
    const std::string data = pattern(3 * CHUNK, 5);
    share_file(f, "f.bin", data);
    push_pair p(f);
    ASSERT_TRUE(p.linked());
    p.b.set("download_only_on", c.only_on);
    std::vector<std::string> results;
    for (int i = 0; i < 3; i++) {
      p.push("f.bin", "f.bin");
      ASSERT_EQ(p.b.ctx->downloads.size(), 1u);
      const xfer_recv& d = *p.b.ctx->downloads[0];
      ASSERT_TRUE(p.run([&] { return d.ended(); }));
      results.push_back(d.result ? *d.result : "ok");
      ASSERT_TRUE(p.run());
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(f.dl)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, std::vector<std::string>(c.landed.begin(), c.landed.end()));
    for (const std::string& name : files) EXPECT_EQ(slurp(f.dl + "/" + name), data);
    if (c.landed.size() == 1)
      EXPECT_EQ(results, (std::vector<std::string>{"ok", "File already exists", "File already exists"}));
    else
      EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "ok"}));
  }
}

TEST(Push, PeerDirectoriesNeverEscapeTheDownloadPath) {
  folders f;
  const std::string data = pattern(CHUNK + 1, 6);
  share_file(f, "escape.bin", data);
  push_pair p(f);
  ASSERT_TRUE(p.linked());
  p.b.set("accept_uploads", "5");
  p.push("escape.bin", "../../escape.bin");
  ASSERT_TRUE(p.run());
  EXPECT_EQ(slurp(f.dl + "/escape.bin"), data);
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(f.tmp.path())) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"dl", "share"}));
}

}  // namespace
