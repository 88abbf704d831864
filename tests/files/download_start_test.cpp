#include "files/download_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/files/recv_fixture.h"

namespace {

namespace fs = std::filesystem;
using recvtest::recv_node;

// What became of a start: refused (nothing created), queued, running, or
// ended at once or at its header with "File too large".
enum class fate { refused, queued, running, too_large_at_start, too_large_at_header };

const char* text(fate f) {
  switch (f) {
    case fate::refused: return "refused";
    case fate::queued: return "queued";
    case fate::running: return "running";
    case fate::too_large_at_start: return "too large at the start";
    case fate::too_large_at_header: return "too large at the header";
  }
  return "?";
}

// The fate of a start given the ticket, after the first header (of `size`)
// reached a download that runs.
fate fate_of(recv_node& n, const download_ticket& t, uint64_t size) {
  if (t.outcome == download_outcome::refused) return fate::refused;
  if (t.outcome == download_outcome::queued) return fate::queued;
  xfer_recv* d = find_download(n.ctx(), t.id);
  if (!d) return fate::refused;
  if (d->result) return *d->result == XFER_RECV_TOO_LARGE ? fate::too_large_at_start : fate::refused;
  n.to = d;
  n.header(size, "", 32);
  n.to = nullptr;
  if (d->result) return *d->result == XFER_RECV_TOO_LARGE ? fate::too_large_at_header : fate::refused;
  return fate::running;
}

download_ticket push(recv_node& n, const std::string& name, uint64_t size) {
  uploadrequest req;
  std::snprintf(req.nick, sizeof req.nick, "pusher");
  req.size_low = uint32_t(size);
  req.size_high = uint32_t(size >> 32);
  EXPECT_EQ(hex_decode_id(recvtest::kPeerHex, req.source_id), 0);
  return begin_download(n.ctx(), {.kind = download_kind::pushed,
                                  .key = recvtest::kKey,
                                  .path = name,
                                  .dir = n.dl,
                                  .offer = &req,
                                  .link = n.link().serial()});
}

download_ticket fetch(recv_node& n, const std::string& name) {
  return begin_download(n.ctx(), {.key = recvtest::kKey, .path = name, .dir = n.dl});
}

// Every limit a start keeps, for a pushed file (which is refused, or told
// the file is too large) and for a fetch (which waits while no slot is
// free, and then starts).
TEST(DownloadStart, EveryStartKeepsTheLimits) {
  const uint64_t mib = uint64_t(1) << 20;
  const uint64_t huge = (uint64_t(1) << 43) - 4096;  // 8 TiB: no disk here has it free
  const struct {
    const char* what;
    const char* key;
    const char* value;
    bool busy;      // one download from the same node runs already
    uint64_t size;  // offered by the push, announced by the header
    fate pushed, fetched;
    const char* line;  // what the log says of the push, at level 4 or 3
  } cases[] = {
      {"within every limit", "recv_maxsize", "0", false, 2 * mib, fate::running, fate::running, nullptr},
      {"beyond recv_maxsize", "recv_maxsize", "1", false, 2 * mib, fate::too_large_at_start, fate::too_large_at_header,
       "2.0 MB announced, more than recv_maxsize (1 MB)"},
      {"beyond the free space", "recv_maxsize", "0", false, huge, fate::too_large_at_start, fate::too_large_at_header,
       "8191 GB announced, the download folder has "},
      {"short of the descriptor reserve", "limit_in_cons", "2000000000", false, mib, fate::refused, fate::queued,
       " descriptors in use, the rest is kept for links"},
      {"recv_maxdl reached", "recv_maxdl", "1", true, mib, fate::refused, fate::queued,
       "refused, 1 downloads running (recv_maxdl)"},
      {"recv_maxdl_host reached", "recv_maxdl_host", "1", true, mib, fate::refused, fate::queued,
       "refused, 1 downloads from that node running (recv_maxdl_host)"},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    // Windows sets no small limit on a process's handles to keep some of.
    if (std::string(c.key) == "limit_in_cons") continue;
#endif
    for (const bool pushed : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (pushed ? ", pushed" : ", fetched"));
      recv_node n;
      xfer_recv* busy = nullptr;
      if (c.busy) {
        ASSERT_EQ(fetch(n, "busy.bin").outcome, download_outcome::started);
        busy = n.ctx().downloads.back().get();
      }
      n.ctx().settings->set_string(c.key, c.value);
      const download_ticket t = pushed ? push(n, "f.bin", c.size) : fetch(n, "f.bin");
      const fate f = fate_of(n, t, c.size);
      EXPECT_EQ(text(f), text(pushed ? c.pushed : c.fetched));
      if (pushed && c.line) {
        int said = 0;
        for (const auto& l : n.node.lines)
          said += (l.level == 3 || l.level == 4) && l.text.find(c.line) != std::string::npos;
        EXPECT_EQ(said, 1);
      }
      if (f == fate::refused || f == fate::queued) {
        EXPECT_FALSE(fs::exists(n.path("f.bin"))) << "nothing is created";
      }
      if (f != fate::queued) continue;

      // What held it back goes: the fetch starts at a later transfer step.
      n.step();
      EXPECT_TRUE(download_waiting(n.ctx(), t.id));
      if (busy) {
        n.to = busy;
        n.error(1);
        n.to = nullptr;
      } else {
        n.ctx().settings->set_string(c.key, "64");
        n.clock.advance_ms(DOWNLOADS_RECHECK_MS);
      }
      n.step();
      ASSERT_FALSE(download_waiting(n.ctx(), t.id));
      const xfer_recv* d = find_download(n.ctx(), t.id);
      ASSERT_NE(d, nullptr);
      EXPECT_FALSE(d->result);
      EXPECT_EQ(d->target_path, n.path("f.bin"));
    }
  }
}

// Waiting fetches start in the order they came, each as a slot frees; one
// held back by its node's limit lets those of other nodes pass.
TEST(DownloadStart, WaitingFetchesStartInOrder) {
  recv_node n;
  n.ctx().settings->set_string("recv_maxdl", "2");
  const std::string other = std::string("FFEEDDCCBBAA99887766554433221100") + ":3";
  const download_ticket a = fetch(n, "a.bin");
  const download_ticket b = fetch(n, "b.bin");  // same node as a
  const download_ticket c = begin_download(n.ctx(), {.key = other, .path = "c.bin", .dir = n.dl});
  const download_ticket d = fetch(n, "d.bin");
  EXPECT_EQ(a.outcome, download_outcome::started);
  EXPECT_EQ(b.outcome, download_outcome::queued);
  EXPECT_EQ(c.outcome, download_outcome::started) << "passes b, which its node's limit holds";
  EXPECT_EQ(d.outcome, download_outcome::queued);
  EXPECT_EQ(n.lines("File Recv: b.bin from " + std::string(recvtest::kPeerHex) +
                        ": queued, 1 downloads from that node running (recv_maxdl_host)",
                    5),
            1);

  n.to = find_download(n.ctx(), c.id);
  n.error(1);  // c ends: b is still held by a, d by its node too
  n.step();
  EXPECT_TRUE(download_waiting(n.ctx(), b.id));
  EXPECT_TRUE(download_waiting(n.ctx(), d.id));

  n.to = find_download(n.ctx(), a.id);
  n.error(1);
  n.step();
  EXPECT_NE(find_download(n.ctx(), b.id), nullptr);
  EXPECT_TRUE(download_waiting(n.ctx(), d.id));

  EXPECT_TRUE(cancel_download(n.ctx(), d.id));
  EXPECT_FALSE(download_waiting(n.ctx(), d.id));
  EXPECT_TRUE(cancel_download(n.ctx(), b.id));
  EXPECT_EQ(find_download(n.ctx(), b.id), nullptr);
  EXPECT_FALSE(cancel_download(n.ctx(), b.id));
  n.to = nullptr;
}

TEST(DownloadStart, WaitingFetchesAreBounded) {
  recv_node n;
  n.ctx().settings->set_string("recv_maxdl", "1");
  ASSERT_EQ(fetch(n, "first.bin").outcome, download_outcome::started);
  for (size_t i = 0; i < DOWNLOADS_WAITING_MAX; i++)
    ASSERT_EQ(fetch(n, "w" + std::to_string(i)).outcome, download_outcome::queued);
  const download_ticket t = fetch(n, "one.more");
  EXPECT_EQ(t.outcome, download_outcome::refused);
  EXPECT_EQ(t.id, 0u);
  EXPECT_EQ(n.lines("File Recv: one.more from " + std::string(recvtest::kPeerHex) + ": refused, 1000 fetches wait already",
                    4),
            1);
}

}  // namespace
