// Every file the node saves, with each step of the save failing in turn
// (open, write, sync, rename; disk full and I/O error): the previous file
// survives whole, no temporary is left beside it, a line says what failed,
// and the next save after the fault clears succeeds.
#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <functional>
#include <tuple>

#include "crypto/keystore.h"
#include "crypto/public_key_file.h"
#include "crypto/random.h"
#include "files/chunk_map.h"
#include "files/download_state.h"
#include "files/sharedb.h"
#include "files/sharedb_manage.h"
#include "platform/ini_store.h"
#include "platform/os_error.h"
#include "tests/files/recv_fixture.h"
#include "tests/files/sharedb_test_util.h"
#include "tests/msg/node_fixture.h"
#include "tests/platform/failing_fs.h"

namespace {

using recvtest::read_file;
using recvtest::recv_node;

// Names in dir without "." and "..", in whatever order readdir gives them. A directory that cannot
// be opened yields an empty list, not a failure.
std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// Log lines that contain text.
int lines_with(const recv_node& r, const std::string& text) {
  // Adds 1 for a line that holds text and 0 for one that does not, so a line with the text twice
  // still counts once.
  int n = 0;
  for (const auto& l : r.node.lines) n += l.text.find(text) != std::string::npos;
  return n;
}

// One save path: what it writes, how to make and change its content, how
// to save and how the node would read the file back.
struct save_path {
  const char* name;
  const char* log_text;                          // part of the failure line
  std::function<std::string(recv_node&)> file;   // the saved file
  std::function<void(recv_node&)> prepare;       // state for a first save
  std::function<void(recv_node&)> change;        // so the next save differs
  std::function<bool(recv_node&)> save;          // false: the save reported failure
  std::function<bool(const std::string&)> loads; // the file reads back
};

// The hash is taken from the same public part that goes into the entry, so the two agree. Callers
// pass different indexes to get entries with different keys; snprintf cuts a name that is too long
// for the field.
public_key_entry key_entry(int index, const char* name) {
  public_key_entry e{};
  e.key = msgtest::public_part(msgtest::cached_key(1024, index));
  key_hash(e.key, e.key_hash);
  std::snprintf(e.name, sizeof e.name, "%s", name);
  return e;
}

// Three whole chunks of 4096 bytes, 12288 in all. The download state row delivers chunks 0 and 1
// but not chunk 2, so the download is still unfinished whenever its state is saved.
const std::string kStateData(3 * 4096, 's');

// The test runs a row's functions in the order file, prepare, save, loads, change, save, and the
// context's file system is already the failing one when prepare runs. The name "random seed" is
// compared in the test body, so renaming that row changes what is expected of the log.
const save_path kPaths[] = {
    {"profile", "cannot save the profile",
     [](recv_node& r) { return r.ctx().profile_base + ".pr0"; },
     [](recv_node& r) {
       // Loaded with the context's fs, so that saving these settings can meet the injected fault.
       // This replaces the settings recv_node filled in.
       r.ctx().settings = C_Settings::load(r.ctx().profile_base + ".pr0", r.ctx().fs);
       r.ctx().settings->set_string("nick", "before");
     },
     [](recv_node& r) { r.ctx().settings->set_string("nick", "after"); },
     [](recv_node& r) { return r.ctx().save_settings(); },
     [](const std::string& p) { return std::string(C_Settings::load(p)->get_string("nick", "")) != ""; }},
    {"trusted keys", "save_public_keys: cannot write",
     [](recv_node& r) { return r.ctx().profile_base + ".pr3"; },
     [](recv_node& r) { r.ctx().trusted_keys.push_back(std::make_unique<public_key_entry>(key_entry(1, "one"))); },
     [](recv_node& r) { r.ctx().pending_keys.push_back(std::make_unique<public_key_entry>(key_entry(3, "two"))); },
     [](recv_node& r) { return save_public_keys(r.ctx()); },
     [](const std::string& p) {
       std::string text;
       std::vector<public_key_block> blocks;
       return read_whole_file(p, text) == 0 && parse_public_keys(text, blocks) == PK_PARSE_END && !blocks.empty();
     }},
    {"share cache", "Cannot write the share cache",
     [](recv_node& r) { return sharedb_cache_path(r.ctx()); },
     [](recv_node& r) {
       const std::string share = r.tmp.file("share");
       EXPECT_EQ(make_directory(share), 0);
       EXPECT_EQ(write_file_atomically(share + "/a.txt", "aaaa", 4), 0);
       r.ctx().live_db = std::make_unique<C_ShareDB>();
       r.ctx().live_db->set_extlist("*");
       r.ctx().live_db->start_scan(share.c_str());
       EXPECT_GE(sharedb_test::scan_all(*r.ctx().live_db), 0);
     },
     [](recv_node& r) {
       // The fault is already armed when this runs. The new file is written without the context's
       // fs, so only the cache save can meet the fault; the extra file makes the next cache differ
       // from the first.
       const std::string share = r.tmp.file("share");
       EXPECT_EQ(write_file_atomically(share + "/b.txt", "bbbb", 4), 0);
       r.ctx().live_db->start_scan(share.c_str());
       EXPECT_GE(sharedb_test::scan_all(*r.ctx().live_db), 0);
     },
     [](recv_node& r) {
       // The outcome is read from the log: a new failure line means the save failed. Old lines
       // stay, so the count is taken afresh each time: after one failed save it is 1, and a good
       // save leaves it at 1 and returns true.
       const int before = lines_with(r, "Cannot write the share cache");
       sharedb_save_cache(r.ctx());
       return lines_with(r, "Cannot write the share cache") == before;
     },
     [](const std::string& p) { return C_ShareDB().load(p); }},
    {"random seed", "could not renew rngseedn",
     [](recv_node& r) { return r.ctx().ini_path; },
     [](recv_node& r) {
       // Gives the first load a stored value to read and then replace.
       const uint8_t v[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
       EXPECT_TRUE(ini_write_struct16(r.ctx().ini_path, "config", "rngseedn", v));
     },
     [](recv_node&) {},  // every load stores a fresh value
     [](recv_node& r) {
       const int before = lines_with(r, "could not renew rngseedn");
       // The load must succeed even when the new value cannot be written back; just the log line
       // tells the two outcomes apart.
       EXPECT_TRUE(random_seed_load(r.ctx().rng, r.ctx().ini_path, r.ctx().log, *r.ctx().fs));
       return lines_with(r, "could not renew rngseedn") == before;
     },
     [](const std::string& p) {
       uint8_t v[16];
       return ini_read_struct16(p, "config", "rngseedn", v);
     }},
    {"download state", "cannot write state file",
     [](recv_node& r) { return r.path("part.bin") + DLSTATE_SUFFIX; },
     [](recv_node& r) {
       ASSERT_NE(r.start("part.bin"), nullptr);
       r.header_for(kStateData, 3);
       r.chunk_of(kStateData, 0);
     },
     [](recv_node& r) { r.chunk_of(kStateData, 1); },
     [](recv_node& r) {
       // The periodic save of a running download.
       const int before = lines_with(r, "cannot write state file");
       // One second past the save interval, so the next step finds the periodic save due.
       r.clock.advance_seconds(XFER_RECV_STATE_SAVE + 1);
       r.step();
       return lines_with(r, "cannot write state file") == before;
     },
     [](const std::string& p) {
       // The record is read for three chunks, as the header announced, and must show at least one
       // of them as received.
       binary_file f;
       dlstate_record rec;
       chunk_map map;
       return f.open_read(p) == 0 && dlstate_read(f, 3, rec, map) == DLSTATE_WHOLE && map.count() >= 1;
     }},
};

// The parameters are a row of kPaths, the step that fails and the errno it fails with.
class SaveFaults : public ::testing::TestWithParam<std::tuple<int, fs_op, int>> {};

TEST_P(SaveFaults, PreviousFileSurvivesAndTheFailureIsLogged) {
  const save_path& sp = kPaths[std::get<0>(GetParam())];
  const fs_op op = std::get<1>(GetParam());
  const int error = std::get<2>(GetParam());
  SCOPED_TRACE(std::string(sp.name) + ", failing " + fs_op_name(op));

  recv_node r;
  // Both paths must be set before file() is asked, because several rows build their file name from
  // them.
  r.ctx().profile_base = r.tmp.file("default");
  r.ctx().ini_path = r.tmp.file("kestasrv.ini");
  const std::string file = sp.file(r);
  const size_t slash = file.rfind('/');
  const std::string dir = file.substr(0, slash), base = file.substr(slash + 1);
  failing_fs fs(error, base);
  r.ctx().fs = &fs;

  sp.prepare(r);
  ASSERT_TRUE(sp.save(r)) << "first save";
  const std::string before = read_file(file);
  ASSERT_TRUE(sp.loads(file));

  // Armed after a good first save, so there is a previous file to lose.
  fs.fail(op);
  sp.change(r);
  EXPECT_FALSE(sp.save(r));
  // Exactly one failure over change and save together: the change does not touch the failing step,
  // and the save does not try it a second time.
  EXPECT_EQ(fs.failures(), 1);
  EXPECT_EQ(read_file(file), before) << "the previous file changed";
  EXPECT_TRUE(sp.loads(file));
  EXPECT_GE(lines_with(r, sp.log_text), 1);
  // The random seed line need not carry the system's error text; a minimum of 0 lets that row
  // through.
  EXPECT_GE(lines_with(r, os_error_text(error)), sp.name == std::string("random seed") ? 0 : 1);
  for (const std::string& e : dir_entries(dir)) EXPECT_EQ(e.find(".tmp"), std::string::npos) << e;

  // Once the fault clears, the next save goes through.
  fs.heal();
  // There is no second change here: what the failed save could not write must still count as
  // unsaved, or the file would stay equal to before.
  EXPECT_TRUE(sp.save(r));
  EXPECT_TRUE(sp.loads(file));
  EXPECT_NE(read_file(file), before);
  // The local fs is declared after r and is destroyed first, so neither the context nor the
  // settings loaded with it may still refer to it when r goes away.
  r.ctx().fs = &r.ctx().real_fs;
  r.ctx().settings = std::make_unique<C_Settings>(std::string());
}

// Five paths, four steps and two errors make 40 cases.
INSTANTIATE_TEST_SUITE_P(EveryStep, SaveFaults,
                         ::testing::Combine(::testing::Range(0, int(std::size(kPaths))),
                                            ::testing::Values(FS_OPEN, FS_WRITE, FS_SYNC, FS_RENAME),
                                            ::testing::Values(ENOSPC, EIO)),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so "trusted
                           // keys" becomes "trusted_keys" before the step and the error are added.
                           std::string n = kPaths[std::get<0>(info.param)].name;
                           for (char& c : n)
                             if (c == ' ') c = '_';
                           return n + "_" + fs_op_name(std::get<1>(info.param)) + "_" +
                                  (std::get<2>(info.param) == ENOSPC ? "ENOSPC" : "EIO");
                         });

}  // namespace
