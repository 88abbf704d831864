// Which source gives the private key's password, and which are refused.
#include "core/key_password.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <fstream>

#include "common/settings.h"
#include "tests/platform/temp_dir.h"

namespace {

#ifdef _WIN32
// Runs find_key_password against real files with chosen permission bits and compares the password,
// the source it names and the problem it reports. Where those permissions do not exist the test is
// only skipped; elsewhere one table of profiles covers the order of the sources and the refusals.
TEST(KeyPassword, SourcesInOrderAndRefusals) {
  GTEST_SKIP() << "the refusals are of permission bits and systemd credentials, which Windows has not";
}
#else
// The temporary stream closes at the end of its statement, so the text is written before the mode
// is set. The chmod makes the mode exact, whatever the umask.
void write_file(const std::string& path, const std::string& text, unsigned mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// The credential wins over keypassfile, and that over keypass, which counts only with storepass=1.
// A refused file is reported, yet the search goes on: open.txt with a stored keypass still gives
// "p".
TEST(KeyPassword, SourcesInOrderAndRefusals) {
  temp_dir d;
  const std::string dir = d.path() + "/";
  ::mkdir((dir + "creds").c_str(), 0700);
  write_file(dir + "creds/keypass", "from-credential\n", 0400);
  // Only the first line is the password, without its CR LF: "from-file".
  write_file(dir + "pass.txt", "from-file\r\nsecond line\n", 0600);
  write_file(dir + "open.txt", "open\n", 0644);

  struct Case {
    bool credentials;
    std::string profile;  // name=value lines
    // Separate from text because an empty password can be a real answer: "keypass=" gives true, a
    // missing keypass false.
    bool given;
    std::string text;
    std::string source;
    std::string problem;  // a part of it; "" = none
  } cases[] = {
      {true, "keypassfile=pass.txt\nstorepass=1\nkeypass=p", true, "from-credential", "credential " + dir + "creds/keypass", ""},
      {false, "keypassfile=pass.txt\nstorepass=1\nkeypass=p", true, "from-file", "keypassfile " + dir + "pass.txt", ""},
      {false, "keypassfile=" + dir + "pass.txt", true, "from-file", "keypassfile " + dir + "pass.txt", ""},
      {false, "keypassfile=open.txt\nstorepass=1\nkeypass=p", true, "p", "keypass",
       "keypassfile " + dir + "open.txt may be read by others (mode 0644); it is not used: chmod 600"},
      {false, "keypassfile=open.txt", false, "", "", "may be read by others"},
      {false, "keypassfile=missing.txt", false, "", "", "keypassfile " + dir + "missing.txt does not exist"},
      {false, "storepass=1\nkeypass=", true, "", "keypass", ""},
      {false, "storepass=1", false, "", "", ""},
      {false, "storepass=0\nkeypass=p", false, "", "", ""},
  };
  for (const Case& c : cases) {
    // The environment outlives a row, so each row sets or clears the variable.
    if (c.credentials) {
      ::setenv("CREDENTIALS_DIRECTORY", (dir + "creds").c_str(), 1);
    } else {
      ::unsetenv("CREDENTIALS_DIRECTORY");
    }
    write_file(dir + "p.pr0", "[profile]\n" + c.profile + "\n", 0600);
    key_password kp;
    find_key_password(*C_Settings::load(dir + "p.pr0"), dir, kp);
    EXPECT_EQ(kp.given, c.given) << c.profile;
    EXPECT_EQ(kp.text, c.text) << c.profile;
    EXPECT_EQ(kp.source, c.source) << c.profile;
    // Compared whole, since a search for "" would succeed in any text.
    if (c.problem.empty()) {
      EXPECT_EQ(kp.problem, "") << c.profile;
    } else {
      EXPECT_NE(kp.problem.find(c.problem), std::string::npos) << c.profile << ": " << kp.problem;
    }
    // The refused file's content must not be quoted in the message. The newline tells it apart
    // from the name open.txt, which may appear.
    EXPECT_EQ(kp.problem.find("open\n"), std::string::npos);
  }
  ::unsetenv("CREDENTIALS_DIRECTORY");
}
#endif

}  // namespace
