// The MD5 generator: output bookkeeping, state stepping, mixing, the
// whitened draws, and seeding from the INI file.
#include "crypto/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "crypto/blowfish.h"
#include "crypto/md5.h"
#include "platform/clock.h"
#include "platform/ini_store.h"
#include "tests/common/log_text.h"
#include "tests/platform/temp_dir.h"

namespace {

// Fixture holding a seeded generator with a fixed state, so expected bytes can be worked out
// independently with md5 or from a copied random_state.
class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting the whole struct also drops the clock pointer and any buffered output, so the
    // clock is attached again below. The clock member itself keeps whatever time a test has set.
    rs = random_state{};
    // Zero outstanding seed bytes is what lets random_generate produce output; any other count
    // makes it refuse.
    rs.bytes_needed = 0;
    for (int i = 0; i < 32; i++) rs.state[i] = uint8_t(0x30 + i);
    rs.clock = &clock;
  }
  manual_clock clock{1100000000u, 5000u};
  random_state rs;
};

TEST_F(Generator, ZeroBytesConsumeNothing) {
  rs.output_available = 7;
  const random_state before = rs;
  uint8_t out[1] = {0xEE};
  EXPECT_EQ(0, random_generate(rs, out, 0));
  EXPECT_EQ(rs.output_available, 7u);
  EXPECT_EQ(0, memcmp(rs.state, before.state, 32));
  EXPECT_EQ(out[0], 0xEE);
}

// Buffered output is read from its end: with 5 bytes available, reading starts at index 16 - 5 =
// 11, which holds 0xAB. The other 15 of the 20 bytes come from a new block, leaving one byte for
// the next call.
TEST_F(Generator, UnreadBytesComeFirstThenAFreshBlock) {
  for (int i = 0; i < 16; i++) rs.output[i] = uint8_t(0xA0 + i);
  rs.output_available = 5;
  uint8_t fresh[16];
  // The digest is taken before the call because a refill hashes the 32-byte state as it stood
  // before being stepped.
  md5(rs.state, 32, fresh);

  uint8_t out[20];
  ASSERT_EQ(0, random_generate(rs, out, sizeof out));
  const uint8_t unread[5] = {0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  EXPECT_EQ(0, memcmp(out, unread, 5)) << "the last five bytes of the old block";
  EXPECT_EQ(0, memcmp(out + 5, fresh, 15));
  EXPECT_EQ(rs.output_available, 1u);
  EXPECT_EQ(0, memcmp(rs.output, fresh, 16));

  uint8_t last;
  ASSERT_EQ(0, random_generate(rs, &last, 1));
  EXPECT_EQ(last, fresh[15]);
  EXPECT_EQ(rs.output_available, 0u);
}

struct step_case {
  uint8_t b29, b30, b31;        // before a refill
  uint8_t a29, a30, a31;        // after it
};

// The step runs from byte 31 downwards, increments each byte it visits and stops after one whose
// old value was non-zero. For 09 00 00, bytes 31 and 30 both go from 0 to 1 and carry on, then
// byte 29 goes from 09 to 0A and ends it. This is not an ordinary carry, since FF becomes 00 and
// stops there.
TEST_F(Generator, RefillStepsStateFromByte31) {
  const step_case cases[] = {
      {0x09, 0x07, 0x05, 0x09, 0x07, 0x06},  // non-zero byte 31: only it moves
      {0x09, 0x07, 0x00, 0x09, 0x08, 0x01},  // zero byte 31: byte 30 steps too
      {0x09, 0x07, 0xFF, 0x09, 0x07, 0x00},  // 0xFF wraps without stepping byte 30
      {0x09, 0x00, 0x00, 0x0A, 0x01, 0x01},  // zeros carry the step on
  };
  for (const step_case& c : cases) {
    // Starting again with an empty output buffer makes the one-byte draw refill. Otherwise later
    // rows would be served from the 15 bytes left by the first and the state would not step.
    SetUp();
    rs.state[29] = c.b29;
    rs.state[30] = c.b30;
    rs.state[31] = c.b31;
    uint8_t head[29];
    memcpy(head, rs.state, 29);
    uint8_t out;
    ASSERT_EQ(0, random_generate(rs, &out, 1));
    EXPECT_EQ(rs.state[29], c.a29);
    EXPECT_EQ(rs.state[30], c.a30);
    EXPECT_EQ(rs.state[31], c.a31) << "byte 31 from " << int(c.b31);
    EXPECT_EQ(0, memcmp(head, rs.state, 29));
  }
}

TEST_F(Generator, UnseededProducesNothing) {
  // A single missing seed byte is enough to refuse, even though 16 buffered bytes are waiting. The
  // refusal must come before the caller's buffer or the available count is touched.
  rs.bytes_needed = 1;
  rs.output_available = 16;
  uint8_t out[4] = {1, 2, 3, 4};
  EXPECT_EQ(RANDOM_ERR_UNSEEDED, random_generate(rs, out, 4));
  EXPECT_EQ(RANDOM_ERR_UNSEEDED, random_guid(rs, out));
  const uint8_t same[4] = {1, 2, 3, 4};
  EXPECT_EQ(0, memcmp(out, same, 4));
  EXPECT_EQ(rs.output_available, 16u);
}

TEST_F(Generator, UpdateAddsDigestToLowerHalfWithCarryDropped) {
  // Bytes 0..15 act as one big-endian number with byte 15 least significant. With all of them FF,
  // the sum modulo 2^128 is the digest minus one, which forces a carry through the half.
  memset(rs.state, 0xFF, 16);  // adding to 2^128 - 1 subtracts one
  rs.bytes_needed = 256;
  uint8_t block[100];
  for (int i = 0; i < 100; i++) block[i] = uint8_t(i);
  uint8_t d[16];
  md5(block, sizeof block, d);
  // Subtracts one from the digest with borrow: a zero byte wraps to FF and the borrow moves to the
  // next byte up, while a non-zero byte ends the loop.
  for (int i = 15; i >= 0; i--) {
    if (d[i]-- != 0) break;
  }
  uint8_t upper[16];
  memcpy(upper, rs.state + 16, 16);
  random_update(rs, block, sizeof block);
  EXPECT_EQ(0, memcmp(rs.state, d, 16));
  EXPECT_EQ(0, memcmp(rs.state + 16, upper, 16)) << "bytes 16..31 are not touched";
  EXPECT_EQ(rs.bytes_needed, 156u);
  // The count goes from 156 to 56, and the last 100 bytes would take it below zero.
  random_update(rs, block, sizeof block);
  random_update(rs, block, sizeof block);
  EXPECT_EQ(rs.bytes_needed, 0u) << "the count stops at zero";
}

TEST_F(Generator, StirMixesDataThenWrappingTickDifference) {
  const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct {
    const void* data;
    // Data is mixed only when the pointer is set and the length is non-zero, so the last two rows
    // leave just the tick difference.
    size_t len;
  } cases[] = {{data, sizeof data}, {nullptr, 16}, {data, 0}};
  for (const auto& c : cases) {
    SetUp();
    // The tick counter wraps between stirs: 0x10 - 0xFFFFFFF0 is 0x20 modulo 2^32, and that
    // difference is mixed in as four little-endian bytes.
    rs.last_stir_tick = 0xFFFFFFF0u;
    clock.set_tick(0x10);
    random_state want = rs;
    if (c.data && c.len) random_update(want, c.data, c.len);
    uint8_t le[4];
    put_le32(le, 0x20);
    random_update(want, le, 4);
    random_stir(rs, c.data, c.len);
    EXPECT_EQ(0, memcmp(rs.state, want.state, 32)) << "data " << (c.data ? "given" : "none") << ", len " << c.len;
    EXPECT_EQ(rs.last_stir_tick, 0x10u);
  }
}

TEST_F(Generator, FillTailFillsOnlyTheUnusedPart) {
  uint8_t buf[10];
  memset(buf, 0xEE, sizeof buf);
  // Arguments are the total size, the bytes already used and the buffer. A total equal to or below
  // the used count means there is no tail, so nothing is written.
  random_fill_tail(rs, 4, 4, buf);
  random_fill_tail(rs, 3, 4, buf);
  for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);

  // The copy has the same state and buffered output, so it yields the same six bytes the tail
  // should receive.
  random_state copy = rs;
  uint8_t want[6];
  ASSERT_EQ(0, random_generate(copy, want, 6));
  random_fill_tail(rs, 10, 4, buf);
  for (int i = 0; i < 4; i++) EXPECT_EQ(buf[i], 0xEE);
  EXPECT_EQ(0, memcmp(buf + 4, want, 6));

  // Without a seed the tail is zeroed instead of keeping its old contents.
  random_state unseeded;
  memset(buf, 0xEE, sizeof buf);
  random_fill_tail(unseeded, 10, 4, buf);
  for (int i = 4; i < 10; i++) EXPECT_EQ(buf[i], 0) << "no stale bytes left in the tail";
}

// The expected value is rebuilt by hand: draw the data, then an 8-byte key from the same stream,
// encrypt seconds and tick as the starting chain value, and run CBC over the data. Drawing the key
// first would change both.
TEST_F(Generator, WhitenedIsCbcUnderOneOffKeyFromTimeAndTick) {
  clock.set_seconds(0x41424344u);
  clock.set_tick(0x01020304u);
  // The generator is not reset between lengths. The first pass uses 16 + 8 = 24 bytes and leaves 8
  // of its second block unread, so the second pass also covers a draw that begins in a partly used
  // buffer.
  for (size_t len : {size_t(16), size_t(64)}) {
    random_state copy = rs;
    std::vector<uint8_t> want(len);
    uint8_t k[8];
    ASSERT_EQ(0, random_generate(copy, want.data(), len));
    ASSERT_EQ(0, random_generate(copy, k, 8));
    C_Blowfish bf;
    bf.set_key(k, 8);
    uint8_t iv[8];
    put_le32(iv, 0x41424344u);
    put_le32(iv + 4, 0x01020304u);
    bf.encrypt_ecb(iv, 8);
    // The encrypted time and tick become the chaining value for the first CBC block, so this must
    // precede encrypt_cbc.
    memcpy(bf.send_chain, iv, 8);
    bf.encrypt_cbc(want.data(), len);

    std::vector<uint8_t> got(len);
    ASSERT_EQ(0, random_whitened(rs, got.data(), len));
    EXPECT_EQ(got, want) << len << " bytes";
    EXPECT_EQ(0, memcmp(rs.state, copy.state, 32));
  }
  random_state unseeded;
  uint8_t out[16];
  EXPECT_EQ(RANDOM_ERR_UNSEEDED, random_whitened(unseeded, out, 16));
}

const char SEED_WARNING[] =
    "CRITICAL WARNING! You need to run kestasrv configs at least once with KESTA. \"%s\" needs rngseedn "
    "value for security reasons!!! Exiting!";

// Fixture for loading the seed from an INI file in a temporary directory, with log output captured
// in memory.
class SeedLoad : public ::testing::Test {
 protected:
  SeedLoad() : log(clock) {
    log.close();  // lines go to the sink only
    log.sink = [this](int level, const std::string& line) { lines.push_back({level, line}); };
    rs.clock = &clock;
  }
  std::string message(size_t i) const {
    return log_message_of(lines.at(i).second);
  }
  std::string expected_warning() const {
    char buf[512];
    snprintf(buf, sizeof buf, SEED_WARNING, path.c_str());
    return buf;
  }

  // Members are initialised in declaration order: path is built from dir and log takes clock, so
  // dir and clock must come before them.
  temp_dir dir;
  std::string path = dir.file("kestasrv.ini");
  manual_clock clock{1100000000u, 777u};
  C_Log log;
  std::vector<std::pair<int, std::string>> lines;
  random_state rs;
  const uint8_t seed[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                            0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
};

TEST_F(SeedLoad, MissingOrDamagedSeedWarnsAndLeavesGeneratorUnseeded) {
  struct {
    const char* what;
    const char* file;  // null: no file at all
  } cases[] = {
      {"no file", nullptr},
      {"no key", "[config]\nother=1\n"},
      {"bad checksum", "[config]\nrngseedn=000102030405060708090A0B0C0D0E0F79\n"},
      {"too short", "[config]\nrngseedn=000102\n"},
  };
  for (const auto& c : cases) {
    lines.clear();
    // Removes the previous row's file so that the first case really has none. The temporary stream
    // below closes at the end of its statement, so the contents are on disk before loading.
    std::remove(path.c_str());
    if (c.file) std::ofstream(path) << c.file;
    rs.bytes_needed = 0;  // whatever came before, loading starts from unseeded
    EXPECT_FALSE(random_seed_load(rs, path, log)) << c.what;
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].first, LOG_CONSOLE);
    EXPECT_EQ(message(0), expected_warning()) << c.what;
    // A failed load puts the full requirement of 256 bytes back, overriding the zero set above, so
    // later draws are refused.
    EXPECT_EQ(rs.bytes_needed, 256u);
    uint8_t out[4];
    EXPECT_EQ(RANDOM_ERR_UNSEEDED, random_generate(rs, out, 4)) << c.what;
  }
}

TEST_F(SeedLoad, SeedIsStirredUsedAndRenewed) {
  ASSERT_TRUE(ini_write_struct16(path, "config", "rngseedn", seed));
  clock.set_tick(4242);

  // The renewed value is the first 16 bytes drawn after a stir of the seed.
  random_state want;
  want.clock = &clock;
  memcpy(want.state, seed, 16);
  want.bytes_needed = 0;
  random_stir(want, nullptr, 0);
  uint8_t renewed[16];
  ASSERT_EQ(0, random_generate(want, renewed, 16));

  ASSERT_TRUE(random_seed_load(rs, path, log));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(rs.bytes_needed, 0u);
  EXPECT_EQ(rs.last_stir_tick, 4242u);
  uint8_t stored[16];
  ASSERT_TRUE(ini_read_struct16(path, "config", "rngseedn", stored));
  EXPECT_NE(0, memcmp(stored, seed, 16)) << "the stored seed changes at every start";
  EXPECT_EQ(0, memcmp(stored, renewed, 16));
  EXPECT_NE(0, memcmp(stored, rs.state, 16)) << "the stored value is not the live state";
  // Matching all 32 bytes shows that loading steps the state just as the replay does, with no
  // further refill.
  EXPECT_EQ(0, memcmp(rs.state, want.state, 32));
}

// Two starts from one stored seed diverge through the tick; the same tick
// would give the same stream.
TEST_F(SeedLoad, TwoStartsWithSameSeedDiverge) {
  // The seed is written anew for each start because loading replaces the stored value. ASSERT
  // macros need a function returning void, so the result is handed back through out.
  auto start = [&](uint32_t tick, uint8_t out[16]) {
    ASSERT_TRUE(ini_write_struct16(path, "config", "rngseedn", seed));
    manual_clock c{1100000000u, tick};
    random_state r;
    r.clock = &c;
    ASSERT_TRUE(random_seed_load(r, path, log));
    ASSERT_EQ(0, random_generate(r, out, 16));
  };
  uint8_t a[16], b[16], again[16];
  start(1000, a);
  start(1001, b);
  // Repeating tick 1000 shows that the tick alone separates the first two streams.
  start(1000, again);
  EXPECT_NE(0, memcmp(a, b, 16));
  EXPECT_EQ(0, memcmp(a, again, 16));
}

}  // namespace
