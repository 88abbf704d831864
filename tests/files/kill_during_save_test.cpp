// A node process killed with SIGKILL at random moments while it saves its
// files over and over: whatever it leaves behind, every file the node reads
// at start-up (profile, trusted keys, share cache, seed, download state)
// still loads whole.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "crypto/keystore.h"
#include "crypto/public_key_file.h"
#include "crypto/random.h"
#include "files/chunk_map.h"
#include "files/download_state.h"
#include "files/sharedb.h"
#include "files/sharedb_manage.h"
#include "platform/ini_store.h"
#include "tests/files/recv_fixture.h"
#include "tests/files/sharedb_test_util.h"
#include "tests/msg/node_fixture.h"

namespace {

using recvtest::recv_node;

const std::string kData(5 * 4096, 'k');

std::unique_ptr<public_key_entry> key_entry(int index) {
  auto e = std::make_unique<public_key_entry>();
  e->key = msgtest::public_part(msgtest::cached_key(1024, index));
  key_hash(e->key, e->key_hash);
  std::snprintf(e->name, sizeof e->name, "key%d", index);
  return e;
}

// One round of every save, each with content that differs from the last.
void save_everything(recv_node& r, int i) {
  r.ctx().settings->set_string("nick", ("n" + std::to_string(i)).c_str());
  (void)r.ctx().save_settings();
  if (i % 2) r.ctx().pending_keys.push_back(key_entry(2));
  else r.ctx().pending_keys.clear();
  (void)save_public_keys(r.ctx());
  sharedb_save_cache(r.ctx());
  (void)random_seed_load(r.ctx().rng, r.ctx().ini_path, r.ctx().log, *r.ctx().fs);
  r.chunk_of(kData, uint32_t(1 + i % 3));  // never the last: the download stays open
  r.clock.advance_seconds(XFER_RECV_STATE_SAVE + 1);
  r.step();  // the periodic state save
}

// What start-up and a resume would read, each file whole.
void expect_all_load(recv_node& r, int round) {
  SCOPED_TRACE("after kill " + std::to_string(round));
  const std::string nick = C_Settings::load(r.ctx().profile_base + ".pr0")->get_string("nick", "");
  EXPECT_EQ(nick.substr(0, 1), "n") << nick;
  std::string text;
  std::vector<public_key_block> blocks;
  EXPECT_EQ(read_whole_file(r.ctx().profile_base + ".pr3", text), 0);
  EXPECT_EQ(parse_public_keys(text, blocks), PK_PARSE_END);
  EXPECT_GE(blocks.size(), 1u);
  EXPECT_TRUE(C_ShareDB().load(sharedb_cache_path(r.ctx())));
  uint8_t seed[16];
  EXPECT_TRUE(ini_read_struct16(r.ctx().ini_path, "config", "rngseedn", seed));
  binary_file f;
  dlstate_record rec;
  chunk_map map;
  EXPECT_EQ(f.open_read(r.path("big.bin") + DLSTATE_SUFFIX), 0);
  EXPECT_EQ(dlstate_read(f, 5, rec, map), DLSTATE_WHOLE);
  EXPECT_GE(map.count(), 2u);
}

TEST(KillDuringSave, EveryFileLoadsAfterwards) {
  recv_node r;
  r.ctx().profile_base = r.tmp.file("default");
  r.ctx().ini_path = r.tmp.file("kestasrv.ini");
  r.ctx().settings = C_Settings::load(r.ctx().profile_base + ".pr0", r.ctx().fs);
  r.ctx().settings->set_string("downloadpath", r.dl.c_str());
  r.ctx().trusted_keys.push_back(key_entry(1));
  const std::string share = r.tmp.file("share");
  ASSERT_EQ(make_directory(share), 0);
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(write_file_atomically(share + "/f" + std::to_string(i) + ".txt", "x", 1), 0);
  r.ctx().live_db = std::make_unique<C_ShareDB>();
  r.ctx().live_db->set_extlist("*");
  r.ctx().live_db->start_scan(share.c_str());
  ASSERT_GE(sharedb_test::scan_all(*r.ctx().live_db), 0);
  const uint8_t seed[16] = {7};
  ASSERT_TRUE(ini_write_struct16(r.ctx().ini_path, "config", "rngseedn", seed));
  ASSERT_NE(r.start("big.bin"), nullptr);
  r.header_for(kData, 5);
  r.chunk_of(kData, 0);
  save_everything(r, 0);
  expect_all_load(r, -1);

  std::mt19937 gen(20261225);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; round++) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves until it is killed; the bound only guards against a
      // parent that never sends the signal.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int i = 1; std::chrono::steady_clock::now() < end; i++) save_everything(r, i);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(gen)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    expect_all_load(r, round);
  }
}

}  // namespace
#else
#include <gtest/gtest.h>

TEST(KillDuringSave, EveryFileLoadsAfterwards) {
  GTEST_SKIP() << "kills a child made with fork; Windows has no fork";
}
#endif
