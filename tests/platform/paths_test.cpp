/*
 * Derives the folder, the settings file and the default profile base from the path of a program,
 * and tells absolute paths from relative ones. Most cases are plain strings that need no such file
 * to exist. The last test asks for the path of the running program and holds the program_
 * functions against the same derivation. Separators and drive letters differ by platform, so parts
 * of the tables and the last test exist in a Windows and a POSIX form.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace {

// One program path and the three results expected from it.
struct path_case {
  const char* program;
  const char* dir;
  const char* ini;
  const char* base;
};

// Only the last dot of the file name counts: "srv.v2.bin" loses ".bin" alone, and the dot in the
// folder "kesta.d" is left as it is. A dot that begins the name starts no extension, so
// ".kestasrv" becomes ".kestasrv.ini". Without a folder the results stay relative.
TEST(Paths, DerivedFromProgramPath) {
  const path_case cases[] = {
      {"/opt/kesta/kestasrv", "/opt/kesta/", "/opt/kesta/kestasrv.ini", "/opt/kesta/default"},
      {"/opt/kesta/kestasrv.exe", "/opt/kesta/", "/opt/kesta/kestasrv.ini", "/opt/kesta/default"},
      {"/opt/kesta.d/kestasrv", "/opt/kesta.d/", "/opt/kesta.d/kestasrv.ini", "/opt/kesta.d/default"},
      {"/opt/k/srv.v2.bin", "/opt/k/", "/opt/k/srv.v2.ini", "/opt/k/default"},
      {"/opt/k/.kestasrv", "/opt/k/", "/opt/k/.kestasrv.ini", "/opt/k/default"},
      {"/kestasrv", "/", "/kestasrv.ini", "/default"},
      {"kestasrv", "", "kestasrv.ini", "default"},
  };
  for (const path_case& c : cases) {
    EXPECT_EQ(c.dir, dir_of_path(c.program)) << c.program;
    EXPECT_EQ(c.ini, ini_path_for(c.program)) << c.program;
    EXPECT_EQ(c.base, profile_base_for(c.program)) << c.program;
  }
}

TEST(Paths, AbsoluteByThePlatformsRules) {
  struct abs_case {
    const char* path;
    bool absolute;
  };
  // The empty path counts as relative. "C:\\kesta\\pass.txt" appears in both branches with
  // opposite results, since elsewhere it is an ordinary file name.
  const abs_case cases[] = {
      {"/srv/kesta/pass.txt", true},
      {"pass.txt", false},
      {"keys/pass.txt", false},
      {"", false},
#ifdef _WIN32
      {"C:\\kesta\\pass.txt", true},
      {"c:/kesta/pass.txt", true},
      {"\\\\host\\share\\pass.txt", true},
      {"C:pass.txt", false},  // relative to the drive's own working folder
#else
      {"C:\\kesta\\pass.txt", false},
#endif
  };
  for (const abs_case& c : cases) EXPECT_EQ(c.absolute, is_absolute_path(c.path)) << c.path;
}

#ifdef _WIN32
TEST(Paths, WindowsSeparatorsAndDrives) {
  // Either separator can end the folder, and those inside it are kept as written, even when mixed.
  const path_case cases[] = {
      {"C:\\kesta\\kestasrv.exe", "C:\\kesta\\", "C:\\kesta\\kestasrv.ini", "C:\\kesta\\default"},
      {"C:\\kesta.d\\kestasrv", "C:\\kesta.d\\", "C:\\kesta.d\\kestasrv.ini", "C:\\kesta.d\\default"},
      {"C:\\kesta/mixed\\kestasrv.exe", "C:\\kesta/mixed\\", "C:\\kesta/mixed\\kestasrv.ini",
       "C:\\kesta/mixed\\default"},
  };
  for (const path_case& c : cases) {
    EXPECT_EQ(c.dir, dir_of_path(c.program)) << c.program;
    EXPECT_EQ(c.ini, ini_path_for(c.program)) << c.program;
    EXPECT_EQ(c.base, profile_base_for(c.program)) << c.program;
  }
}

TEST(Paths, RunningProgramIsAbsolute) {
  std::string p = program_path();
  // Ends the test early on a short path, as p[1] and the size() - 3 below need the characters to
  // be there.
  ASSERT_GT(p.size(), 3u);
  EXPECT_EQ(':', p[1]);  // a drive letter
  EXPECT_EQ('\\', program_dir().back());
  EXPECT_EQ(dir_of_path(p), program_dir());
  EXPECT_EQ(program_dir() + "default", program_profile_base());
  // Removing three characters leaves the dot, so "exe" is exchanged for "ini".
  EXPECT_EQ(p.substr(0, p.size() - 3) + "ini", program_ini_path());  // tests_platform.exe -> .ini
}
#else
TEST(Paths, RunningProgramIsAbsolute) {
  std::string p = program_path();
  // Must stop the test on failure, because front() of an empty string is undefined.
  ASSERT_FALSE(p.empty());
  EXPECT_EQ('/', p.front());
  EXPECT_EQ(dir_of_path(p), program_dir());
  EXPECT_EQ('/', program_dir().back());
  EXPECT_EQ(program_dir() + "default", program_profile_base());
  EXPECT_EQ(p + ".ini", program_ini_path());  // the test binary has no extension
}
#endif

}  // namespace
