// The whole-file digest's budget: a default node hashes at most
// DIGEST_BYTES_PER_TICK a tick, a fast node is bounded by time alone.
#include "files/file_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/sha1.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace {

class FileDigestTest : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "kesta_digest_" + std::to_string(getpid()) +
            ".bin";
    data_.resize(5 * DIGEST_BYTES_PER_TICK / 2 + 10);
    for (size_t i = 0; i < data_.size(); i++)
      data_[i] = uint8_t(i * 131 + (i >> 12));
    std::FILE *f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data_.data(), 1, data_.size(), f), data_.size());
    std::fclose(f);
    ASSERT_EQ(file_.open_read(path_), 0);
  }
  void TearDown() override {
    file_.close();
    std::remove(path_.c_str());
  }
  std::string path_;
  std::vector<uint8_t> data_;
  binary_file file_;
  manual_clock clock_; // never advances: only the byte cap can stop a step
};

TEST_F(FileDigestTest, ByteCapHoldsADefaultNodeFastNodeIsBoundByTimeOnly) {
  struct {
    const char *name;
    bool time_only;
    bool new_pass_each_step;
    int steps_to_finish;
  } cases[] = {
      // 2.5 windows' worth of bytes: three ticks apart.
      {"default node, one window per tick", false, false, 3},
      // The passes of a fast node are not ticks: the cap alone would still
      // hold it, so it is lifted.
      {"fast node, a new window each pass", true, true, 1},
      {"fast node, within one window", true, false, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    file_digest d;
    digest_budget b;
    b.time_only = c.time_only;
    d.start(UINT64_MAX);
    int steps = 0;
    for (; steps < 10 && !d.done(); steps++) {
      if (c.new_pass_each_step)
        digest_new_pass(b);
      d.step(file_, clock_, b);
      if (!d.done()) {
        EXPECT_LE(d.hashed(), uint64_t(steps + 1) * DIGEST_BYTES_PER_TICK);
      }
      clock_.advance_ms(DIGEST_TICK_MS);
    }
    EXPECT_EQ(steps, c.steps_to_finish);
    ASSERT_TRUE(d.done());
    EXPECT_EQ(d.hashed(), data_.size());
    EXPECT_EQ(b.total, data_.size());
    uint8_t want[20];
    sha1(data_.data(), data_.size(), want);
    EXPECT_EQ(std::vector<uint8_t>(d.value(), d.value() + 20),
              std::vector<uint8_t>(want, want + 20));
  }
}

} // namespace
