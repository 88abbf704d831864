/*
 * Stores a 16-byte value under a section and key of an INI file, reads it back, and checks that
 * the rest of the file survives. The value is kept as 32 hex digits followed by two checksum
 * digits, and a reader must reject text that does not fit this form. Read cases plant a file and
 * only read it; write cases plant one, write SEED, read it back and then compare the bytes of the
 * file. Both tables run as parameterized suites on the fixture that the single tests use, which
 * supplies the path but creates no file there.
 */
#include "platform/ini_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/platform/os_traits.h"
#include "tests/platform/temp_dir.h"

namespace {

const uint8_t SEED[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// SEED in hex followed by the low byte of the sum of its bytes: 0 + 1 + ... + 15 = 120 = 0x78.
const char SEED_TEXT[] = "000102030405060708090A0B0C0D0E0F78";
#ifdef _WIN32
const std::string NL = "\r\n";  // the system's profile functions write Windows line ends
#else
const std::string NL = "\n";
#endif

std::string slurp(const std::string& path) {
  // Binary mode keeps carriage returns visible, which the line-end cases depend on.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  // The stream closes on return, so the data is on file before the code under test opens it.
  std::ofstream out(path, std::ios::binary);
  out << data;
}

class IniStoreTest : public ::testing::Test {
 protected:
  temp_dir dir;
  // Must stay below dir: members are initialized in order of declaration, and this one calls
  // dir.file().
  std::string path = dir.file("kestasrv.ini");
};

TEST_F(IniStoreTest, NewFileRoundTripsAndIsPrivate) {
  ASSERT_TRUE(ini_write_struct16(path, "config", "rngseedn", SEED));
  EXPECT_EQ(slurp(path), "[config]" + NL + "rngseedn=" + SEED_TEXT + NL);
  auto perms = std::filesystem::status(path).permissions();
  if (HAS_PERMISSION_BITS) {
    // A file created by the write is for its owner alone: no group or other bits.
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  uint8_t out[16] = {};
  ASSERT_TRUE(ini_read_struct16(path, "config", "rngseedn", out));
  EXPECT_EQ(0, std::memcmp(out, SEED, 16));

  // Rewriting with another value replaces it in place.
  uint8_t next[16];
  // The bytes F0 to FF add up to 3960 = 0xF78. Just the low byte is stored, so the checksum is 78
  // again although the data differs.
  for (int i = 0; i < 16; i++) next[i] = uint8_t(0xF0 + i);
  ASSERT_TRUE(ini_write_struct16(path, "config", "rngseedn", next));
  EXPECT_EQ(slurp(path), "[config]" + NL + "rngseedn=F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF78" + NL);
  // out still holds SEED from the first read, so the comparison below fails unless this call
  // really delivers the new value.
  ASSERT_TRUE(ini_read_struct16(path, "config", "rngseedn", out));
  EXPECT_EQ(0, std::memcmp(out, next, 16));
}

// One file and whether reading it must succeed. A success has to give SEED, so no expected value
// is stored.
struct read_case {
  const char* name;
  const char* file;  // nullptr: no file at all
  bool ok;
};

// Adds the table parameter to the fixture, so a case has dir and path at hand.
class IniReadTest : public IniStoreTest, public ::testing::WithParamInterface<read_case> {};

TEST_P(IniReadTest, ReadsOnlyWellFormedValues) {
  const read_case& c = GetParam();
  // A null text leaves the path without a file, which is a different case from an empty file.
  if (c.file) spit(path, c.file);
  uint8_t out[16];
  // No byte of SEED is 0xAA, so a reader that stored digits before it had checked the whole value
  // would leave a trace in out.
  std::memset(out, 0xAA, sizeof out);
  EXPECT_EQ(ini_read_struct16(path, "config", "rngseedn", out), c.ok);
  if (c.ok) {
    EXPECT_EQ(0, std::memcmp(out, SEED, 16));
  } else {
    for (uint8_t b : out) ASSERT_EQ(b, 0xAA) << "out must stay untouched on failure";
  }
}

// A valid value has exactly 34 digits; "short" has 33 and "long" has 35. In "flipped_data" the
// first byte is 01, so the sum is 0x79 and no longer matches the stored 78. Section and key match
// without regard to case and with blanks around them, but only as whole names: "rngseed" does not
// answer for "rngseedn". The case names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniReadTest,
    ::testing::Values(
        read_case{"plain", "[config]\nrngseedn=000102030405060708090A0B0C0D0E0F78\n", true},
        read_case{"lower_hex", "[config]\nrngseedn=000102030405060708090a0b0c0d0e0f78\n", true},
        read_case{"section_case", "[CONFIG]\nRngSeedN=000102030405060708090A0B0C0D0E0F78\n", true},
        read_case{"spaces_crlf", "[ config ]\r\n  rngseedn = 000102030405060708090A0B0C0D0E0F78 \r\n", true},
        read_case{"no_final_newline", "[config]\nrngseedn=000102030405060708090A0B0C0D0E0F78", true},
        read_case{"after_other_section", "[x]\nrngseedn=00\n[config]\nrngseedn=000102030405060708090A0B0C0D0E0F78\n", true},
        read_case{"first_duplicate_wins", "[config]\nrngseedn=000102030405060708090A0B0C0D0E0F78\nrngseedn=00\n", true},
        read_case{"bad_checksum", "[config]\nrngseedn=000102030405060708090A0B0C0D0E0F79\n", false},
        read_case{"flipped_data", "[config]\nrngseedn=010102030405060708090A0B0C0D0E0F78\n", false},
        read_case{"short", "[config]\nrngseedn=000102030405060708090A0B0C0D0E0F7\n", false},
        read_case{"long", "[config]\nrngseedn=000102030405060708090A0B0C0D0E0F780\n", false},
        read_case{"not_hex", "[config]\nrngseedn=0001020304050607080G0A0B0C0D0E0F78\n", false},
        read_case{"empty_value", "[config]\nrngseedn=\n", false},
        read_case{"key_in_other_section", "[other]\nrngseedn=000102030405060708090A0B0C0D0E0F78\n", false},
        read_case{"no_section", "rngseedn=000102030405060708090A0B0C0D0E0F78\n", false},
        read_case{"missing_key", "[config]\nother=000102030405060708090A0B0C0D0E0F78\n", false},
        read_case{"prefix_key", "[config]\nrngseed=000102030405060708090A0B0C0D0E0F78\n", false},
        read_case{"empty_file", "", false},
        read_case{"missing_file", nullptr, false}),
    [](const ::testing::TestParamInfo<read_case>& i) { return std::string(i.param.name); });

struct write_case {
  const char* name;
  const char* before;
  const char* after;  // exact bytes expected after writing SEED
};

class IniWriteTest : public IniStoreTest, public ::testing::WithParamInterface<write_case> {};

// The value is read back before the layout is compared, so that part of the check also runs on
// Windows.
TEST_P(IniWriteTest, KeepsEverythingElseByteForByte) {
  const write_case& c = GetParam();
  spit(path, c.before);
  ASSERT_TRUE(ini_write_struct16(path, "config", "rngseedn", SEED));
  uint8_t out[16] = {};
  ASSERT_TRUE(ini_read_struct16(path, "config", "rngseedn", out));
  EXPECT_EQ(0, std::memcmp(out, SEED, 16));
#ifdef _WIN32
  // The skip leaves the test here, after the round trip has been checked.
  GTEST_SKIP() << "layout not compared: the system's private-profile functions rewrite the file their own way";
#endif
  EXPECT_EQ(slurp(path), c.after);
}

// A macro because the table joins it with neighbouring string literals, which a variable could not
// do. It spells the same text as SEED_TEXT.
#define V "000102030405060708090A0B0C0D0E0F78"
// Replacing keeps the line up to its equals sign, so "  RNGSEEDN = FFFF" becomes "  RNGSEEDN ="
// and the value. A new key goes behind the last filled line of the section, before the blank line
// that separates it from the next. A missing section is added at the end, after the last line has
// been given a line end if it had none. Added lines take the line end the file already uses, and
// "\n" in an empty file. With duplicate sections the first one gets the key, even if a later one
// holds it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWriteTest,
    ::testing::Values(
        write_case{"replace_in_place",
                   "; top comment\n[a]\nx=1\n\n[Config]\n  RNGSEEDN = FFFF\nkeep=me\n[b]\ny=2\n",
                   "; top comment\n[a]\nx=1\n\n[Config]\n  RNGSEEDN =" V "\nkeep=me\n[b]\ny=2\n"},
        write_case{"append_key_to_section", "[config]\nother=1\n\n[b]\ny=2\n",
                   "[config]\nother=1\nrngseedn=" V "\n\n[b]\ny=2\n"},
        write_case{"append_key_to_last_section_without_newline", "[a]\nx=1\n[config]\nother=1",
                   "[a]\nx=1\n[config]\nother=1\nrngseedn=" V "\n"},
        write_case{"append_section", "[a]\nx=1\n", "[a]\nx=1\n[config]\nrngseedn=" V "\n"},
        write_case{"append_section_without_newline", "[a]\nx=1", "[a]\nx=1\n[config]\nrngseedn=" V "\n"},
        write_case{"crlf_file_gets_crlf", "[a]\r\nx=1\r\n", "[a]\r\nx=1\r\n[config]\r\nrngseedn=" V "\r\n"},
        write_case{"crlf_replace_keeps_ending", "[config]\r\nrngseedn=00\r\nz=1\r\n",
                   "[config]\r\nrngseedn=" V "\r\nz=1\r\n"},
        write_case{"first_of_duplicate_sections", "[config]\na=1\n[config]\nrngseedn=00\n",
                   "[config]\na=1\nrngseedn=" V "\n[config]\nrngseedn=00\n"},
        write_case{"empty_file", "", "[config]\nrngseedn=" V "\n"},
        // A bare carriage return is no line ending: what follows it must
        // still start a line of its own.
        write_case{"last_line_ends_in_bare_cr", "[a]\r\nfoo=bar\r",
                   "[a]\r\nfoo=bar\r\r\n[config]\r\nrngseedn=" V "\r\n"},
        write_case{"only_line_ends_in_bare_cr", "foo=bar\r", "foo=bar\r\n[config]\nrngseedn=" V "\n"},
        write_case{"section_ends_in_bare_cr", "[config]\nother=1\r",
                   "[config]\nother=1\r\nrngseedn=" V "\n"},
        write_case{"bare_cr_inside_a_line", "[b]\ry=2\n[config]\rz=1\n",
                   "[b]\ry=2\n[config]\rz=1\nrngseedn=" V "\n"}),
    [](const ::testing::TestParamInfo<write_case>& i) { return std::string(i.param.name); });
#undef V

TEST_F(IniStoreTest, RewriteKeepsExistingPermissions) {
  SKIP_WITHOUT_PERMISSION_BITS();
  spit(path, "[config]\n");
  // 0640 differs from the 0600 of a new file, so a rewrite that lost the old permissions would
  // show.
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  ASSERT_TRUE(ini_write_struct16(path, "config", "rngseedn", SEED));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
}

TEST_F(IniStoreTest, WritesThroughSymlinkToItsTarget) {
  SKIP_WITHOUT_SYMLINKS(dir.path());
  std::string real = dir.file("real.ini");
  spit(real, "[a]\nx=1\n");
  std::filesystem::create_symlink(real, path);
  ASSERT_TRUE(ini_write_struct16(path, "config", "rngseedn", SEED));
  // Putting a new file in place of path would have replaced the link itself. It has to remain,
  // with the new content in its target.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(slurp(real), "[a]\nx=1\n[config]\nrngseedn=000102030405060708090A0B0C0D0E0F78\n");
}

TEST_F(IniStoreTest, WriteIntoMissingDirectoryFails) {
  // The missing folder is not created on demand; the write returns false.
  EXPECT_FALSE(ini_write_struct16(dir.file("nodir/k.ini"), "config", "rngseedn", SEED));
}

}  // namespace
