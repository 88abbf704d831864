// Shutting down with transfers running: a node whose download and upload
// folders were removed under it still shuts down at once, and says in one
// line what it could not keep. A name server that never answers does not
// hold shutdown up either.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "files/download_hooks.h"
#include "files/download_start.h"
#include "files/sharedb.h"
#include "files/xfer_hooks.h"
#include "files/xfer_recv.h"
#include "net/persistent_links.h"
#include "net/resolver.h"
#include "platform/net_startup.h"
#include "tests/core/node_pair.h"
#include "tests/platform/temp_dir.h"

namespace {

// A base of its own, so the folder outlives the nodes and whatever they
// still hold open in it.
struct shutdown_folder {
  temp_dir dir;
};

// Node 0 serves share/big.bin by full path; node 1 fetches it into in/.
struct transfers_pair : shutdown_folder, node_pair {
  transfers_pair() : node_pair("shutdown") {
    for (int i = 0; i < 2; i++) {
      node& x = *n[i];
      x.settings->set_string("directxfers", "0");
      install_upload_handlers(x);
      install_download_handlers(x);
      std::memset(x.prof.client_id, 0x21 * (i + 1), 16);
      hex_encode(x.prof.client_id, 16, x.prof.client_id_text);
    }
  }
  void start(size_t size) {
    namespace fs = std::filesystem;
    fs::create_directory(dir.path() + "/share");
    fs::create_directory(dir.path() + "/in");
    std::string data(size, '\0');
    std::mt19937 gen(5);
    for (auto& b : data) b = char(gen());
    std::ofstream(dir.path() + "/share/big.bin", std::ios::binary).write(data.data(), std::streamsize(size));
    n[0]->fullpath_files[FILE_ID_FULLPATH_BASE] = dir.path() + "/share/big.bin";
    const std::string key = std::string(n[0]->prof.client_id_text) + ":" + std::to_string(FILE_ID_FULLPATH_BASE);
    ASSERT_EQ(begin_download(*n[1], {.key = key, .path = "big.bin", .dir = dir.path() + "/in"}).outcome,
              download_outcome::started);
  }
};

// Runs f; ends the program with a message when it has not returned within
// `seconds`, so a hang is a plain failure and not the runner's time-out.
template <class F>
void within(int seconds, const char* what, F f) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(seconds), [&] { return done; })) {
      std::fprintf(stderr, "%s did not return within %d s\n", what, seconds);
      std::_Exit(1);
    }
  });
  f();
  {
    std::lock_guard<std::mutex> l(m);
    done = true;
  }
  cv.notify_one();
  watch.join();
}

// What is left in a folder the test removed: nothing, once no node holds a
// file in it (on Windows an emptied folder may linger until then).
std::vector<std::string> left_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

TEST(ShutdownTest, TransferFoldersRemovedUnderTheNode) {
  constexpr uint32_t kChunks = 200;
  transfers_pair t;
  ASSERT_TRUE(t.link());
  t.start(kChunks * 4096);
  // Both transfers under way, neither finished.
  for (int k = 0; k < 500 && (t.n[1]->downloads.empty() || t.n[1]->downloads[0]->present < 10); k++) t.tick();
  ASSERT_EQ(t.n[0]->uploads.size(), 1u);
  ASSERT_EQ(t.n[1]->downloads.size(), 1u);
  const xfer_recv& d = *t.n[1]->downloads[0];
  const uint32_t have = d.chunks.count();
  ASSERT_GE(have, 10u);
  ASSERT_LT(have, kChunks);
  const std::string target = d.target_path;

  // Windows' std::filesystem::remove_all never ends on a folder holding an
  // open file; the test's own removal must not be what hangs.
  within(60, "removing the folders", [&] { t.dir.remove(); });
  for (auto& l : t.lines) l.clear();
  within(60, "node_shutdown", [&] {
    t.shut_down(1);
    t.shut_down(0);
  });

  // The download says once what is lost, and writes no state for data
  // that is gone; the upload had nothing to keep.
  const std::vector<std::string> said = lines_with(t.lines[1], "big.bin");
  ASSERT_EQ(said.size(), 1u) << testing::PrintToString(t.lines[1]);
  EXPECT_NE(said[0].find(target + ": the file was removed while it was being written; " + std::to_string(have) +
                         " of " + std::to_string(kChunks) + " chunks are lost"),
            std::string::npos)
      << said[0];
  EXPECT_EQ(lines_with(t.lines[0], "big.bin"), std::vector<std::string>{});
  EXPECT_EQ(left_in(t.dir.path() + "/in"), std::vector<std::string>{});
  EXPECT_EQ(left_in(t.dir.path() + "/share"), std::vector<std::string>{});
}

// A look-up that blocks until the test opens it, on a worker the test can
// see end. Shared with the worker, which may outlive the node.
struct stuck_name_server {
  std::mutex m;
  std::condition_variable cv;
  bool asked = false;
  bool open = false;
  bool worker_ended = false;

  C_NameResolver::lookup_fn lookup(const std::shared_ptr<stuck_name_server>& self) {
    return [self](const char*, uint32_t&) {
      std::unique_lock<std::mutex> l(self->m);
      self->asked = true;
      self->cv.notify_all();
      self->cv.wait(l, [&] { return self->open; });
      return 1;  // the name did not resolve
    };
  }
  C_NameResolver::thread_starter starter(const std::shared_ptr<stuck_name_server>& self) {
    return [self](std::thread& out, std::function<void()> body) {
      out = std::thread([self, b = std::move(body)]() mutable {
        b();
        b = nullptr;
        std::lock_guard<std::mutex> l(self->m);
        self->worker_ended = true;
        self->cv.notify_all();
      });
      return true;
    };
  }
  // Thread hand-overs, bounded so that a fault fails instead of hanging.
  bool wait(bool stuck_name_server::*flag) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return this->*flag; });
  }
};

TEST(ShutdownTest, NameLookupThatNeverEndsDoesNotHoldUpShutdown) {
  auto dns = std::make_shared<stuck_name_server>();
  node_pair p("stuck_lookup");
  node& x = *p.n[1];
  // As after start-up: shutdown then ends the services (and the sockets
  // layer, started here so that its count stays balanced).
  ASSERT_EQ(sockets_startup(), 0);
  x.sockets_started = true;
  x.resolver = std::make_unique<C_NameResolver>(p.clock, NODE_RESOLVER_SLOTS, dns->lookup(dns), dns->starter(dns));
  persistent_links_configure(x, x.mesh, "silent-dns.example:1337");
  // The entry is dialled, and its link asks the resolver when it runs.
  for (int k = 0; k < 3; k++) p.tick();
  ASSERT_EQ(x.pending_links.size(), 1u);
  ASSERT_TRUE(dns->wait(&stuck_name_server::asked));

  within(30, "node_shutdown", [&] { p.shut_down(1); });
  {
    std::lock_guard<std::mutex> l(dns->m);
    EXPECT_FALSE(dns->open);  // shutdown did not need the answer
    EXPECT_FALSE(dns->worker_ended);
    dns->open = true;
  }
  dns->cv.notify_all();
  // The worker, let go, finishes its look-up on what it shares and ends.
  EXPECT_TRUE(dns->wait(&stuck_name_server::worker_ended));
}

}  // namespace
