// Fetches the console asks for, run by two whole nodes in one process
// (linked over loopback, a manual clock): they keep the download limits of
// the fetching node, wait while no slot is free, and all arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/hex.h"
#include "console/client.h"
#include "core/status.h"
#include "files/download_hooks.h"
#include "files/sharedb.h"
#include "files/xfer_hooks.h"
#include "tests/core/node_pair.h"
#include "tests/platform/temp_dir.h"

namespace {

constexpr int kFiles = 40;

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct fetch_folder {
  temp_dir dir;
};

// Node 0 serves kFiles files by full path; node 1 fetches into in/.
struct fetch_pair : fetch_folder, node_pair {
  fetch_pair() : node_pair("console_fetch") {
    for (int i = 0; i < 2; i++) {
      node& x = *n[i];
      x.settings->set_string("directxfers", "0");
      install_upload_handlers(x);
      install_download_handlers(x);
      std::memset(x.prof.client_id, 0x31 * (i + 1), 16);
      hex_encode(x.prof.client_id, 16, x.prof.client_id_text);
    }
    n[0]->settings->set_string("ul_limit", "64");
    namespace fs = std::filesystem;
    fs::create_directory(dir.path() + "/share");
    fs::create_directory(dir.path() + "/in");
    n[1]->settings->set_string("downloadpath", (dir.path() + "/in").c_str());
    std::mt19937 gen(3);
    for (int i = 0; i < kFiles; i++) {
      // Several chunks each, so fetches overlap in time.
      std::string data(size_t(3 * 4096 + 97 * i), '\0');
      for (auto& b : data) b = char(gen());
      const std::string path = dir.path() + "/share/" + name(i);
      std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
      n[0]->fullpath_files[FILE_ID_FULLPATH_BASE + i] = path;
      content.push_back(std::move(data));
    }
  }
  static std::string name(int i) { return "f" + std::to_string(i) + ".bin"; }
  std::vector<std::string> content;
};

int count_state(const client_state& s, const char* state) {
  return int(std::count_if(s.downloads.begin(), s.downloads.end(),
                           [&](const download_record& d) { return d.state == state; }));
}

TEST(ConsoleFetch, FetchesBeyondTheLimitsWaitAndAllArriveWhole) {
  const struct {
    const char* maxdl;
    const char* maxdl_host;
    int most;  // running at once
  } cases[] = {{"2", "0", 2}, {"0", "1", 1}, {"3", "2", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("recv_maxdl ") + c.maxdl + ", recv_maxdl_host " + c.maxdl_host);
    fetch_pair p;
    ASSERT_TRUE(p.link());
    node& me = *p.n[1];
    me.settings->set_string("recv_maxdl", c.maxdl);
    me.settings->set_string("recv_maxdl_host", c.maxdl_host);
    action_queue actions;
    console_client client(actions);
    client.attach(me);
    for (int i = 0; i < kFiles; i++) {
      console_action a;
      a.kind = action_kind::download;
      a.id = actions.next_id();
      a.target = p.n[0]->prof.client_id_text;
      a.text = "/alpha/share/" + fetch_pair::name(i);
      a.file_id = FILE_ID_FULLPATH_BASE + i;
      ASSERT_TRUE(actions.push(a));
    }
    (void)client.tick(me);

    // The status snapshot shows the waiting fetches too.
    node_status status;
    gather_status(me, status);
    ASSERT_EQ(status.downloads.size(), size_t(kFiles));
    EXPECT_EQ(std::count_if(status.downloads.begin(), status.downloads.end(),
                            [](const transfer_status& t) { return t.state == "queued"; }),
              kFiles - c.most);
    EXPECT_EQ(count_state(client.state(), "queued"), kFiles - c.most);

    int most_running = 0, most_shown = 0;
    bool all_ended = false;
    for (int k = 0; k < 100000 && !all_ended; k++) {
      p.tick();
      (void)client.tick(me);
      const int running = int(std::count_if(me.downloads.begin(), me.downloads.end(),
                                            [](const std::unique_ptr<xfer_recv>& d) { return !d->ended(); }));
      most_running = std::max(most_running, running);
      most_shown =
          std::max(most_shown, count_state(client.state(), "running") + count_state(client.state(), "verifying"));
      all_ended = count_state(client.state(), "done") + count_state(client.state(), "failed") == kFiles;
    }
    EXPECT_EQ(most_running, c.most);
    EXPECT_EQ(most_shown, c.most);
    ASSERT_TRUE(all_ended);
    EXPECT_EQ(count_state(client.state(), "done"), kFiles);
    for (int i = 0; i < kFiles; i++) {
      const download_record& d = client.state().downloads[size_t(i)];
      EXPECT_EQ(d.target_path, p.dir.path() + "/in/" + fetch_pair::name(i));
      EXPECT_TRUE(read_all(d.target_path) == p.content[size_t(i)]) << d.target_path;
    }
    client.detach(me);
  }
}

// A waiting fetch that is cancelled never starts; the others still do.
TEST(ConsoleFetch, AWaitingFetchCancels) {
  fetch_pair p;
  ASSERT_TRUE(p.link());
  node& me = *p.n[1];
  me.settings->set_string("recv_maxdl", "1");
  action_queue actions;
  console_client client(actions);
  client.attach(me);
  for (int i = 0; i < 3; i++) {
    console_action a;
    a.kind = action_kind::download;
    a.id = actions.next_id();
    a.target = p.n[0]->prof.client_id_text;
    a.text = fetch_pair::name(i);
    a.file_id = FILE_ID_FULLPATH_BASE + i;
    ASSERT_TRUE(actions.push(a));
  }
  (void)client.tick(me);
  console_action cancel;
  cancel.kind = action_kind::cancel_download;
  cancel.id = client.state().downloads[1].id;
  ASSERT_TRUE(actions.push(cancel));
  (void)client.tick(me);
  EXPECT_EQ(client.state().downloads[1].state, "cancelled");
  EXPECT_TRUE(me.waiting_downloads.size() == 1u);
  for (int k = 0; k < 20000 && count_state(client.state(), "done") < 2; k++) {
    p.tick();
    (void)client.tick(me);
  }
  EXPECT_EQ(client.state().downloads[0].state, "done");
  EXPECT_EQ(client.state().downloads[1].state, "cancelled");
  EXPECT_EQ(client.state().downloads[2].state, "done");
  EXPECT_FALSE(std::filesystem::exists(p.dir.path() + "/in/" + fetch_pair::name(1)));
  client.detach(me);
}

}  // namespace
