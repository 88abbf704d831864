// The share cache file: exact layout, round trip, and every way a damaged
// cache must come back as an empty database.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "common/bytes.h"
#include "tests/files/sharedb_test_util.h"

using namespace sharedb_test;
namespace fs = std::filesystem;

namespace {

// Saves a small scanned share to a cache file and checks it byte by byte, then loads it back, both
// intact and damaged. The fixture scans four files into a database, and the tests turn it into
// bytes with save, edit those bytes at fixed offsets, write them back and call load on a second
// database. The offsets follow one layout: a 28-byte header, directory records of 1028 bytes, a
// 4-byte file count, then file records of 344 bytes. Integers are little-endian, so edits go
// through the 32-bit helpers.
std::string sample(const char* name) { return std::string(KESTA_SOURCE_DIR) + "/tests/files/data/" + name; }

class CacheTest : public ::testing::Test {
 protected:
  // Builds three directories holding files, since "sub" and "sub/deeper" count beside the root.
  // The JPEG is the one file given real picture content, so the tests meet both a filled and a
  // null meta. It also has the newest time, 3000, which the header check expects.
  void SetUp() override {
    make_file(share.file("top.txt"), 10, 1000);
    make_file(share.file("sub/a.txt"), 20, 2000);
    make_file_with(share.file("sub/pic.jpg"), read_file(sample("baseline_640x480.jpg")), 3000);
    make_file(share.file("sub/deeper/b.txt"), 30, 1500);
    scan_tree(db, share.path());
    ASSERT_EQ(db.file_count(), 4);
    cache = store.file("default.pr2");
  }
  // A failed save is only recorded here, because gtest's fatal ASSERT macros need a function
  // returning void.
  std::string saved() {
    EXPECT_EQ(db.save(cache), 0);
    return read_file(cache);
  }
  temp_dir share;
  // The cache lives outside the share, so a rescan of the share cannot pick it up as a shared
  // file.
  temp_dir store;
  std::string cache;
  C_ShareDB db;
};

// There is no bounds check: off + 4 must not exceed the size of b. The layout test asserts the
// total size before it reads any field.
uint32_t le32_at(const std::string& b, size_t off) {
  return get_le32(reinterpret_cast<const uint8_t*>(b.data() + off));
}
void set_le32(std::string& b, size_t off, uint32_t v) { put_le32(reinterpret_cast<uint8_t*>(&b[off]), v); }

TEST_F(CacheTest, LayoutIsExact) {
  std::string b = saved();
  const size_t dirs = size_t(db.dir_count());
  ASSERT_EQ(b.size(), 28 + dirs * 1028 + 4 + 4 * 344);
  EXPECT_EQ(b.substr(0, 4), std::string("\x1B\xF1\xDB\xDB", 4));
  // The length field leaves out the first 8 bytes, the magic and itself. With 3 directories the
  // file has 28 + 3084 + 4 + 1376 = 4492 bytes and the field holds 4484.
  EXPECT_EQ(le32_at(b, 4), uint32_t(dirs * 1028 + 4 * 344 + 24));
  EXPECT_EQ(le32_at(b, 8), db.total_mb());
  EXPECT_EQ(le32_at(b, 12), db.total_rem());
  EXPECT_EQ(le32_at(b, 16), 3000u);
  EXPECT_EQ(le32_at(b, 20), uint32_t(dirs));
  // The next id is 4, because a first scan without an old database hands out ids 0 to 3.
  EXPECT_EQ(le32_at(b, 24), 4u);
  for (size_t d = 0; d < dirs; d++) {
    size_t r = 28 + d * 1028;
    const size_t len = std::strlen(db.dir(int32_t(d)).path);
    EXPECT_EQ(b.substr(r, len), std::string(db.dir(int32_t(d)).path));
    // The field is zero from the terminator on.
    EXPECT_EQ(b.substr(r + len, 1024 - len), std::string(1024 - len, '\0'));
    // All directories come from the single root, so each stores that root's length, subdirectories
    // included.
    EXPECT_EQ(le32_at(b, r + 1024), uint32_t(share.path().size()));
  }
  size_t fc = 28 + dirs * 1028;
  EXPECT_EQ(le32_at(b, fc), 4u);
  for (int32_t i = 0; i < 4; i++) {
    const share_file& f = db.file(i);
    size_t r = fc + 4 + size_t(i) * 344;
    EXPECT_EQ(std::string(b.c_str() + r), f.name);
    // A null meta is stored as empty text, and the check below wants its whole 64-byte field
    // zeroed.
    EXPECT_EQ(std::string(b.c_str() + r + 260), f.meta ? f.meta : "");
    if (!f.meta) {
      EXPECT_EQ(b.substr(r + 260, 64), std::string(64, '\0'));
    }
    EXPECT_EQ(le32_at(b, r + 324), uint32_t(f.dir));
    EXPECT_EQ(le32_at(b, r + 328), f.size_low);
    EXPECT_EQ(le32_at(b, r + 332), f.size_high);
    EXPECT_EQ(le32_at(b, r + 336), uint32_t(f.mtime));
    EXPECT_EQ(le32_at(b, r + 340), uint32_t(f.id));
  }
}

TEST_F(CacheTest, RoundTripKeepsEverything) {
  ASSERT_EQ(db.save(cache), 0);
  C_ShareDB back;
  ASSERT_TRUE(back.load(cache));
  EXPECT_EQ(back.total_mb(), db.total_mb());
  EXPECT_EQ(back.total_rem(), db.total_rem());
  EXPECT_EQ(back.newest_mtime(), db.newest_mtime());
  EXPECT_EQ(back.next_id(), db.next_id());
  ASSERT_EQ(back.dir_count(), db.dir_count());
  for (int32_t i = 0; i < db.dir_count(); i++) {
    EXPECT_STREQ(back.dir(i).path, db.dir(i).path);
    EXPECT_EQ(back.dir(i).root_len, db.dir(i).root_len);
  }
  ASSERT_EQ(back.file_count(), db.file_count());
  for (int32_t i = 0; i < db.file_count(); i++) {
    const share_file &a = db.file(i), &c = back.file(i);
    EXPECT_STREQ(c.name, a.name);
    // The placeholder keeps null apart from empty text: a meta that came back as "" instead of
    // null would fail here.
    EXPECT_STREQ(c.meta ? c.meta : "(none)", a.meta ? a.meta : "(none)");
    EXPECT_EQ(c.dir, a.dir);
    EXPECT_EQ(c.size_low, a.size_low);
    EXPECT_EQ(c.size_high, a.size_high);
    EXPECT_EQ(c.mtime, a.mtime);
    EXPECT_EQ(c.id, a.id);
  }
  EXPECT_FALSE(back.scanning());
  // The loaded database serves as the old one of a rescan: same ids.
  C_ShareDB rescan;
  scan_tree(rescan, share.path(), "*", &back);
  for (const auto& e : listing(db)) EXPECT_EQ(id_of(rescan, e), id_of(db, e)) << e;
}

TEST_F(CacheTest, SavingReplacesTheOldFileAndLeavesNoTemporary) {
  ASSERT_EQ(write_file_atomically(cache, "old", 3), 0);
  ASSERT_EQ(db.save(cache), 0);
  C_ShareDB back;
  EXPECT_TRUE(back.load(cache));
  for (const auto& e : fs::directory_iterator(store.path()))
    EXPECT_EQ(e.path().filename().string(), "default.pr2") << "left behind";
}

TEST_F(CacheTest, AFailedSaveReportsTheReasonAndKeepsTheOldCache) {
  EXPECT_EQ(db.save(store.file("missing_dir/default.pr2")), ENOENT);
  // A directory in the way of the rename: the old "cache" stays, no temporary.
  fs::create_directories(cache + "/inner");
  // The target is now a non-empty directory, which a rename cannot replace with a file.
  EXPECT_NE(db.save(cache), 0);
  EXPECT_TRUE(fs::is_directory(cache + "/inner"));
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(store.path())) {
    (void)e;
    n++;
  }
  // The iterator does not descend, so the one entry is the cache directory itself; a leftover
  // temporary would make it 2.
  EXPECT_EQ(n, 1u);
}

TEST_F(CacheTest, AnEmptyDatabaseSavesButLoadsAsNothing) {
  C_ShareDB empty;
  ASSERT_EQ(empty.save(cache), 0);
  // 32 bytes are the 28-byte header plus the file count, with no records.
  EXPECT_EQ(read_file(cache).size(), 32u);
  C_ShareDB back;
  EXPECT_FALSE(back.load(cache));
  EXPECT_EQ(back.file_count(), 0);
}

// ---- damaged caches -------------------------------------------------------

struct damage_case {
  const char* label;
  // Receives the directory count because the file count and file records start at an offset that
  // depends on it.
  std::function<void(std::string& bytes, size_t dirs)> damage;
};

class DamagedCache : public CacheTest, public ::testing::WithParamInterface<damage_case> {};

// Offset of file record i. With 3 directories record 0 starts at 28 + 3084 + 4 = 3116 and record 1
// at 3460.
size_t file_rec(size_t dirs, size_t i) { return 28 + dirs * 1028 + 4 + i * 344; }

TEST_P(DamagedCache, LoadsAsAnEmptyDatabase) {
  std::string b = saved();
  GetParam().damage(b, size_t(db.dir_count()));
  ASSERT_EQ(write_file_atomically(cache, b.data(), b.size()), 0);
  // Whatever the target held before is gone too: loading clears first.
  C_ShareDB target;
  // The target is filled first, so the zero checks below prove that a failed load clears it rather
  // than leaving it untouched.
  scan_tree(target, share.path());
  EXPECT_FALSE(target.load(cache));
  EXPECT_EQ(target.file_count(), 0);
  EXPECT_EQ(target.dir_count(), 0);
  EXPECT_EQ(target.total_mb(), 0u);
  EXPECT_EQ(target.total_rem(), 0u);
  EXPECT_EQ(target.newest_mtime(), 0);
  std::string path;
  EXPECT_FALSE(target.find_file(0, &path, nullptr, nullptr, nullptr));
}

// Most cases change one thing in an otherwise valid cache, so that a single check has to catch it.
// Several sit right on a limit: a directory index equal to the count, an id equal to the next id,
// a root length of 1024 for a 1024-byte path field.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedCache,
    ::testing::Values(
        damage_case{"empty_file", [](std::string& b, size_t) { b.clear(); }},
        damage_case{"header_only", [](std::string& b, size_t) { b.resize(8); }},
        damage_case{"truncated", [](std::string& b, size_t) { b.pop_back(); }},
        damage_case{"one_byte_more", [](std::string& b, size_t) { b.push_back('\0'); }},
        damage_case{"wrong_magic", [](std::string& b, size_t) { b[3] = char(0xDA); }},
        damage_case{"big_endian_magic", [](std::string& b, size_t) { set_le32(b, 0, 0x1BF1DBDB); }},
        damage_case{"length_field_off", [](std::string& b, size_t) { set_le32(b, 4, le32_at(b, 4) + 344); }},
        damage_case{"zero_dirs", [](std::string& b, size_t) { set_le32(b, 20, 0); }},
        damage_case{"zero_files",
                    [](std::string& b, size_t dirs) {
                      // Cuts all file records, then corrects the count and the length to match, so
                      // the only thing left to reject is the zero count itself.
                      b.resize(file_rec(dirs, 0));
                      set_le32(b, 28 + dirs * 1028, 0);
                      set_le32(b, 4, uint32_t(b.size() - 8));
                    }},
        // Counts that contradict the length although the size matches it.
        damage_case{"dir_count_swapped_for_files",
                    [](std::string& b, size_t dirs) { set_le32(b, 20, uint32_t(dirs + 1)); }},
        damage_case{"file_count_too_big",
                    [](std::string& b, size_t dirs) { set_le32(b, 28 + dirs * 1028, 5); }},
        damage_case{"huge_dir_count", [](std::string& b, size_t) { set_le32(b, 20, 0x7FFFFFFF); }},
        damage_case{"dir_index_out_of_range",
                    [](std::string& b, size_t dirs) { set_le32(b, file_rec(dirs, 2) + 324, uint32_t(dirs)); }},
        damage_case{"negative_dir_index",
                    [](std::string& b, size_t dirs) { set_le32(b, file_rec(dirs, 1) + 324, 0xFFFFFFFF); }},
        damage_case{"root_len_past_path", [](std::string& b, size_t) { set_le32(b, 28 + 1024, 1024); }},
        damage_case{"path_without_terminator",
                    [](std::string& b, size_t) { std::memset(&b[28], 'x', 1024); }},
        damage_case{"name_without_terminator",
                    [](std::string& b, size_t dirs) { std::memset(&b[file_rec(dirs, 3)], 'n', 260); }},
        damage_case{"empty_name", [](std::string& b, size_t dirs) { b[file_rec(dirs, 0)] = 0; }},
        damage_case{"meta_without_terminator",
                    [](std::string& b, size_t dirs) { std::memset(&b[file_rec(dirs, 1) + 260], 'm', 64); }},
        damage_case{"id_at_next_id",
                    [](std::string& b, size_t dirs) { set_le32(b, file_rec(dirs, 0) + 340, le32_at(b, 24)); }},
        damage_case{"negative_next_id", [](std::string& b, size_t) { set_le32(b, 24, 0x80000000u); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CacheTest, AMissingCacheLoadsAsAnEmptyDatabase) {
  C_ShareDB back;
  EXPECT_FALSE(back.load(store.file("nothing.pr2")));
  EXPECT_EQ(back.file_count(), 0);
}

TEST_F(CacheTest, BytesAfterATerminatorAreIgnored) {
  std::string b = saved();
  const size_t dirs = size_t(db.dir_count());
  size_t r = file_rec(dirs, 0);
  size_t name_len = std::strlen(b.c_str() + r);
  // The terminator stays in place and the junk fills the rest of the 260-byte field. For a
  // 7-character name that is 252 bytes from offset 8.
  std::memset(&b[r + name_len + 1], 'J', 260 - name_len - 1);
  std::memset(&b[r + 260 + 1], 'K', 63);  // meta: empty text, junk after it
  b[r + 260] = 0;
  ASSERT_EQ(write_file_atomically(cache, b.data(), b.size()), 0);
  C_ShareDB back;
  ASSERT_TRUE(back.load(cache));
  EXPECT_STREQ(back.file(0).name, db.file(0).name);
  // Empty text loads as null, so the junk behind the terminator must not turn into a meta.
  EXPECT_EQ(back.file(0).meta, nullptr);
}

}  // namespace
