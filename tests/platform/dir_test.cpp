#include "platform/dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "tests/platform/os_traits.h"
#include "tests/platform/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::map<std::string, dir_entry> list_dir(const std::string& path) {
  std::map<std::string, dir_entry> out;
  dir_enum d;
  EXPECT_EQ(0, d.open(path));
  dir_entry e;
  while (d.next(e)) {
    EXPECT_EQ(0u, out.count(e.name)) << "listed twice: " << e.name;
    out[e.name] = e;
  }
  return out;
}

class DirEnumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    fs::create_directory(root + "/sub");
    std::ofstream(root + "/file.mp3") << "12345";
    std::ofstream(root + "/.hidden") << "x";
    std::ofstream(root + "/sub/inner.txt") << "abc";
    // Links to the directory itself and to its parent: a scan that followed
    // them would never end.
    links = can_make_symlinks(root);
    if (links) {
      fs::create_directory_symlink(".", root + "/loop");
      fs::create_directory_symlink("..", root + "/sub/up");
      fs::create_symlink("nowhere", root + "/dangling");
    }
    fs::last_write_time(root + "/file.mp3", fs::file_time_type::clock::now());
  }
  temp_dir dir;
  std::string root;
  bool links = false;  // the links exist (not where the system cannot make them)
};

TEST_F(DirEnumTest, ReportsKindsAndSkipsDotEntries) {
  auto m = list_dir(root);
  ASSERT_EQ(links ? 5u : 3u, m.size());
  EXPECT_EQ(0u, m.count("."));
  EXPECT_EQ(0u, m.count(".."));

  struct expect {
    const char* name;
    bool is_dir, is_symlink, hidden;
  };
  const expect table[] = {
      {"sub", true, false, false},
      {"file.mp3", false, false, false},
      {".hidden", false, false, true},
      {"loop", false, true, false},      // a link to a directory is never a directory
      {"dangling", false, true, false},  // a broken link is still listed
  };
  for (const expect& x : table) {
    if (x.is_symlink && !links) continue;
    ASSERT_EQ(1u, m.count(x.name)) << x.name;
    const dir_entry& e = m[x.name];
    EXPECT_EQ(x.is_dir, e.is_dir) << x.name;
    EXPECT_EQ(x.is_symlink, e.is_symlink) << x.name;
    EXPECT_EQ(x.hidden, e.hidden) << x.name;
    EXPECT_FALSE(e.system) << x.name;
  }
  EXPECT_EQ(5, m["file.mp3"].size);
  if (!links) GTEST_SKIP() << "links not checked: this file system cannot make symbolic links here";
  EXPECT_NE(0u, m["file.mp3"].mtime);
}

TEST_F(DirEnumTest, RecursiveWalkOverLinkLoopsEnds) {
  if (!links) GTEST_SKIP() << "this file system cannot make symbolic links here";
  // Descend into every is_dir entry, as the share scan does; bounded so a
  // regression fails instead of hanging.
  std::vector<std::string> stack{root};
  int files = 0, dirs = 0, steps = 0;
  while (!stack.empty() && steps < 1000) {
    std::string p = stack.back();
    stack.pop_back();
    dir_enum d;
    ASSERT_EQ(0, d.open(p));
    dir_entry e;
    while (d.next(e) && ++steps < 1000) {
      if (e.is_dir) {
        dirs++;
        stack.push_back(p + "/" + e.name);
      } else if (!e.is_symlink) {
        files++;
      }
    }
  }
  EXPECT_LT(steps, 1000);
  EXPECT_EQ(1, dirs);
  EXPECT_EQ(3, files);  // file.mp3, .hidden, sub/inner.txt
}

TEST(DirEnum, MissingDirectoryAndUseWithoutOpen) {
  temp_dir dir;
  dir_enum d;
  dir_entry e;
  EXPECT_FALSE(d.next(e));
  EXPECT_NE(0, d.open(dir.file("absent")));
  EXPECT_FALSE(d.is_open());
  EXPECT_FALSE(d.next(e));
  // A trailing '/' on the path is accepted.
  std::ofstream(dir.file("a")) << "";
  ASSERT_EQ(0, d.open(dir.path() + "/"));
  ASSERT_TRUE(d.next(e));
  EXPECT_EQ("a", e.name);
  EXPECT_FALSE(d.next(e));
  dir_enum moved(std::move(d));
  EXPECT_FALSE(d.is_open());
  EXPECT_TRUE(moved.is_open());
}

}  // namespace
