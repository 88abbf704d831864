// Helpers for the share database tests: share trees built in a temporary
// folder, a clock whose tick moves on every read, and table dumps.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "files/sharedb.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "tests/platform/temp_dir.h"

namespace sharedb_test {

constexpr uint32_t DEFAULT_MTIME = 1100000000u;

// Creates the parent folders and a file of size bytes (a hole, so sizes of
// gigabytes cost nothing) with the given last-write time.
inline void make_file(const std::string& path, int64_t size = 0, uint32_t mtime = DEFAULT_MTIME) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  binary_file f;
  ASSERT_EQ(f.open_write(path, FILE_CREATE_TRUNC), 0) << path;
  ASSERT_EQ(f.truncate(size), 0) << path;
  ASSERT_TRUE(f.set_mtime(mtime)) << path;
}

// Creates a file holding data (and its parent folders).
inline void make_file_with(const std::string& path, const std::string& data, uint32_t mtime = DEFAULT_MTIME) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  binary_file f;
  ASSERT_EQ(f.open_write(path, FILE_CREATE_TRUNC), 0) << path;
  ASSERT_EQ(f.write(data.data(), data.size()), 0) << path;
  ASSERT_TRUE(f.set_mtime(mtime)) << path;
}

inline std::string read_file(const std::string& path) {
  std::string s;
  EXPECT_EQ(read_whole_file(path, s), 0) << path;
  return s;
}

// A clock whose tick moves on by `step` ms every time it is read, so the
// number of reads, not the wall, decides where a scan slice ends.
class stepping_clock final : public clock_source {
 public:
  explicit stepping_clock(uint32_t step, uint32_t tick = 1000u) : step_(step), tick_(tick) {}
  uint32_t now_seconds() override { return seconds; }
  bool local_time(local_time_fields& out) override {
    out = {2004, 11, 9, 12, 0, 0};
    return true;
  }
  uint32_t tick_ms() override {
    uint32_t t = tick_;
    tick_ += step_;
    reads++;
    return t;
  }
  void sleep_ms(uint32_t ms) override { tick_ += ms; }
  uint32_t seconds = DEFAULT_MTIME;
  int reads = 0;

 private:
  uint32_t step_;
  uint32_t tick_;
};

// Runs scan steps until the scan is over; returns how many steps ended in
// a running scan (the slices), or -1 when it did not end within max_steps.
inline int scan_all(C_ShareDB& db, const C_ShareDB* old = nullptr, uint32_t clock_step = 0,
                    int max_steps = 100000) {
  stepping_clock clock(clock_step);
  for (int i = 0; i < max_steps; i++) {
    if (db.scan_step(clock, SHAREDB_SCAN_BUDGET_MS, old) == SHAREDB_SCAN_IDLE) return i;
  }
  return -1;
}

// Every file as "path-below-its-root/name" (or "name" in a root), in table order.
inline std::vector<std::string> listing(const C_ShareDB& db) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < db.file_count(); i++) {
    const share_file& f = db.file(i);
    std::string below = share_dir_below_root(db.dir(f.dir));
    out.push_back(below.empty() ? std::string(f.name) : below + "/" + f.name);
  }
  return out;
}

// Every file as "full-path/name", in table order.
inline std::vector<std::string> full_paths(const C_ShareDB& db) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < db.file_count(); i++) {
    const share_file& f = db.file(i);
    out.push_back(std::string(db.dir(f.dir).path) + "/" + f.name);
  }
  return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The id of the file whose listing entry is `entry`, or -2 when absent.
inline int32_t id_of(const C_ShareDB& db, const std::string& entry) {
  std::vector<std::string> l = listing(db);
  for (size_t i = 0; i < l.size(); i++)
    if (l[i] == entry) return db.file(int32_t(i)).id;
  return -2;
}

// A database with one scan of roots already finished.
inline void scan_tree(C_ShareDB& db, const std::string& roots, const char* extlist = "*",
                      const C_ShareDB* old = nullptr) {
  db.set_extlist(extlist);
  db.start_scan(roots.c_str());
  ASSERT_GE(scan_all(db, old), 0) << "scan did not end";
}

}  // namespace sharedb_test
