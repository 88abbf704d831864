// Fast links: a default node keeps its tick sequence; a fast one waits on
// its links between ticks, transfers files whole with either end fast, and
// stays within its throttle.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "common/hex.h"
#include "core/layer_steps.h"
#include "crypto/sha1.h"
#include "files/download_hooks.h"
#include "files/download_start.h"
#include "files/sharedb.h"
#include "files/xfer_hooks.h"
#include "msg/queuelist.h"
#include "net/connection.h"
#include "tests/core/node_pair.h"
#include "tests/platform/temp_dir.h"

namespace {

// Looks at the sockets without blocking; when none is ready the whole
// timeout passes on the manual clock at once, as manual_clock::sleep_ms does.
class manual_waiter final : public socket_waiter {
 public:
  explicit manual_waiter(manual_clock& c) : clock_(c) {}
  int wait(socket_wait_entry* e, size_t count, uint32_t timeout_ms) override {
    timeouts.push_back(timeout_ms);
    const int r = os_.wait(e, count, 0);
    if (r == 0) clock_.advance_ms(timeout_ms);
    if (on_wait) on_wait();
    return r;
  }
  std::vector<uint32_t> timeouts;
  std::function<void()> on_wait;

 private:
  manual_clock& clock_;
  poll_socket_waiter os_;
};

// A manual clock that records its sleeps and runs a callback after each.
class recording_clock final : public clock_source {
 public:
  uint32_t now_seconds() override { return m.now_seconds(); }
  bool local_time(local_time_fields& out) override { return m.local_time(out); }
  uint32_t tick_ms() override { return m.tick_ms(); }
  void sleep_ms(uint32_t ms) override {
    sleeps.push_back(ms);
    m.sleep_ms(ms);
    if (on_sleep) on_sleep();
  }
  manual_clock m;
  std::vector<uint32_t> sleeps;
  std::function<void()> on_sleep;
};

TEST(FastLinksTest, TickSequence) {
  struct row {
    int32_t fastlinks;
    int32_t conspeed;
    bool waits;          // idles in the waiter rather than the clock's sleep
    int passes_per_tick;
  };
  // A fast node runs one extra pass right after its tick, then waits out
  // the 33 ms on its (here: no) sockets.
  const row rows[] = {
      {0, 128, false, 2},
      {0, 20000, false, 8},
      {1, 128, true, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "fastlinks " << r.fastlinks << ", conspeed " << r.conspeed);
    recording_clock clock;
    node n(clock);
    n.log.close();
    manual_waiter waiter(clock.m);
    n.waiter = &waiter;
    n.prof.fastlinks = r.fastlinks;
    n.prof.conspeed = r.conspeed;
    n.links = std::make_unique<queuelist>(n, nullptr, QUEUELIST_MAX_TTL);
    int idles = 0;
    auto idle = [&] {
      if (++idles == 3) n.exit_flag = true;
    };
    clock.on_sleep = idle;
    waiter.on_wait = idle;

    main_loop(n);

    EXPECT_EQ(clock.sleeps, r.waits ? std::vector<uint32_t>{} : std::vector<uint32_t>(3, NODE_TICK_MS));
    EXPECT_EQ(waiter.timeouts, r.waits ? std::vector<uint32_t>(3, NODE_TICK_MS) : std::vector<uint32_t>{});
    EXPECT_EQ(n.upload_rotation, uint32_t(3 * r.passes_per_tick));
    EXPECT_EQ(n.links->rotation, uint32_t(3 * r.passes_per_tick));
    EXPECT_EQ(clock.m.tick_ms() - manual_clock().tick_ms(), 3 * NODE_TICK_MS);
  }
}

// The folder of a transfer_pair, a base of its own so that it outlives the
// nodes and the files they hold open in it (Windows cannot remove those).
struct transfer_folder {
  temp_dir dir;
};

// Node 0 serves a file by full path; node 1 fetches it as a pushed file.
struct transfer_pair : transfer_folder, node_pair {
  transfer_pair() : node_pair("fastlinks"), waiter(clock) {
    for (int i = 0; i < 2; i++) {
      node& x = *n[i];
      x.waiter = &waiter;
      x.settings->set_string("directxfers", "0");
      install_upload_handlers(x);
      install_download_handlers(x);
      std::memset(x.prof.client_id, 0x11 * (i + 1), 16);
      hex_encode(x.prof.client_id, 16, x.prof.client_id_text);
    }
  }
  // 70 whole chunks and a short one.
  void make_file(size_t size = 70 * 4096 + 1234) {
    data.resize(size);
    std::mt19937 gen(99);
    for (auto& b : data) b = char(gen());
    std::ofstream(dir.path() + "/fast.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
    n[0]->fullpath_files[FILE_ID_FULLPATH_BASE] = dir.path() + "/fast.bin";
    std::filesystem::create_directory(dir.path() + "/in");
  }
  void start_download() {
    const std::string key = std::string(n[0]->prof.client_id_text) + ":" + std::to_string(FILE_ID_FULLPATH_BASE);
    ASSERT_EQ(begin_download(*n[1], {.key = key, .path = "fast.bin", .dir = dir.path() + "/in"}).outcome,
              download_outcome::started);
  }
  // Runs both nodes tick by tick (each its rest of tick too) until the
  // download is over; false when it is still running after `ticks`.
  bool run_download(int ticks) {
    for (int k = 0; k < ticks && !n[1]->downloads.empty(); k++)
      for (auto& x : n) {
        main_tick(*x);
        node_rest_of_tick(*x);
      }
    return n[1]->downloads.empty();
  }
  std::string received() const {
    std::ifstream f(dir.path() + "/in/fast.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  manual_waiter waiter;
  std::string data;
};

std::string sha1_hex(const std::string& s) {
  uint8_t d[20];
  sha1(s.data(), s.size(), d);
  return hex_string(d, 20);
}

TEST(FastLinksTest, TransferIsWholeWithEitherOrBothEndsFast) {
  struct row {
    int32_t server_fast, client_fast, conspeed;
  };
  const row rows[] = {{1, 0, 128}, {0, 1, 128}, {1, 1, 128}, {1, 0, 20000}, {1, 1, 20000}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "server fast " << r.server_fast << ", client fast " << r.client_fast
                                    << ", conspeed " << r.conspeed);
    transfer_pair t;
    t.n[0]->prof.fastlinks = r.server_fast;
    t.n[1]->prof.fastlinks = r.client_fast;
    for (auto& x : t.n) x->prof.conspeed = r.conspeed;
    ASSERT_TRUE(t.link());
    t.make_file();
    t.start_download();
    ASSERT_TRUE(t.run_download(2000));
    EXPECT_TRUE(t.logged(1, "Successfully downloaded file")) << (t.lines[1].empty() ? "" : t.lines[1].back());
    const std::string got = t.received();
    EXPECT_EQ(got.size(), t.data.size());
    EXPECT_TRUE(got == t.data);
    EXPECT_EQ(sha1_hex(got), sha1_hex(t.data));
  }
}

TEST(FastLinksTest, OneTransferStepSendsAWindowOfChunksWhenFast) {
  // A 32 KB window holds 7 whole chunk messages (4,144 bytes each) and
  // takes an eighth that starts while less than a window is queued.
  struct row {
    int32_t fastlinks;
    uint32_t chunks;
  };
  for (const row r : {row{0, 1}, row{1, 8}}) {
    SCOPED_TRACE(testing::Message() << "fastlinks " << r.fastlinks);
    transfer_pair t;
    for (auto& x : t.n) x->prof.conspeed = 20000;
    t.n[0]->prof.fastlinks = r.fastlinks;
    ASSERT_TRUE(t.link());
    t.make_file();
    t.start_download();
    // The server takes the request without a transfer step, so the
    // upload starts with its header and every chunk still to send.
    for (int k = 0; k < 50 && t.n[0]->uploads.empty(); k++) {
      main_tick(*t.n[1]);
      step_queuelist_run(*t.n[0]);
    }
    ASSERT_EQ(t.n[0]->uploads.size(), 1u);
    const xfer_send& up = *t.n[0]->uploads[0];
    const queue& q = *t.n[0]->links->link(0);
    for (int k = 0; k < 50 && q.count() > 0; k++) step_queuelist_run(*t.n[0]);  // the node's own messages
    ASSERT_EQ(q.count(), 0);
    ASSERT_EQ(up.list_len(), 32);
    const uint32_t before = up.sent();
    step_transfers(*t.n[0]);
    EXPECT_EQ(up.sent() - before, r.chunks);
  }
}

TEST(FastLinksTest, ThrottleStillLimitsAFastSender) {
  transfer_pair t;
  for (auto& x : t.n) x->prof.conspeed = 20000;
  node& s = *t.n[0];
  s.prof.fastlinks = 1;
  s.prof.throttleflag = THROTTLE_SEND;
  s.prof.throttlesend = 32;  // KiB/s
  ASSERT_TRUE(t.link());
  t.make_file(4 << 20);
  t.start_download();
  const uint32_t t0 = t.clock.tick_ms();
  const uint32_t sent0 = s.links->link(0)->conn()->total_sent;
  t.run_download(150);  // 10 s of ticks on the manual clock
  const double seconds = (t.clock.tick_ms() - t0) / 1000.0;
  const double sent = s.links->link(0)->conn()->total_sent - sent0;
  // Within the limit, allowing one window beyond it; and still moving.
  EXPECT_LE(sent, 32 * 1024 * seconds + 32768);
  EXPECT_GE(sent, 32 * 1024 * seconds / 2);
}

}  // namespace

namespace {

// A peer that asked for saturation gets filler at the tick's pace; the
// passes between ticks must not feed themselves with it.
TEST(FastLinksTest, SaturatedLinkGetsNoFillerBetweenTicks) {
  transfer_pair t;
  ASSERT_TRUE(t.link());
  node& s = *t.n[0];
  s.prof.fastlinks = 1;
  s.prof.throttleflag = QUEUE_THROTTLE_SATURATE;
  main_tick(s);
  // As the peer's link settings would (after its own have arrived).
  s.links->link(0)->conn()->peer_link_flags |= 1;
  const uint32_t passes = s.upload_rotation;
  const uint32_t sent = s.links->link(0)->conn()->total_sent;
  node_rest_of_tick(s);
  EXPECT_LE(s.upload_rotation - passes, 3u);
  EXPECT_LE(s.links->link(0)->conn()->total_sent - sent, 2048u);
}

}  // namespace
