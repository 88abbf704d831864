/*
 * Drives the settings store through real profile files in a temporary folder: a test writes raw
 * text or sets values, loads or saves, and compares the values or the file's exact bytes. The
 * object that load returns writes its pending changes when it goes away, so a test that relies on
 * this closes a block before it reads the file.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/platform/os_traits.h"
#include "tests/platform/temp_dir.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // Binary mode keeps "\r\n" as written, and the temporary stream closes at the end of the
  // statement, so the text is on disk before the next load.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Must stay ahead of dir_ and path_, which are built from it in order of declaration.
  temp_dir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::string path_ = tmp_.file("default.pr0");
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndWritesNothingUntilSet) {
  {
    auto s = C_Settings::load(path_);
    EXPECT_EQ(s->count(), 0);
    EXPECT_EQ(s->get_int("port", 1337), 1337);
    EXPECT_STREQ(s->get_string("nick", "x"), "x");
    EXPECT_EQ(s->get_string("nick", nullptr), nullptr);
    EXPECT_FALSE(s->dirty());
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
  {
    auto s = C_Settings::load(path_);
    // There is no save call; the end of the block writes the change.
    s->set_string("nick", "bob");
  }
  EXPECT_EQ(read(), "[profile]\nnick=bob\n");
}

TEST_F(SettingsTest, LineParsing) {
  // A second section header starts no new list: the names under "[other]" join the rest and are
  // saved under "[profile]". A line without "=" is dropped, while "=x" is kept under an empty
  // name.
  write("[profile]\r\na=b=c\r\n=x\nnoequals\n[other]\nNick=upper\nnick=first\nforceip_dynip_mode=1\n"
        "limit_in_cons=5\nlimit_in_cons_ho=2\nnick=second\nlast=nolf");
  auto s = C_Settings::load(path_);
  EXPECT_FALSE(s->dirty());
  EXPECT_STREQ(s->get_string("a", ""), "b=c");
  EXPECT_STREQ(s->get_string("", "-"), "x");
  EXPECT_STREQ(s->get_string("noequals", "-"), "-");
  EXPECT_STREQ(s->get_string("Nick", ""), "upper");
  EXPECT_STREQ(s->get_string("nick", ""), "second");  // later value, first position
  EXPECT_EQ(s->get_int("forceip_dynip_mo", 2), 1);   // names compare on 16 characters
  // The longer name is exactly 16 characters, so the two stay apart; a shared beginning is no
  // match.
  EXPECT_EQ(s->get_int("limit_in_cons", 0), 5);
  EXPECT_EQ(s->get_int("limit_in_cons_ho", 0), 2);
  EXPECT_STREQ(s->get_string("last", ""), "nolf");
  // a, the empty name and Nick hold positions 0 to 2.
  EXPECT_EQ(s->name_at(3), "nick");
  EXPECT_EQ(s->name_at(4), "forceip_dynip_mo");
  s->set_string("a", "b=c");
  EXPECT_TRUE(s->dirty());  // unchanged value still marks dirty
  ASSERT_TRUE(s->save());
  EXPECT_EQ(read(),
            "[profile]\na=b=c\n=x\nNick=upper\nnick=second\nforceip_dynip_mo=1\nlimit_in_cons=5\n"
            "limit_in_cons_ho=2\nlast=nolf\n");
}

TEST_F(SettingsTest, IntegerReading) {
  // Of these values only the empty one gives the default; text without a leading number reads as
  // 0.
  struct Case {
    const char* text;
    int32_t def;
    int32_t want;
  } cases[] = {
      {"12abc", 7, 12}, {"abc", 7, 0}, {"", 7, 7}, {"  -42", 7, -42}, {"+5", 7, 5}, {"0", 7, 0},
  };
  auto s = C_Settings::load(path_);
  for (const Case& c : cases) {
    s->set_string("k", c.text);
    EXPECT_EQ(s->get_int("k", c.def), c.want) << "'" << c.text << "'";
  }
}

TEST_F(SettingsTest, GrowthFollowsHalfPlusEight) {
  auto s = C_Settings::load(path_);
  std::vector<int> caps;
  for (int i = 0; i < 40; i++) {
    s->set_string(("key" + std::to_string(i)).c_str(), "v");
    if (caps.empty() || caps.back() != s->capacity()) caps.push_back(s->capacity());
  }
  // Each step adds half the old size plus 8: 0 gives 8, then 8+4+8=20, 20+10+8=38 and 38+19+8=65,
  // which holds all 40 names.
  EXPECT_EQ(caps, (std::vector<int>{8, 20, 38, 65}));
}

TEST_F(SettingsTest, LongLineIsContinuedAsAnotherLine) {
  std::string value(5000, 'v');
  write("long=" + value + "\n");
  auto s = C_Settings::load(path_);
  // One read takes 4095 characters, 5 of them "long=". The other 910 v's come as a line without
  // "=" and are dropped.
  EXPECT_EQ(std::strlen(s->get_string("long", "")), 4095u - 5u);
}

TEST_F(SettingsTest, FailedSaveStaysDirtyAndIsRetried) {
  auto s = C_Settings::load(path_);
  s->set_string("nick", "new");
  // A directory in the profile's place makes the replacing rename fail.
  std::filesystem::create_directories(path_);
  EXPECT_FALSE(s->save());
  EXPECT_TRUE(s->dirty());
  // The directory is empty, so remove can take it away, and the same object then saves the change
  // it kept.
  std::filesystem::remove(path_);
  EXPECT_TRUE(s->save());
  EXPECT_FALSE(s->dirty());
  EXPECT_EQ(read(), "[profile]\nnick=new\n");
  // No temporary file is left beside the profile.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) (void)e, files++;
  EXPECT_EQ(files, 1);
}

TEST_F(SettingsTest, SavedProfileIsOwnerOnly) {
  SKIP_WITHOUT_PERMISSION_BITS();
  auto s = C_Settings::load(path_);
  s->set_string("keypass", "secret");
  ASSERT_TRUE(s->save());
  auto perms = std::filesystem::status(path_).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

}  // namespace
