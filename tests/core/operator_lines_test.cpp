// What the server tells an operator about its set-up: odd profile values,
// the listener, the shares, exposed secrets, and public keys changed on
// the disk while it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/node.h"
#include "core/operator_report.h"
#include "core/profile_keys.h"
#include "crypto/keystore.h"
#include "files/sharedb_manage.h"
#include "net/listen.h"
#include "platform/os_error.h"
#include "platform/socket.h"
#include "tests/core/core_test_util.h"
#include "tests/platform/os_traits.h"
#include "tests/net/net_test_util.h"

namespace {

// The level-2 lines a node logged.
std::vector<std::string> critical_lines(const temp_node& t) {
  std::vector<std::string> out;
  // Searching with rfind from position 0 can match only at the very start, so a "(2)" further
  // inside a line does not count.
  for (const std::string& l : t.lines)
    if (l.rfind("(2)", 0) == 0) out.push_back(l);
  return out;
}

// Runs one profile body through the check without a node: the lines go under a [profile] header in
// a fresh directory, and each problem's text comes back ended by a newline. An empty result
// therefore means that nothing was found odd.
std::string problems_text(const std::string& body) {
  temp_dir d;
  // The stream is a temporary that closes at the end of this statement, so the whole text is on
  // disk before load reads it.
  std::ofstream(d.file("p.pr0")) << "[profile]\n" << body;
  std::string all;
  for (const profile_problem& p : profile_problems(*C_Settings::load(d.file("p.pr0")))) all += p.text + "\n";
  return all;
}

// Each row gives one profile text and a piece of the message it must cause. The port rows show the
// cut to 16 bits: 70000 - 65536 = 4464, -5 + 65536 = 65531, and 65536 leaves 0, which means no
// listener. The conspeed rows show a knock-on effect: without a route key a conspeed of 0 also
// turns route off, while an explicit route=1 leaves only the first half of the message.
TEST(ProfileProblems, EachOddValueSaysWhatIsUsed) {
  struct Case {
    std::string line;
    const char* says;  // "" = no problem
  } cases[] = {
      {"port=1337", ""},
      {"port=0", "port=0 is below 1; no listener"},
      {"port=abc", "port=abc is not a number; 0 is used: no listener"},
      {"port=-5", "port=-5 is below 1; cut to its low 16 bits it gives port 65531"},
      {"port=70000", "port=70000 is above 65535; cut to its low 16 bits it gives port 4464"},
      {"port=65536", "cut to its low 16 bits it gives port 0: no listener"},
      {"port=12ab", "port=12ab is not a number; 12 is used: port 12"},
      {"port= 80 ", ""},
      {"conspeed=fast", "conspeed=fast is not a number; 0 is used: 1 run pass a tick, 512-byte send window; "
                        "without a route key route is 0: no relaying and no listener"},
      {"conspeed=0\nroute=1", "conspeed=0 is below 1; 1 run pass a tick, 512-byte send window\n"},
      {"conspeed=99999999999", "conspeed=99999999999 is too large; 2147483647 is used"},
      {"loglevel=abc", "loglevel=abc is not a number; 0 is used: the log is silenced"},
      {"loglevel=9", "loglevel=9 is above 6; every line is logged"},
      {"loglevel=-1", "the log is silenced"},
      {"listen=yes", "listen=yes is not a number; 0 is used: off"},
      {"listen=2", "listen=2 is neither 0 nor 1; it counts as on"},
      {"downloadflags=15", "downloadflags=15 has bits outside 7; only bits 0 to 2 count"},
      {"downloadflags=-1", "has bits outside 7"},
      {"limit_in_cons=-3", "limit_in_cons=-3 is below 0; no limit"},
      {"keepupnet=whatever", ""},
      {"nick=" + std::string(40, 'n'), "nick is longer than 31 characters; its first 31 are used"},
      {"ac_3=1.2.3.4/8", ""},
      {"ac_x=1", "unknown key ac_x"},
      {"databasepaht=/srv", "unknown key databasepaht (did you mean databasepath?)"},
      {"zzqqyy=1", "unknown key zzqqyy; nothing reads it"},
      {"port=", ""},
      {"linkusertimeout=-1", "linkusertimeout=-1 is below 0; the system's own user time-out"},
      {"linkusertimeout=3000000", "linkusertimeout=3000000 is above 2147483; cut to 2147483 s"},
      {"linktimeout=soon", "linktimeout=soon is not a number; 0 is used: silent links stay open"},
      {"linktimeout=90", ""},
      {"relayhigherttl=2", "relayhigherttl=2 is neither 0 nor 1; it counts as on"},
      // Longer than the store keeps of a name: known by what it keeps.
      {"autoconnectprivate=1", ""},
  };
  for (const Case& c : cases) {
    const std::string got = problems_text(c.line + "\n");
    // An empty expectation is the strict case: the whole output must be empty. Otherwise a
    // substring is enough, so a row may quote just the part of the message it is about.
    if (!*c.says) {
      EXPECT_EQ(got, "") << c.line;
    } else {
      EXPECT_NE(got.find(c.says), std::string::npos) << c.line << " gave: " << got;
    }
  }
}

// A suggestion has to survive swapped letters ("prot" for "port") and differing case, yet an
// unrelated word or a bare "ac_" must give the empty string rather than a far-fetched key.
TEST(ProfileProblems, NearestKeyOnlyForLikelyTypos) {
  EXPECT_EQ(nearest_profile_key("databasepaht"), "databasepath");
  EXPECT_EQ(nearest_profile_key("LogLevel"), "loglevel");
  EXPECT_EQ(nearest_profile_key("prot"), "port");
  EXPECT_EQ(nearest_profile_key("colour"), "");
  EXPECT_EQ(nearest_profile_key("ac_"), "");
}

TEST(ProfileProblems, EveryTableKeyIsKnownAndRangesAreSane) {
  for (const profile_key& k : profile_key_table()) {
    std::string name = k.name;
    // A table name ending in an underscore stands for a family of numbered keys, so a digit is
    // added to look up a real member, as "ac_" becomes "ac_0".
    if (name.back() == '_') name += "0";
    // Comparing addresses also catches a name that resolves to a different entry, such as a
    // duplicate earlier in the table, not just one that is not found.
    EXPECT_EQ(find_profile_key(name), &k) << name;
    if (k.kind == KEY_INT || k.kind == KEY_FLAG) {
      EXPECT_LE(k.min, k.max) << name;
    }
  }
}

// The bad loglevel reads as 0, which silences the log, so the report about it has to get out
// despite the threshold it sets itself. The port line after it must get through as well.
TEST(OperatorLines, ProfileLoadLogsProblemsAtLevelTwoEvenWhenTheySilenceTheLog) {
  temp_node t;
  t.write_profile("loglevel=abc\nport=70000\n");
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  EXPECT_EQ(t.n->log.threshold, 0);
  const auto lines = critical_lines(t);
  // This stops the test on a wrong count, because the checks below index both elements.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Profile: loglevel=abc is not a number; 0 is used: the log is silenced"), std::string::npos);
  EXPECT_NE(lines[1].find("Profile: port=70000 is above 65535"), std::string::npos);
  // The described line stays, and nothing more is logged once silenced.
  t.lines.clear();
  t.n->log.write(LOG_CONSOLE, "after");
  EXPECT_TRUE(t.lines.empty());
}

// Threshold 4 lets warnings through, so the test can tell a level-4 line from a missing one. A key
// that resembles no known key gets that level; it must not show up among the level-2 lines.
TEST(OperatorLines, UnknownKeyWithoutLikenessIsOnlyAWarning) {
  temp_node t;
  t.write_profile("loglevel=4\nsomething_else=1\n");
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  EXPECT_TRUE(critical_lines(t).empty());
  EXPECT_TRUE(t.logged("(4)Warning :"));
  EXPECT_TRUE(t.logged("Profile: unknown key something_else; nothing reads it"));
}

TEST(OperatorLines, ListenerStateIsNamed) {
  // A port taken by another socket, to see the bind failure's reason.
  socket_handle busy;
  // Binding to port 0 lets the system pick a free port, which local_port can report only after the
  // bind. The socket stays open to the end of the test, so the last case below finds that port in
  // use.
  ASSERT_EQ(busy.create_tcp(), 0);
  ASSERT_EQ(busy.bind_any(0), 0);
  ASSERT_EQ(busy.listen(1), 0);
  const std::string taken = std::to_string(busy.local_port());

  struct Case {
    std::string profile;
    std::string says;
  } cases[] = {
      {"port=0\n", "No listener: the port is 0 (port=0)"},
      {"port=abc\n", "No listener: the port is 0 (port=abc)"},
      {"listen=0\n", "No listener: listen is 0"},
      {"conspeed=fast\n", "No listener: route is 0 (with conspeed 0 and no route key, the node does not relay)"},
      {"port=" + taken + "\n", "Cannot listen on port " + taken + ": " + os_error_text(OS_ERR_ADDRESS_IN_USE)},
  };
  // Every case gets a fresh node and runs in start-up order: the profile is loaded, the listener
  // is tried, and then the report explains the outcome. Reporting before the attempt would have no
  // bind error to name.
  for (const Case& c : cases) {
    temp_node t;
    t.write_profile(c.profile);
    t.n->rng.bytes_needed = 0;
    profile_load(*t.n);
    start_listener(*t.n);
    report_listener(*t.n);
    EXPECT_TRUE(t.logged(c.says)) << c.profile;
  }
  // The success case creates its listener directly on a port chosen by the system. The setting
  // still says 0, so the expected line proves that the report names the port really bound, not the
  // configured one.
  temp_node t;
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  t.n->settings->set_string("port", "0");
  t.n->listener = std::make_unique<C_Listen>(*t.n, 0);
  report_listener(*t.n);
  EXPECT_TRUE(t.logged("(2)Critical:")) << t.lines.back();
  EXPECT_TRUE(t.logged("Listening on 0.0.0.0:" + std::to_string(t.n->listener->bound_port())));
}

// The list holds a real folder, a missing one and a name with a comma, which draws the hint about
// the separator. The expected totals are the share folder itself plus its subfolder "a", with one
// file in each: 2 files in 2 folders.
TEST(OperatorLines, ShareFoldersAndTotalsAtLevelTwo) {
  temp_node t;
  const std::string share = t.dir.file("share");
  std::filesystem::create_directories(share + "/a");
  std::ofstream(share + "/a/one.txt") << "1";
  std::ofstream(share + "/two.txt") << "2";
  t.write_profile("loglevel=2\ndb_save=0\ndatabasepath=" + share + ";" + t.dir.file("gone") + ";" +
                  t.dir.file("x,y") + "\n");
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  sharedb_startup(*t.n);
  // The scan works in steps: sharedb_run is called until it returns false, with 20 ms passing on
  // the manual clock each time. The limit of 100 calls keeps a scan that never finishes from
  // hanging the test.
  for (int i = 0; i < 100 && sharedb_run(*t.n); i++) t.clock.advance_ms(20);
  (void)sharedb_run(*t.n);
  EXPECT_TRUE(t.logged("Share folder " + t.dir.file("gone") + " cannot be read: No such file or directory"));
  EXPECT_TRUE(t.logged("(databasepath entries are separated by ';')"));
  EXPECT_TRUE(t.logged("(2)Critical:"));
  EXPECT_TRUE(t.logged("Sharing 2 files in 2 folders"));
  // Later scans end quietly at level 2.
  t.lines.clear();
  // This starts a second scan on the same node. With the lines cleared, a "Sharing" line found
  // afterwards could come only from this one.
  sharedb_reinit(*t.n);
  for (int i = 0; i < 100 && sharedb_run(*t.n); i++) t.clock.advance_ms(20);
  EXPECT_FALSE(t.logged("Sharing"));
}

// The start-up call alone must name the empty list; no scan step is run here.
TEST(OperatorLines, EmptyShareListIsNamed) {
  temp_node t;
  t.write_profile("db_save=0\n");
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  sharedb_startup(*t.n);
  EXPECT_TRUE(t.logged("No share folders: databasepath is empty (folders are separated by ';')"));
}

TEST(OperatorLines, KeypassInAProfileOthersMayRead) {
  SKIP_WITHOUT_PERMISSION_BITS();
  // Mode 0644 lets group and others read the file and must be reported; 0600 limits it to the
  // owner and must not be.
  for (unsigned mode : {0644u, 0600u}) {
    temp_node t;
    t.write_profile("storepass=1\nkeypass=secret\n");
    ::chmod((t.n->profile_base + ".pr0").c_str(), mode);
    t.n->rng.bytes_needed = 0;
    profile_load(*t.n);
    report_exposed_keypass(*t.n);
    EXPECT_EQ(t.logged("holds keypass and others may read it (mode 0644)"), mode == 0644u);
    // The report may name the key but must not print its value, whichever mode the file has.
    EXPECT_FALSE(t.logged("secret"));
  }
}

TEST(OperatorLines, ChangedPublicKeyFileIsReloadedWithinASecond) {
  temp_node t;
  t.n->rng.bytes_needed = 0;
  profile_load(*t.n);
  ASSERT_TRUE(t.n->trusted_keys.empty());
  const std::string pr3 = t.n->profile_base + ".pr3";
  // This first look comes before the file is written, so the write below counts as a change.
  watch_public_keys(*t.n);

  // Another program (kestakey trust) writes the file while the node runs.
  {
    // The second node only lends its public key. The key is put in the first node's list just long
    // enough to encode the file, and then the list is cleared, so a key seen later can have come
    // only from the disk.
    temp_node other;
    net_test::set_own_key(*other.n, net_test::test_key(1024, 3));
    net_test::trust(*t.n, *other.n);
    std::ofstream(pr3) << encode_public_key_file(*t.n);
    clear_public_keys(*t.n);
  }
  watch_public_keys(*t.n);  // within the same second: not looked at yet
  EXPECT_TRUE(t.n->trusted_keys.empty());
  // The manual clock makes the one-second interval pass at once, so the next call looks at the
  // file again.
  t.clock.advance_seconds(1);
  watch_public_keys(*t.n);
  EXPECT_EQ(t.n->trusted_keys.size(), 1u);
  EXPECT_TRUE(t.logged("(2)Critical:"));
  EXPECT_TRUE(t.logged("Public keys changed on disk: reloaded " + pr3 + " (1 trusted, 0 pending)"));

  // Nothing changed, or the node's own save: no reload.
  t.lines.clear();
  t.clock.advance_seconds(1);
  watch_public_keys(*t.n);
  // The node writes the same file itself here. The watcher must take that as known content;
  // otherwise every save would cause a reload and a critical line.
  ASSERT_TRUE(save_public_keys(*t.n));
  t.clock.advance_seconds(1);
  watch_public_keys(*t.n);
  EXPECT_TRUE(t.lines.empty());

  // A removed file empties the lists.
  std::remove(pr3.c_str());
  t.clock.advance_seconds(1);
  watch_public_keys(*t.n);
  // The list held one key until the file was removed, so an empty list shows that the removal
  // itself was acted on.
  EXPECT_TRUE(t.n->trusted_keys.empty());
}

}  // namespace
