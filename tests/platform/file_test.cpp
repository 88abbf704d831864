/*
 * Exercises the file layer against real files in a scratch directory: binary handles, path
 * queries, directory helpers, atomic replacement, the line reader and stdio streams. The tests run
 * on a fixture that owns a temp_dir, and dir.file() turns a short name into a path there. Content
 * is mostly planted with spit and read back with slurp, which go through the standard streams, so
 * the code under test is not judged by its own reading. Error codes are compared as errno values,
 * with 0 for success.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/platform/os_traits.h"
#include "tests/platform/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
  // Binary mode shows the bytes as they are on disk, without line-end conversion on Windows. A
  // file that cannot be opened gives an empty string, so absence has to be checked separately.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream dies at the end of the statement, so the data is flushed and the file closed
// before the caller goes on. Old content is replaced.
void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class FileTest : public ::testing::Test {
 protected:
  temp_dir dir;
};

TEST_F(FileTest, SparseFileSeeksBeyondFourGiB) {
  const int64_t five_gib = int64_t(5) << 30;
  // The value is 4294967306; cut to 32 bits it would be 10, so an offset that lost its high bits
  // would land near the start of the file.
  const int64_t far = (int64_t(4) << 30) + 10;  // not representable in 32 bits
  binary_file f;
  ASSERT_EQ(0, f.open_write(dir.file("big"), FILE_CREATE_TRUNC));
  // Here truncate makes the empty file longer, so the size is reached without writing five
  // gigabytes.
  ASSERT_EQ(0, f.truncate(five_gib));
  EXPECT_EQ(five_gib, f.size());
  ASSERT_EQ(far, f.seek(far));
  ASSERT_EQ(0, f.write("xyz", 3));
  EXPECT_EQ(far + 3, f.tell());
  // The result of a seek is the new position counted from the start, also when the offset is
  // relative to the end.
  EXPECT_EQ(five_gib - 2, f.seek(-2, SEEK_END));
  EXPECT_EQ(far + 1, f.seek(far + 1));
  char buf[4] = {};
  EXPECT_EQ(3, f.read(buf, 3));  // "yz" then a zero of the hole
  EXPECT_EQ(0, std::memcmp(buf, "yz\0", 3));
  // Cutting at the position keeps what lies before it.
  ASSERT_EQ(far + 2, f.seek(far + 2));
  // The position is just behind "xy", so "z" and the rest of the five gigabytes are cut off.
  ASSERT_EQ(0, f.truncate_here());
  EXPECT_EQ(far + 2, f.size());
  EXPECT_EQ(far + 2, stat_path(dir.file("big")).size);
  // The end of the file reads as 0 bytes, which differs from the -1 that a closed handle gives.
  EXPECT_EQ(0, f.read(buf, 1));  // at the new end
}

struct open_case {
  // Also used as the file name, so a case cannot see what an earlier one left behind.
  const char* name;
  bool exists_before;
  file_open_mode mode;
  int err;               // expected result of open_write
  // nullptr means that the file must not exist afterwards.
  const char* content;   // file content after opening and writing "N"
};

// The one-byte write after a successful open shows both the starting position and what survived.
// "old" opened with FILE_OPEN_EXISTING becomes "Nld", since writing starts at 0 and cuts nothing,
// while truncation leaves just "N".
TEST_F(FileTest, OpenModes) {
  const open_case cases[] = {
      {"existing_keeps_content", true, FILE_OPEN_EXISTING, 0, "Nld"},
      {"existing_absent", false, FILE_OPEN_EXISTING, ENOENT, nullptr},
      {"trunc_empties", true, FILE_CREATE_TRUNC, 0, "N"},
      {"trunc_creates", false, FILE_CREATE_TRUNC, 0, "N"},
      {"new_refuses_existing", true, FILE_CREATE_NEW, EEXIST, "old"},
      {"new_creates", false, FILE_CREATE_NEW, 0, "N"},
  };
  for (const open_case& c : cases) {
    std::string p = dir.file(c.name);
    if (c.exists_before) spit(p, "old");
    binary_file f;
    ASSERT_EQ(c.err, f.open_write(p, c.mode)) << c.name;
    EXPECT_EQ(c.err == 0, f.is_open()) << c.name;
    if (f.is_open()) {
      ASSERT_EQ(0, f.write("N", 1));
    }
    // Closed before the content is read through another stream. After a refused open this closes a
    // handle that holds no file, which has to be harmless.
    f.close();
    if (c.content) {
      EXPECT_EQ(c.content, slurp(p)) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(p)) << c.name;
    }
  }
}

TEST_F(FileTest, NoFollowRefusesSymlinkAndLeavesTarget) {
  SKIP_WITHOUT_SYMLINKS(dir.path());
  std::string target = dir.file("target"), link = dir.file("link");
  spit(target, "precious");
  fs::create_symlink(target, link);
  // The truncating mode matters most: if the link were refused only after the file had been opened
  // and emptied, "precious" would already be gone.
  for (file_open_mode mode : {FILE_OPEN_EXISTING, FILE_CREATE_TRUNC}) {
    binary_file f;
    EXPECT_EQ(ELOOP, f.open_write(link, mode, true)) << mode;
    EXPECT_FALSE(f.is_open());
  }
  EXPECT_EQ("precious", slurp(target));
  // Without the option the link is followed.
  binary_file f;
  ASSERT_EQ(0, f.open_write(link, FILE_OPEN_EXISTING, false));
  // Eight bytes is the length of "precious", so the handle refers to the target.
  EXPECT_EQ(8, f.size());
}

TEST_F(FileTest, NewFilesGetRequestedPermission) {
  SKIP_WITHOUT_PERMISSION_BITS();
  binary_file f;
  ASSERT_EQ(0, f.open_write(dir.file("state"), FILE_CREATE_NEW, true, 0600));
  // A usual umask removes group and other bits only, so 0600 arrives unchanged. The mask with
  // perms::all leaves out the set-id and sticky bits.
  EXPECT_EQ(fs::perms(0600), fs::status(dir.file("state")).permissions() & fs::perms::all);
}

TEST_F(FileTest, ModificationTimeAndCreationNoOp) {
  binary_file f;
  ASSERT_EQ(0, f.open_write(dir.file("t"), FILE_CREATE_TRUNC));
  ASSERT_TRUE(f.set_mtime(1100000000u));
  // Called second and with a different time, so if it touched the modification time the checks
  // below would see 1000000000.
  EXPECT_TRUE(f.set_ctime(1000000000u));
  EXPECT_EQ(1100000000u, f.mtime());
  EXPECT_EQ(1100000000u, stat_path(dir.file("t")).mtime);
}

TEST_F(FileTest, ReadOnlyHandleRefusesWritesAndClosedHandleFails) {
  spit(dir.file("r"), "abc");
  binary_file f;
  ASSERT_EQ(0, f.open_read(dir.file("r")));
  EXPECT_EQ(EBADF, f.write("x", 1));
  char buf[8];
  // The refused write must not spoil the handle: all three bytes are still there to read.
  EXPECT_EQ(3, f.read(buf, sizeof buf));
  // After the move f holds no file. Calls that return a size or count then give -1, those that
  // return an error code give EBADF, and g goes on with the same file.
  binary_file g(std::move(f));
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(-1, f.size());
  EXPECT_EQ(-1, f.read(buf, 1));
  EXPECT_EQ(EBADF, f.truncate(0));
  EXPECT_EQ(3, g.size());
  // A moved-from handle can be used for a new open, which reports its own error.
  EXPECT_EQ(ENOENT, f.open_read(dir.file("absent")));
}

TEST_F(FileTest, StatPathNeverFollowsLinks) {
  SKIP_WITHOUT_SYMLINKS(dir.path());
  fs::create_directory(dir.file("d"));
  fs::create_directory_symlink(dir.file("d"), dir.file("dl"));
  spit(dir.file("f"), "12345");
  path_stat d = stat_path(dir.file("d")), dl = stat_path(dir.file("dl")), f = stat_path(dir.file("f")),
            none = stat_path(dir.file("none"));
  EXPECT_TRUE(d.exists && d.is_dir && !d.is_symlink);
  // The link points at a directory, so is_dir would be true here if the link were followed.
  EXPECT_TRUE(dl.exists && !dl.is_dir && dl.is_symlink);
  EXPECT_TRUE(f.exists && !f.is_dir && !f.is_symlink);
  EXPECT_EQ(5, f.size);
  EXPECT_FALSE(none.exists);
  // The attribute queries follow links, like the system's existence test.
  EXPECT_TRUE(is_directory(dir.file("dl")));
  EXPECT_TRUE(file_exists(dir.file("f")));
  EXPECT_FALSE(file_exists(dir.file("none")));
}

TEST_F(FileTest, DirectoryAndFileHelpers) {
  std::string d = dir.file("a");
  ASSERT_EQ(0, make_directory(d));
  EXPECT_EQ(EEXIST, make_directory(d));
  EXPECT_TRUE(is_directory(d));
  spit(d + "/x", "1");
  // The directory still holds x, so it must stay. The steps below rename and remove that file,
  // after which the same call succeeds.
  EXPECT_EQ(ENOTEMPTY, remove_directory(d));
  ASSERT_EQ(0, rename_file(d + "/x", d + "/y"));
  EXPECT_FALSE(file_exists(d + "/x"));
  ASSERT_EQ(0, remove_file(d + "/y"));
  EXPECT_EQ(ENOENT, remove_file(d + "/y"));
  EXPECT_EQ(0, remove_directory(d));
  EXPECT_FALSE(file_exists(d));
}

TEST_F(FileTest, AtomicWriteReplacesOrLeavesOldContent) {
  std::string p = dir.file("keys.pr3");
  ASSERT_EQ(0, write_file_atomically(p, "first", 5, 0600));
  EXPECT_EQ("first", slurp(p));
  if (HAS_PERMISSION_BITS) {
    EXPECT_EQ(fs::perms(0600), fs::status(p).permissions() & fs::perms::all);
  }
  ASSERT_EQ(0, write_file_atomically(p, "second!", 7, 0600));
  EXPECT_EQ("second!", slurp(p));
  // A finished write leaves nothing behind at the temporary name.
  EXPECT_FALSE(fs::exists(atomic_temp_path(p)));

  // Something that is not a file sits at the temporary name: the write
  // fails and the old content stays whole.
  fs::create_directory(atomic_temp_path(p));
  // Any error will do, as systems report a directory in the way with different codes.
  EXPECT_NE(0, write_file_atomically(p, "third", 5, 0600));
  EXPECT_EQ("second!", slurp(p));
  // The name has to be free again before a link can be created there.
  fs::remove(atomic_temp_path(p));

  // A link planted at the temporary name is neither followed nor kept.
  if (can_make_symlinks(dir.path())) {
    std::string victim = dir.file("victim");
    spit(victim, "safe");
    fs::create_symlink(victim, atomic_temp_path(p));
    EXPECT_EQ(ELOOP, write_file_atomically(p, "third", 5, 0600));
    EXPECT_EQ("safe", slurp(victim));
    EXPECT_EQ("second!", slurp(p));
  }

  std::string back;
  ASSERT_EQ(0, read_whole_file(p, back));
  EXPECT_EQ("second!", back);
  // back still holds "second!" at this point, so the check for emptiness proves that a failed read
  // clears the output.
  EXPECT_EQ(ENOENT, read_whole_file(dir.file("absent"), back));
  EXPECT_TRUE(back.empty());
}

TEST_F(FileTest, TextReaderBehavesLikeFgets) {
  spit(dir.file("t"), "abcdefghij\nxy\n\nlast");
  text_reader r;
  ASSERT_EQ(0, r.open(dir.file("t")));
  char buf[5];
  // A buffer of 5 takes 4 characters and the terminator, so the 11 bytes of the first line arrive
  // as 4, 4 and 3. The newline is kept where it fits, and a last line without one is still
  // returned.
  const char* expected[] = {"abcd", "efgh", "ij\n", "xy\n", "\n", "last"};
  for (const char* want : expected) {
    ASSERT_TRUE(r.read_line(buf, sizeof buf)) << want;
    EXPECT_STREQ(want, buf);
  }
  EXPECT_FALSE(r.read_line(buf, sizeof buf));
  text_reader none;
  // A reader that was never opened reports no line.
  EXPECT_FALSE(none.read_line(buf, sizeof buf));
  EXPECT_EQ(ENOENT, none.open(dir.file("absent")));
}

TEST_F(FileTest, TextStreamCreatesWithPermission) {
  FILE* f = open_text_stream(dir.file("log"), "a", 0600);
  ASSERT_NE(nullptr, f);
  std::fputs("one\n", f);
  std::fclose(f);
  // The file exists by now, so the 0644 must have no effect: the text is appended and the
  // permissions stay 0600.
  f = open_text_stream(dir.file("log"), "a", 0644);
  ASSERT_NE(nullptr, f);
  std::fputs("two\n", f);
  std::fclose(f);
  EXPECT_EQ("one\ntwo\n", slurp(dir.file("log")));
  if (HAS_PERMISSION_BITS) {
    EXPECT_EQ(fs::perms(0600), fs::status(dir.file("log")).permissions() & fs::perms::all);
  }
  EXPECT_EQ(nullptr, open_text_stream(dir.file("absent"), "r"));
  // "q" is no stdio mode, so the result is null although the path could be created.
  EXPECT_EQ(nullptr, open_text_stream(dir.file("x"), "q"));
}

}  // namespace
