// kestakey, run as a program against scratch node directories: the files
// it writes must be exactly what the server reads back.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/log.h"
#include "crypto/crypto_context.h"
#include "crypto/keystore.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "platform/clock.h"
#include "platform/ini_store.h"
#include "platform/socket.h"
#include "tests/tools/e2e_util.h"

namespace fs = std::filesystem;

namespace {

// Joined by literal concatenation, so KESTA_BINARY_DIR has to be a string literal.
const std::string kTool = KESTA_BINARY_DIR "/kestakey";

// Makes one shell word of any text: a quote inside closes the string, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

using e2e::slurp;
using e2e::spill;

// The status stays -1 when the shell itself failed, a value no test expects.
struct run_result {
  int status = -1;
  std::string out, err;
};

// Gives each test a scratch root with two node folders and runs the built tool in them through the
// shell. Results are judged from its output and exit status, and by loading the files with the
// server's own reading code through ctx_.
class KestakeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "runs kestakey through a POSIX shell; kestakey.exe is run by scripts/check.d/50-windows";
#endif
    std::random_device rd;
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("kestakey_test_" + std::to_string(rd()) + std::to_string(rd()));
    // The names a and b matter: init takes a folder's name as the default nick, and tests expect
    // nick=a.
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    a_ = (root_ / "a").string();
    b_ = (root_ / "b").string();
    ctx_.log.close();  // the reader's error lines are expected here, not news
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, so clean-up can't fail a test.
    fs::remove_all(root_, ec);
  }

  // Runs kestakey with args (already quoted where needed) and stdin text.
  run_result run(const std::string& args, const std::string& input = "") {
    // Standard input is a file in every run, so a password prompt meets end of input instead of
    // waiting on a terminal. The files are reused by the next run, which is why the results are
    // read into strings before returning.
    fs::path in = root_ / "stdin", out = root_ / "stdout", err = root_ / "stderr", rc = root_ / "rc";
    spill(in, input);
    // The command ends with echo, so std::system reports on the shell while the tool's own exit
    // status travels through the rc file. args goes in as it is; a caller must quote paths itself.
    std::string cmd = quote(kTool) + " " + args + " <" + quote(in.string()) + " >" + quote(out.string()) + " 2>" +
                      quote(err.string()) + "; echo $? >" + quote(rc.string());
    run_result r;
    if (std::system(cmd.c_str()) != 0) return r;
    r.status = std::atoi(slurp(rc).c_str());
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  static fs::perms mode(const std::string& path) {
    // Masking with perms::all keeps the special bits too, so a comparison with owner read and
    // write demands exactly 0600.
    return fs::status(path).permissions() & fs::perms::all;
  }

  // The private key as the server loads it.
  int load(const std::string& dir, const char* password, rsa_private_key& key) {
    // Returns the reader's PK_READ_ code, so tests can tell a wrong password from success.
    return read_private_key(password, dir + "/default.pr4", key, ctx_.log);
  }

  // Declared before ctx_, which is constructed from it.
  manual_clock clock_;
  crypto_context ctx_{clock_};
  fs::path root_;
  std::string a_, b_;
};

// Encrypts to the public part and decrypts with the server's private-key
// path: the key works for the link handshake.
void expect_usable(const rsa_private_key& key) {
  // A fixed seed makes each run alike; since 13 is odd, i * 13 + 5 takes each byte value once over
  // the 256 steps.
  random_state rs;
  uint8_t seed[256];
  for (int i = 0; i < 256; i++) seed[i] = uint8_t(i * 13 + 5);
  random_update(rs, seed, sizeof seed);
  rsa_public_key pub;
  pub.bits = key.bits;
  // The public half is copied as whole 512-byte fields. The exponent has to come from
  // public_exponent, since key.exponent is the private one.
  std::memcpy(pub.modulus, key.modulus, 512);
  std::memcpy(pub.exponent, key.public_exponent, 512);
  // The array is longer than the text, so the rest is zeros and all 64 bytes are encrypted and
  // compared.
  const uint8_t msg[64] = "session random of the link handshake";
  uint8_t ct[512], pt[512];
  int ct_len = 0, pt_len = 0;
  // A failed ASSERT here leaves this helper but not the calling test, which carries on.
  ASSERT_EQ(rsa_public_encrypt(ct, &ct_len, msg, sizeof msg, pub, rs), 0);
  ASSERT_EQ(rsa_private_decrypt(pt, &pt_len, ct, ct_len, key, rs), 0);
  ASSERT_EQ(pt_len, int(sizeof msg));
  EXPECT_EQ(std::memcmp(pt, msg, sizeof msg), 0);
}

TEST_F(KestakeyTest, HelpAndUsageErrors) {
  // Usage errors exit with 2, unlike the 1 for a command that was understood but failed. Help goes
  // to standard output and complaints to standard error, so the status also decides where the text
  // is looked for.
  struct {
    std::string args;
    int status;
    const char* in_out;  // expected in stdout (status 0) or stderr
  } cases[] = {
      {"--help", 0, "trust FILE [DIR]"},
      {"init --help", 0, "usage: kestakey init"},
      {"export --help", 0, "--password-file FILE"},
      {"trust --help", 0, "--pending"},
      {"list --help", 0, "usage: kestakey list"},
      {"seed --help", 0, "usage: kestakey seed"},
      {"", 2, "usage: kestakey"},
      {"frobnicate", 2, "unknown command 'frobnicate'"},
      {"init --bits 512 " + quote(a_), 2, "--bits must be a number from 1024 to 4096"},
      {"init --bits 4097 " + quote(a_), 2, "--bits"},
      {"init --bits", 2, "--bits needs a value"},
      {"list --force " + quote(a_), 2, "list does not take --force"},
      {"init --no-password --password-file x " + quote(a_), 2, "exclude each other"},
      {"trust", 2, "wrong number of arguments"},
      {"list " + quote(a_) + " " + quote(b_), 2, "wrong number of arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    run_result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.in_out), std::string::npos) << r.out << r.err;
  }
  // The init lines among the cases name a_, and none of them may have got as far as writing a key.
  EXPECT_FALSE(fs::exists(a_ + "/default.pr4"));
}

TEST_F(KestakeyTest, InitWritesWhatTheServerLoads) {
  run_result r = run("init --no-password " + quote(a_));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode(a_ + "/default.pr4"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(a_ + "/kestasrv.ini"), fs::perms::owner_read | fs::perms::owner_write);
  // No --bits was given, so this also fixes the default size at 2048.
  EXPECT_TRUE(slurp(a_ + "/default.pr4").starts_with("KESTA_PRIVATE_KEY 10 2048\n"));

  rsa_private_key key;
  ASSERT_EQ(load(a_, "", key), PK_READ_OK);
  EXPECT_EQ(key.bits, 2048u);
  // The number is big-endian and right-aligned in 512 bytes, so its last three bytes 01 00 01 are
  // 65537.
  EXPECT_EQ(key.public_exponent[509], 1);
  EXPECT_EQ(key.public_exponent[510], 0);
  EXPECT_EQ(key.public_exponent[511], 1);
  expect_usable(key);
  uint8_t hash[20];
  // The hash printed by init must match the one computed from the loaded file, as that is what
  // identifies the node to others.
  private_key_hash(key, hash);
  EXPECT_NE(r.out.find(hex_string(hash, 20)), std::string::npos) << r.out;

  // The seed is one the server starts from.
  random_state rs;
  EXPECT_TRUE(random_seed_load(rs, a_ + "/kestasrv.ini", ctx_.log));
}

TEST_F(KestakeyTest, PasswordSources) {
  // Only the first line counts, and its \r\n is not part of the password; the load below with
  // "file secret" would fail if either were kept.
  spill(root_ / "pw", "file secret\r\nsecond line\n");
  ASSERT_EQ(run("init --bits 1024 --password-file " + quote((root_ / "pw").string()) + " " + quote(a_)).status, 0);
  rsa_private_key key;
  EXPECT_EQ(load(a_, "file secret", key), PK_READ_OK);
  EXPECT_EQ(key.bits, 1024u);

  // Asked twice; from a pipe the lines are read as they come.
  run_result r = run("init --bits 1024 " + quote(b_), "typed\ntyped\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The prompt goes to standard error, which keeps it out of redirected output.
  EXPECT_NE(r.err.find("Repeat password: "), std::string::npos);
  EXPECT_EQ(load(b_, "typed", key), PK_READ_OK);
  // Proves that the line end was cut off before the key was encrypted, rather than ignored on both
  // sides.
  EXPECT_EQ(load(b_, "typed\n", key), PK_READ_WRONG_PASSWORD);
}

TEST_F(KestakeyTest, PasswordFailuresWriteNothing) {
  // 256 characters is one more than the longest password allowed.
  spill(root_ / "long", std::string(256, 'x') + "\n");
  spill(root_ / "empty", "");
  struct {
    std::string args, input, message;
  } cases[] = {
      {"init --bits 1024 " + quote(a_), "one\ntwo\n", "the passwords differ"},
      {"init --bits 1024 " + quote(a_), "only one\n", "end of input"},
      {"init --bits 1024 " + quote(a_), "", "end of input"},
      {"init --bits 1024 --password-file " + quote((root_ / "long").string()) + " " + quote(a_), "",
       "longer than 255"},
      {"init --bits 1024 --password-file " + quote((root_ / "empty").string()) + " " + quote(a_), "", "is empty"},
      {"init --bits 1024 --password-file " + quote((root_ / "none").string()) + " " + quote(a_), "",
       "No such file or directory"},
  };
  // All cases share a_, which works because each must leave it without a key and without an ini
  // file. Checking both files catches an init that writes the seed before it has a password.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    run_result r = run(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(a_ + "/default.pr4"));
    EXPECT_FALSE(fs::exists(a_ + "/kestasrv.ini"));
  }
}

TEST_F(KestakeyTest, RefusesToReplaceWithoutForce) {
  ASSERT_EQ(run("init --bits 1024 --no-password " + quote(a_)).status, 0);
  // Copies of both files, to show that a refused init changed no byte and that a forced one
  // replaced both.
  const std::string key1 = slurp(a_ + "/default.pr4"), ini1 = slurp(a_ + "/kestasrv.ini");

  run_result r = run("init --bits 1024 --no-password " + quote(a_));
  EXPECT_EQ(r.status, 1);
  // Both obstacles are named in one run, so the user does not find the second only after clearing
  // the first.
  EXPECT_NE(r.err.find("default.pr4 exists"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("already holds a seed"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(a_ + "/default.pr4"), key1);
  EXPECT_EQ(slurp(a_ + "/kestasrv.ini"), ini1);

  // Either file alone is enough to refuse.
  fs::remove(a_ + "/default.pr4");
  // Here the ini file with its seed is left alone in the folder; the key must not be made beside
  // it.
  EXPECT_EQ(run("init --bits 1024 --no-password " + quote(a_)).status, 1);
  EXPECT_FALSE(fs::exists(a_ + "/default.pr4"));
  fs::remove(a_ + "/kestasrv.ini");
  // Now the reverse: the key is back and the ini is gone, and init must not write a new seed
  // either.
  spill(a_ + "/default.pr4", key1);
  EXPECT_EQ(run("init --bits 1024 --no-password " + quote(a_)).status, 1);
  EXPECT_FALSE(fs::exists(a_ + "/kestasrv.ini"));

  spill(a_ + "/kestasrv.ini", ini1);
  // The old key gets mode 0640 so that the last check proves --force ends with 0600 and does not
  // carry over the looser mode.
  fs::permissions(a_ + "/default.pr4", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ(run("init --bits 1024 --no-password --force " + quote(a_)).status, 0);
  EXPECT_NE(slurp(a_ + "/default.pr4"), key1);
  EXPECT_NE(slurp(a_ + "/kestasrv.ini"), ini1);
  EXPECT_EQ(mode(a_ + "/default.pr4"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(KestakeyTest, InitKeepsOtherIniLinesAndRejectsBadDirs) {
  // There is no [config] section yet, so init has to add one behind the existing lines.
  spill(a_ + "/kestasrv.ini", "[other]\nx=1\n");
  ASSERT_EQ(run("init --bits 1024 --no-password " + quote(a_)).status, 0);
  std::string ini = slurp(a_ + "/kestasrv.ini");
  EXPECT_TRUE(ini.starts_with("[other]\nx=1\n")) << ini;
  EXPECT_NE(ini.find("[config]\nrngseedn="), std::string::npos) << ini;

  // init does not create the folder, so a mistyped path is reported rather than filled with a new
  // key.
  run_result r = run("init --no-password " + quote(root_.string() + "/missing"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no such directory"), std::string::npos);
  r = run("list " + quote(a_ + "/kestasrv.ini"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a directory"), std::string::npos);
}

TEST_F(KestakeyTest, ExportTrustRoundTrip) {
  ASSERT_EQ(run("init --bits 1024 --no-password " + quote(a_)).status, 0);
  ASSERT_EQ(run("init --bits 1024 --no-password " + quote(b_)).status, 0);
  // The exported name is cut to 15 characters: "alice of the long name" becomes "alice of the lo",
  // which is also the name found in node b below.
  spill(a_ + "/default.pr0", "[profile]\nnick=alice of the long name\n");
  run_result exp = run("export --no-password " + quote(a_));
  ASSERT_EQ(exp.status, 0) << exp.err;
  EXPECT_TRUE(exp.out.starts_with("KESTA_PUBLIC_KEY 20 1024 alice of the lo\n")) << exp.out;
  spill(root_ / "a.pub", exp.out);

  run_result t = run("trust " + quote((root_ / "a.pub").string()) + " " + quote(b_));
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("as trusted"), std::string::npos) << t.out;
  EXPECT_EQ(mode(b_ + "/default.pr3"), fs::perms::owner_read | fs::perms::owner_write);

  // The server of node b now accepts node a by its handshake hash.
  rsa_private_key akey;
  ASSERT_EQ(load(a_, "", akey), PK_READ_OK);
  uint8_t ahash[20];
  private_key_hash(akey, ahash);
  // A fresh context holds no keys of its own, so whatever it finds was read from the file that
  // trust wrote.
  crypto_context nodeb(clock_);
  // The base is the path without its extension; the key file beside it is default.pr3.
  nodeb.profile_base = b_ + "/default";
  // The result counts the keys loaded, here the single one just trusted.
  ASSERT_EQ(PkLoad(nodeb, nullptr), 1);
  rsa_public_key found;
  EXPECT_STREQ(find_key_by_hash(nodeb, ahash, &found), "alice of the lo");
  EXPECT_EQ(std::memcmp(found.modulus, akey.modulus, 512), 0);
  // The entry holds the public exponent, so it is compared with public_exponent of the private
  // key.
  EXPECT_EQ(std::memcmp(found.exponent, akey.public_exponent, 512), 0);

  // A known key is skipped and the file left alone.
  const std::string pr3 = slurp(b_ + "/default.pr3");
  // Asking for pending does not demote a key that is already trusted; it is reported as known.
  t = run("trust --pending " + quote((root_ / "a.pub").string()) + " " + quote(b_));
  EXPECT_EQ(t.status, 0);
  EXPECT_NE(t.out.find("known   " + hex_string(ahash, 20)), std::string::npos) << t.out;
  EXPECT_EQ(slurp(b_ + "/default.pr3"), pr3);
}

TEST_F(KestakeyTest, ExportNamesAndPasswords) {
  spill(root_ / "pw", "pw\n");
  const std::string pwopt = "--password-file " + quote((root_ / "pw").string()) + " ";
  ASSERT_EQ(run("init --bits 1024 " + pwopt + quote(a_)).status, 0);
  struct {
    // header is compared with the start of the output, so the key data behind it, which differs on
    // each run, does not matter.
    std::string args, profile, header;
  } cases[] = {
      {"export " + pwopt, "", "KESTA_PUBLIC_KEY 20 1024 unknown\n"},
      {"export " + pwopt, "[profile]\nnick=#chan\n", "KESTA_PUBLIC_KEY 20 1024 unknown\n"},
      {"export " + pwopt, "[profile]\nnick=bob\n", "KESTA_PUBLIC_KEY 20 1024 bob\n"},
      {"export --name carol " + pwopt, "[profile]\nnick=bob\n", "KESTA_PUBLIC_KEY 20 1024 carol\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Overwrites the profile init wrote, the keypassfile line included, so that the password comes
    // from the option alone.
    spill(a_ + "/default.pr0", c.profile);
    run_result r = run(c.args + quote(a_));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.header)) << r.out;
    // The empty line at the end lets exported blocks be joined into one file, as
    // TrustPendingAndList does.
    EXPECT_TRUE(r.out.ends_with("\nKESTA_PUBLIC_KEY_END\n\n"));
  }
  // The last case left a profile that names no password, so the tool has to ask and reads the
  // answer from standard input.
  run_result r = run("export " + quote(a_), "wrong\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Invalid password for private key"), std::string::npos) << r.err;
  // Nothing on standard output, so a redirected export does not leave part of a key behind.
  EXPECT_TRUE(r.out.empty());
  r = run("export " + quote(a_), "pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // b_ was never initialised, so the missing key file is what gets reported.
  r = run("export --no-password " + quote(b_));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("default.pr4: No such file or directory"), std::string::npos) << r.err;
}

TEST_F(KestakeyTest, TrustPendingAndList) {
  ASSERT_EQ(run("init --bits 1024 --no-password " + quote(a_)).status, 0);
  ASSERT_EQ(run("init --bits 1024 --no-password " + quote(b_)).status, 0);
  run_result ea = run("export --name alice --no-password " + quote(a_));
  run_result eb = run("export --name bob --no-password " + quote(b_));
  // One file with two blocks: a whole public key file is read the same way.
  spill(root_ / "keys", ea.out + eb.out);
  fs::create_directories(root_ / "c");
  const std::string c = (root_ / "c").string();

  run_result r = run("list " + quote(c));
  // A folder without a key file is a normal state for list, not an error.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("no public key file"), std::string::npos);

  // alice is trusted first, so the second call meets one known key and one new key in the same
  // file.
  spill(root_ / "one", ea.out);
  ASSERT_EQ(run("trust " + quote((root_ / "one").string()) + " " + quote(c)).status, 0);
  r = run("trust --pending " + quote((root_ / "keys").string()) + " " + quote(c));
  ASSERT_EQ(r.status, 0) << r.err;

  crypto_context nodec(clock_);
  nodec.profile_base = c + "/default";
  // Trusted and pending keys both count, so 1 + 1 gives 2.
  ASSERT_EQ(PkLoad(nodec, nullptr), 2);
  ASSERT_EQ(nodec.trusted_keys.size(), 1u);
  ASSERT_EQ(nodec.pending_keys.size(), 1u);
  // The hashes come from the server's loader, so the expected text below does not depend on what
  // the tool itself printed.
  std::string ha = hex_string(nodec.trusted_keys[0]->key_hash, 20);
  std::string hb = hex_string(nodec.pending_keys[0]->key_hash, 20);
  // The whole output is compared: alice keeps her trusted state, and only bob counts as new.
  EXPECT_EQ(r.out, "known   " + ha + " alice\nadded   " + hb + " bob as pending\nwrote " + c +
                       "/default.pr3 (1 new); a running server loads the new keys within a second\n");

  r = run("list " + quote(c));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "trusted " + ha + " alice\npending " + hb + " bob\n1 trusted, 1 pending\n");
}

TEST_F(KestakeyTest, DamagedFilesAddNothing) {
  ASSERT_EQ(run("init --bits 1024 --no-password " + quote(a_)).status, 0);
  std::string block = run("export --name alice --no-password " + quote(a_)).out;
  std::string damaged = block;
  // The header ends at the first line break, so this hits the tenth character of the line after
  // it, inside the key data.
  damaged[damaged.find('\n') + 10] = 'a';  // lower case ends the read
  spill(root_ / "bad", block + damaged);
  spill(root_ / "none", "hello\n");

  const std::string second = "key block 2 (line " + std::to_string(std::count(block.begin(), block.end(), '\n') + 1) +
                             ") is damaged";
  run_result r = run("trust " + quote((root_ / "bad").string()) + " " + quote(b_));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(second + "; nothing was added"), std::string::npos) << r.err;
  // The good first block is not added either; a file is taken whole or not at all.
  EXPECT_FALSE(fs::exists(b_ + "/default.pr3"));
  r = run("trust " + quote((root_ / "none").string()) + " " + quote(b_));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no public key block"), std::string::npos) << r.err;

  // A damaged key file of the node is not rewritten: the keys behind the
  // damage would be lost.
  spill(b_ + "/default.pr3", block + damaged);
  spill(root_ / "good", block);
  r = run("trust " + quote((root_ / "good").string()) + " " + quote(b_));
  EXPECT_EQ(r.status, 1);
  // The new key was sound, so the refusal comes from the damage in the node's own file, which must
  // stay byte for byte.
  EXPECT_EQ(slurp(b_ + "/default.pr3"), block + damaged);
  r = run("list " + quote(b_));
  EXPECT_EQ(r.status, 1);
  // list still shows the key ahead of the damage, but exits with 1 so that a script notices.
  EXPECT_NE(r.out.find("1 trusted, 0 pending"), std::string::npos);
  EXPECT_NE(r.err.find(second + "; the file is left as it is"), std::string::npos) << r.err;
}

TEST_F(KestakeyTest, SeedCreatesAndRenews) {
  run_result r = run("seed " + quote(a_));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode(a_ + "/kestasrv.ini"), fs::perms::owner_read | fs::perms::owner_write);
  uint8_t s1[16], s2[16];
  // Read through the ini code rather than by searching the text, so the stored value must also
  // have the form that code accepts.
  ASSERT_TRUE(ini_read_struct16(a_ + "/kestasrv.ini", "config", "rngseedn", s1));
  std::string ini = slurp(a_ + "/kestasrv.ini");
  // Puts another section ahead of the seed, to show that renewing replaces the value in place and
  // leaves the rest where it was.
  spill(a_ + "/kestasrv.ini", "[keep]\nme=1\n" + ini);
  ASSERT_EQ(run("seed " + quote(a_)).status, 0);
  ASSERT_TRUE(ini_read_struct16(a_ + "/kestasrv.ini", "config", "rngseedn", s2));
  // A renewed seed must differ; with 16 random bytes an accidental match is out of the question.
  EXPECT_NE(std::memcmp(s1, s2, 16), 0);
  EXPECT_TRUE(slurp(a_ + "/kestasrv.ini").starts_with("[keep]\nme=1\n"));
  EXPECT_FALSE(fs::exists(a_ + "/default.pr4"));  // only the seed
}

// An independent judge of the generated numbers: python3 `cryptography`
// (OpenSSL's key check) plus plain integer checks, and a PKCS #1 v1.5
// ciphertext from it that our own private-key path must open.
TEST_F(KestakeyTest, OracleAcceptsGeneratedKeys) {
  // The command fails when python3 is missing as well as when the module is, and both lead to a
  // skip.
  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 module 'cryptography' is not installed; oracle check skipped";
  const std::string oracle = KESTA_SOURCE_DIR "/tests/crypto/key_oracle.py";
  // 1031 is not a multiple of 8: the modulus takes 129 bytes with 7 bits used in the first, which
  // catches code that rounds sizes to whole bytes.
  for (unsigned bits : {1024u, 1031u, 2048u}) {
    SCOPED_TRACE(bits);
    // Each size starts with an empty folder, since init refuses to replace the previous key.
    fs::remove_all(a_);
    fs::create_directories(a_);
    ASSERT_EQ(run("init --no-password --bits " + std::to_string(bits) + " " + quote(a_)).status, 0);
    rsa_private_key k;
    ASSERT_EQ(load(a_, "", k), PK_READ_OK);
    // Strips the leading zeros of the fixed-width fields but keeps one byte, so the public
    // exponent prints as 010001 and a zero as 00.
    auto num = [](const uint8_t* p, size_t n) {
      while (n > 1 && *p == 0) p++, n--;
      return hex_string(p, n);
    };
    std::string nums = "bits=" + std::to_string(k.bits) + "\nn=" + num(k.modulus, 512) +
                       "\ne=" + num(k.public_exponent, 512) + "\nd=" + num(k.exponent, 512) +
                       "\np=" + num(k.prime[0], 256) + "\nq=" + num(k.prime[1], 256) +
                       "\ndp=" + num(k.prime_exponent[0], 256) + "\ndq=" + num(k.prime_exponent[1], 256) +
                       "\nqinv=" + num(k.coefficient, 256) + "\n";
    spill(root_ / "nums", nums);
    // The oracle reads the numbers, checks them and writes its ciphertext to ct; its complaints
    // are kept in a file for the failure message.
    std::string cmd = "python3 " + quote(oracle) + " " + quote((root_ / "nums").string()) + " " +
                      quote((root_ / "ct").string()) + " 2>" + quote((root_ / "oracle.err").string());
    int rc = std::system(cmd.c_str());
    ASSERT_EQ(rc, 0) << slurp(root_ / "oracle.err");

    std::string hex = slurp(root_ / "ct");
    // Two hex digits make a byte, so 3C gives 3 * 16 + 12 = 60. The division also drops a single
    // trailing line break.
    std::vector<uint8_t> ct(hex.size() / 2);
    for (size_t i = 0; i < ct.size(); i++)
      ct[i] = uint8_t(hex_digit_value(hex[2 * i]) << 4 | hex_digit_value(hex[2 * i + 1]));
    random_state rs;
    uint8_t seed[256] = {1, 2, 3};
    random_update(rs, seed, sizeof seed);
    uint8_t pt[512];
    int pt_len = 0;
    ASSERT_EQ(rsa_private_decrypt(pt, &pt_len, ct.data(), int(ct.size()), k, rs), 0);
    // The decrypted text has to match word for word what key_oracle.py encrypts, so the two change
    // together.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pt), size_t(pt_len)), "kestakey oracle check");
  }
}

TEST_F(KestakeyTest, InitWritesAFirstProfileForItsPasswordSource) {
  spill(root_ / "pw", "pw\n");
  // The profile records how the server can open the key: an empty keypass with storepass=1 for no
  // password, or the path of the password file, not its contents. A profile that exists already is
  // left untouched.
  struct {
    std::string options;
    std::string profile_before;  // "" = none
    std::string profile_after;
  } cases[] = {
      {"--no-password", "", "[profile]\nnick=a\nstorepass=1\nkeypass=\n"},
      {"--no-password --nick myserver", "", "[profile]\nnick=myserver\nstorepass=1\nkeypass=\n"},
      {"--password-file " + quote((root_ / "pw").string()), "",
       "[profile]\nnick=a\nkeypassfile=" + (root_ / "pw").string() + "\n"},
      {"--no-password", "[profile]\nnick=kept\n", "[profile]\nnick=kept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    fs::remove_all(a_);
    fs::create_directories(a_);
    if (!c.profile_before.empty()) spill(a_ + "/default.pr0", c.profile_before);
    run_result r = run("init --bits 1024 " + c.options + " " + quote(a_));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(a_ + "/default.pr0"), c.profile_after);
    // The mode is checked for files init created; the one spilled by the test has whatever mode
    // spill gave it.
    if (c.profile_before.empty()) {
      EXPECT_EQ(mode(a_ + "/default.pr0"), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // A relative password file is named absolutely, so the server finds it from anywhere.
  fs::remove_all(a_);
  fs::create_directories(a_);
  // The cd happens in the child shell, so the relative name pw is resolved from root_ while the
  // test's own working directory stays as it is.
  std::string cmd = "cd " + quote(root_.string()) + " && " + quote(kTool) + " init --bits 1024 --password-file pw " +
                    quote(a_) + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_NE(slurp(a_ + "/default.pr0").find("keypassfile=" + (root_ / "pw").string() + "\n"), std::string::npos);
}

TEST_F(KestakeyTest, ExportOpensWithoutAskingWhenItCan) {
  // No password, and a password the first profile names as keypassfile.
  spill(root_ / "pw", "pw\n");
  fs::permissions(root_ / "pw", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(run("init --bits 1024 --no-password " + quote(a_)).status, 0);
  ASSERT_EQ(run("init --bits 1024 --password-file " + quote((root_ / "pw").string()) + " " + quote(b_)).status, 0);
  // The empty input makes a needless prompt fail at end of input, and the search for "Password"
  // catches a prompt that was shown anyway.
  for (const std::string& dir : {a_, b_}) {
    SCOPED_TRACE(dir);
    run_result r = run("export " + quote(dir), "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Password"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.starts_with("KESTA_PUBLIC_KEY 20 1024 " + fs::path(dir).filename().string() + "\n")) << r.out;
  }
  // Without a source that opens it, it asks.
  spill(b_ + "/default.pr0", "[profile]\nnick=b\n");
  // The profile no longer names the password file, so the same key now needs the typed password.
  run_result r = run("export " + quote(b_), "pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Password: "), std::string::npos) << r.err;
}

// Adds a node folder in which check finds nothing wrong, so a test can spoil one thing and expect
// one finding. prepare can be called again within a test and starts from empty folders.
class KestakeyCheck : public KestakeyTest {
 protected:
  void SetUp() override {
    KestakeyTest::SetUp();
    // GTEST_SKIP returns from the base SetUp alone, so without this line prepare would run with no
    // folders set.
    if (IsSkipped()) return;
    prepare();
  }
  // A program directory as the README prepares it: all is well.
  void prepare() {
    for (const std::string& d : {a_, b_}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    ASSERT_EQ(run("init --bits 1024 --no-password " + quote(a_)).status, 0);
    ASSERT_EQ(run("init --bits 1024 --no-password " + quote(b_)).status, 0);
    // No password option is needed: the profile init wrote for b says how the key opens.
    spill(root_ / "b.key", run("export " + quote(b_)).out);
    // Without a trusted key, check would add its warning that no node can link, and no case would
    // have a single line.
    ASSERT_EQ(run("trust " + quote((root_ / "b.key").string()) + " " + quote(a_)).status, 0);
    fs::create_directories(a_ + "/share");
    port_ = e2e::free_port();
    // Keeps the lines that open the key and adds a free port and an existing share, since an empty
    // databasepath or a port in use is a finding of its own.
    profile_ = "[profile]\nnick=a\nstorepass=1\nkeypass=\nport=" + std::to_string(port_) + "\ndatabasepath=" + a_ +
               "/share\n";
    // Replaces the text of the profile init made. The keypass mode case expects 0640, which needs
    // the file to still have init's 0600 at that point.
    spill(a_ + "/default.pr0", profile_);
  }
  uint16_t port_ = 0;
  std::string profile_;
};

TEST_F(KestakeyCheck, AWellPreparedFolderPasses) {
  run_result r = run("check " + quote(a_));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, a_ + "/: all is well\n");
}

// What stops the server or a link fails the check; what a relay or a new
// node may well be in on purpose is a warning.
TEST_F(KestakeyCheck, EachFindingIsOneLine) {
  const std::string pr3 = a_ + "/default.pr3";
  // Built once with the port from SetUp, while the lambdas read profile_ and port_ when they run,
  // after prepare has renewed them.
  const std::string no_share = "[profile]\nnick=a\nstorepass=1\nkeypass=\nport=" + std::to_string(port_) + "\n";
  // Modes in the expected lines are 0600 plus the bit a case adds: others_read gives 0604,
  // group_read gives 0640.
  struct {
    const char* what;
    // Runs after prepare. Many cases append to profile_ a key it already has, such as keypass or
    // databasepath, and count on the later line being the one that is used.
    std::function<void()> spoil;
    std::string line;
    // Failing is the default; the cases that give 0 are the warnings.
    int status = 1;
  } cases[] = {
      {"seed", [&] { fs::remove(a_ + "/kestasrv.ini"); }, a_ + "/kestasrv.ini: no valid random seed"},
      {"password", [&] { spill(a_ + "/default.pr0", profile_ + "keypass=wrong\n"); },
       a_ + "/default.pr4: wrong password from keypass"},
      {"no password source", [&] {
         // The prepared key has no password, so it is replaced by one that does, and the profile
         // is then rewritten without keypass or keypassfile.
         spill(root_ / "pw", "pw\n");
         ASSERT_EQ(run("init --force --bits 1024 --password-file " + quote((root_ / "pw").string()) + " " + quote(a_))
                       .status, 0);
         spill(a_ + "/default.pr0", "[profile]\nport=" + std::to_string(port_) + "\ndatabasepath=" + a_ + "/share\n");
       },
       "default.pr4: the key needs a password and none is configured"},
      {"key mode", [&] { fs::permissions(a_ + "/default.pr4", fs::perms::others_read, fs::perm_options::add); },
       a_ + "/default.pr4: holds the private key and others may read it (mode 0604): chmod 600"},
      {"keypass mode", [&] { fs::permissions(a_ + "/default.pr0", fs::perms::group_read, fs::perm_options::add); },
       a_ + "/default.pr0: holds keypass and others may read it (mode 0640)"},
      {"no key file yet", [&] { fs::remove(pr3); },
       "warning: " + pr3 + ": no public key file, this node trusts nobody yet; no node can link", 0},
      {"only pending keys", [&] { spill(pr3, "KESTA_PENDING " + slurp(pr3)); },
       "warning: " + pr3 + ": no trusted key yet; no node can link until one is trusted", 0},
      {"key file unreadable", [&] {
         // A directory in place of the file makes reading fail for every user, whereas a mode
         // without read permission would not stop root.
         fs::remove(pr3);
         fs::create_directory(pr3);
       },
       pr3 + ": Is a directory; the server trusts no key from it"},
      {"damaged key block", [&] {
         // The damaged block goes in front and the good one stays, so a trusted key is still found
         // and the damage remains the single finding.
         const std::string good = slurp(pr3);
         spill(pr3, "KESTA_PUBLIC_KEY 20 1024 cut\n0A0B\nKESTA_PUBLIC_KEY_END\n\n" + good);
       },
       pr3 + ": key block 1 (line 1) is damaged; the server skips it, and saves no received key while it is there"},
      {"shares nothing", [&] { spill(a_ + "/default.pr0", no_share); },
       "warning: " + a_ + "/default.pr0: databasepath is empty; nothing is shared", 0},
      {"connectto port out of range", [&] { spill(a_ + "/default.pr0", profile_ + "connectto=10.0.0.2;b.example:70000\n"); },
       a_ + "/default.pr0: connectto entry \"b.example:70000\": the port must be a number from 1 to 65535; the server "
            "never dials it"},
      {"connectto port missing", [&] { spill(a_ + "/default.pr0", profile_ + "connectto=b.example:\n"); },
       "connectto entry \"b.example:\": the port must be a number from 1 to 65535"},
      {"connectto port zero", [&] { spill(a_ + "/default.pr0", profile_ + "connectto=b.example:0\n"); },
       "connectto entry \"b.example:0\": the port must be a number from 1 to 65535"},
      {"connectto without host", [&] { spill(a_ + "/default.pr0", profile_ + "connectto=:1337\n"); },
       "connectto entry \":1337\": expected host or host:port"},
      {"value", [&] { spill(a_ + "/default.pr0", profile_ + "conspeed=fast\n"); },
       a_ + "/default.pr0: conspeed=fast is not a number; 0 is used"},
      {"typo", [&] { spill(a_ + "/default.pr0", profile_ + "databasepaht=/x\n"); },
       a_ + "/default.pr0: unknown key databasepaht (did you mean databasepath?)"},
      {"share", [&] { spill(a_ + "/default.pr0", profile_ + "databasepath=" + a_ + "/share," + a_ + "/more\n"); },
       "share folder " + a_ + "/share," + a_ + "/more: No such file or directory (databasepath entries are separated "
       "by ';')"},
      {"downloads", [&] { spill(a_ + "/default.pr0", profile_ + "downloadpath=" + a_ + "/nowhere\n"); },
       "download folder " + a_ + "/nowhere: no such directory"},
      {"keypassfile", [&] {
         // The first line is empty, which is the password of this key, so the key still opens and
         // the file's mode is all there is to report.
         spill(root_ / "open", "\n");
         fs::permissions(root_ / "open", fs::perms::others_read, fs::perm_options::add);
         spill(a_ + "/default.pr0", profile_ + "keypassfile=" + (root_ / "open").string() + "\n");
       },
       "keypassfile " + (root_ / "open").string() + " may be read by others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prepare();  // a fresh, good folder for each case
    c.spoil();
    run_result r = run("check " + quote(a_));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    // Exactly one line: the fault must not draw further findings, nor the "all is well" line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // A failing check also writes to standard error; a warning leaves it empty.
    EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
  }
}

#ifndef _WIN32
TEST_F(KestakeyCheck, PortInUseAndARunningServer) {
  const std::string port = std::to_string(port_);
  e2e::child srv;
  {
    // Someone else holds the port.
    socket_handle s;
    // A listening socket in the test process plays the other program; it stays open until check
    // has returned.
    ASSERT_EQ(s.create_tcp(), 0);
    ASSERT_EQ(s.bind_any(port_), 0);
    ASSERT_EQ(s.listen(1), 0);
    run_result r = run("check " + quote(a_));
    (void)s.close();
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so nothing else in the folder may be reported.
    EXPECT_EQ(r.out, "port " + port + ": Address already in use\n");
  }
  // The folder's own server holds it: that is no problem.
  fs::copy_file(e2e::program("kestasrv"), a_ + "/kestasrv");
  // The server runs from a copy inside the folder and with it as working directory, so that check
  // can recognise it as the folder's own.
  srv = e2e::spawn(a_ + "/kestasrv", {"-i"}, a_, root_ / "srv.out", root_ / "srv.err");
  // Waits for the server to report that it listens; before that the port could still be free and
  // check would have nothing to explain.
  ASSERT_TRUE(e2e::eventually([&] { return slurp(root_ / "srv.err").find("Listening on") != std::string::npos; }, 20))
      << slurp(root_ / "srv.err");
  run_result r = run("check " + quote(a_));
  // Stopped before the results are judged, so a failed expectation does not leave the server
  // running. It must also end with 0 on SIGTERM.
  EXPECT_EQ(e2e::stop(srv.pid, SIGTERM, 20), 0);
  EXPECT_EQ(r.status, 0) << r.out;
  // The note explains the busy port and does not raise the exit status, unlike the same port held
  // by a stranger above.
  EXPECT_NE(r.out.find("note: a server is running in " + a_ + "/; port " + port + " is its own"), std::string::npos)
      << r.out;
}
#endif

}  // namespace
