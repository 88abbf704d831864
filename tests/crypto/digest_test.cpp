/*
 * Holds SHA-1 and MD5 to known digests, then uses one-shot results as the reference for the other
 * ways of calling them. Two adapter structs give both algorithms the same calls, so the typed
 * tests run once per algorithm and expected() picks the matching table column. The plain tests
 * cover what the two do not share: the state a context has after final, the batched MD5 calls and
 * the exchangeable SHA-1 block functions. Contexts go through init, update and final in that
 * order, except where reuse straight after final is tested.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha1_blocks.h"
#include "tests/common/hex_text.h"

namespace {

using test_hex::hex;

// Byte i is (7i + 3) mod 256, so a message starts 3, 10, 17. Because 7 is odd the sequence repeats
// only after 256 bytes, which keeps neighbouring 64-byte blocks different: a block skipped,
// repeated or swapped changes the digest. The digests in length_cases hold for this formula only.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + 3);
  return v;
}

// One interface over both digests so the shared properties are written once.
struct sha1_algo {
  using ctx = sha1_ctx;
  static constexpr size_t size = 20;
  static void init(ctx& c) { sha1_init(c); }
  static void update(ctx& c, const void* p, size_t n) { sha1_update(c, p, n); }
  static void final(ctx& c, uint8_t* out) { sha1_final(c, out); }
  static std::string oneshot(const void* p, size_t n) {
    uint8_t out[size];
    sha1(p, n, out);
    return hex(out, size);
  }
};

struct md5_algo {
  using ctx = md5_ctx;
  static constexpr size_t size = 16;
  static void init(ctx& c) { md5_init(c); }
  static void update(ctx& c, const void* p, size_t n) { md5_update(c, p, n); }
  static void final(ctx& c, uint8_t* out) { md5_final(c, out); }
  static std::string oneshot(const void* p, size_t n) {
    uint8_t out[size];
    md5(p, n, out);
    return hex(out, size);
  }
};

struct text_case {
  const char* text;
  const char* sha1;
  const char* md5;
};
// FIPS 180 examples and the RFC 1321 suite (with each other's digests).
const text_case text_cases[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "c12252ceda8be8994d5fa0290a47231c1d16aae3", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "32d10c7b8cf96570ca04ce37f2a19d84240d3a89",
     "c3fcd3d76192e4007dfb496cca67e13b"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "8215ef0796a20bcaaae116d3876c664a"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "761c457bf73b14d27e9e9265c46f4b4dda11f940",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "50abf5706a150990a08b2c5ea40fa0e585554732", "57edf4a22be3c955ac49da2e2107b67a"},
};

// The padding adds a 0x80 byte and an 8-byte length, at least 9 bytes. A 55-byte message therefore
// ends in one block (55 + 9 = 64) and a 56-byte one needs two; 119 and 120 are the same step one
// block later (119 + 9 = 128).
struct length_case {
  size_t len;
  const char* sha1;
  const char* md5;
};
// Lengths around the padding boundaries (55/56 bytes in a block, 64-byte
// block edges) of the message pattern(len), digests from an independent
// implementation.
const length_case length_cases[] = {
    {1, "9842926af7ca0a8cca12604f945414f07b01e13d", "8666683506aacd900bbd5a74ac4edf68"},
    {55, "ddf57317ef34bfee3b6df83d359098930eb278bc", "52c0e574e1198de5fe3f8f11440dcb1b"},
    {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369", "46c9907fc908ee68b1e7b8e71286a518"},
    {57, "11a02dcf95859677a62e75024067c22b165d890f", "1c805dd236c35cab25fcb1bc73802c51"},
    {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132", "a62f6d59e837867693f042f5b8f5a236"},
    {64, "bede92be29c3874e1b54ddc77988d606fc857a8e", "7160b8fb5e9e4023d549c3971fbaeead"},
    {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f", "70bd662e7aefbda85a0f7244167b7897"},
    {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23", "e84905d4214f4d1ca56c2cdcc152b143"},
    {120, "82134b02fb3f702491be9bed581eeab59334acb2", "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
    {127, "34d5e582029e9b9b85b2febe31da3db7cdabaaea", "acce2474d6cc8302120d09c818d17ef7"},
    {128, "a09133e6730ffe899efb70204cb5646cd5dc24ee", "10b2da1a82f16d99a81a7203fe9f02cb"},
    {129, "808aea332ce367541d37adae7f94e59c5c1a934e", "03fefbbcebe2959cf2270241aafe0250"},
    {1000, "4231a8a50a10fa9758db8ec71fdef855b751048a", "10046f077f2082ac19676b8079f1cb1a"},
};

// Whatever is not sha1_algo gets the MD5 column. A third algorithm would need its own column and a
// branch here, in the length_case overload, in AlgoNames and in MillionA.
template <class A>
const char* expected(const text_case& c) {
  return std::is_same_v<A, sha1_algo> ? c.sha1 : c.md5;
}
template <class A>
const char* expected(const length_case& c) {
  return std::is_same_v<A, sha1_algo> ? c.sha1 : c.md5;
}

template <class A>
class DigestTest : public ::testing::Test {};
using Algos = ::testing::Types<sha1_algo, md5_algo>;
class AlgoNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, sha1_algo> ? "sha1" : "md5";
  }
};
TYPED_TEST_SUITE(DigestTest, Algos, AlgoNames);

TYPED_TEST(DigestTest, PublishedTexts) {
  for (const auto& c : text_cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(TypeParam::oneshot(c.text, std::strlen(c.text)), expected<TypeParam>(c));
  }
}

TYPED_TEST(DigestTest, PaddingBoundaries) {
  for (const auto& c : length_cases) {
    SCOPED_TRACE("length " + std::to_string(c.len));
    const std::vector<uint8_t> m = pattern(c.len);
    EXPECT_EQ(TypeParam::oneshot(m.data(), m.size()), expected<TypeParam>(c));
  }
}

// Two pieces at every split point and three pieces at a spread of splits
// give the one-shot digest; exercises the pending-block bookkeeping.
TYPED_TEST(DigestTest, PiecesEqualOneShotAtEverySplit) {
  const std::vector<uint8_t> m = pattern(200);
  const std::string whole = TypeParam::oneshot(m.data(), m.size());
  uint8_t out[TypeParam::size];
  for (size_t i = 0; i <= m.size(); i++) {
    // With j = i the middle piece is empty, which is the plain two-piece split. It then grows byte
    // by byte to 70, past a whole 64-byte block, before the step widens to 13: for i = 0, j goes
    // 0, 1, ... 70, 83, 96 and so on to 200.
    for (size_t j = i; j <= m.size(); j += (j < i + 70 ? 1 : 13)) {
      SCOPED_TRACE("split " + std::to_string(i) + "/" + std::to_string(j));
      typename TypeParam::ctx c;
      TypeParam::init(c);
      TypeParam::update(c, m.data(), i);
      TypeParam::update(c, m.data() + i, j - i);
      TypeParam::update(c, m.data() + j, m.size() - j);
      TypeParam::final(c, out);
      ASSERT_EQ(hex(out, TypeParam::size), whole);
    }
  }
}

TYPED_TEST(DigestTest, MillionA) {
  // 1000 bytes are 15 blocks and 40 bytes, so updates end at changing offsets in the block: 40
  // bytes pending after the first, 16 after the second (80 - 64).
  const std::string a(1000, 'a');
  typename TypeParam::ctx c;
  TypeParam::init(c);
  for (int i = 0; i < 1000; i++) TypeParam::update(c, a.data(), a.size());
  uint8_t out[TypeParam::size];
  TypeParam::final(c, out);
  const char* want = std::is_same_v<TypeParam, sha1_algo> ? "34aa973cd4c4daa4f61eeb2bdbad27316534016f"
                                                          : "7707d6ae4e027c70eea2a935c2296f21";
  EXPECT_EQ(hex(out, TypeParam::size), want);
}

TEST(Sha1Final, ReinitialisesTheContext) {
  sha1_ctx c;
  sha1_init(c);
  sha1_update(c, "abc", 3);
  uint8_t first[20], second[20];
  sha1_final(c, first);
  EXPECT_EQ(hex(first, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Nothing was added since the last final, so the result must be the digest of the empty message;
  // leftover state, length or pending bytes from "abc" would change it.
  sha1_final(c, second);
  EXPECT_EQ(hex(second, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // And the context hashes a new message at once, without sha1_init.
  sha1_update(c, "abc", 3);
  sha1_final(c, second);
  EXPECT_EQ(hex(second, 20), hex(first, 20));
}

// The comparison covers sizeof c bytes, so state, length and buffer all have to be cleared. Zeroed
// state is not MD5's starting state, so a context needs md5_init before its next message, unlike
// the SHA-1 context above.
TEST(Md5Final, ZeroesTheWholeContext) {
  md5_ctx c;
  md5_init(c);
  const std::vector<uint8_t> m = pattern(100);  // leaves a pending partial block
  md5_update(c, m.data(), m.size());
  uint8_t out[16];
  md5_final(c, out);
  const md5_ctx zero{};
  EXPECT_EQ(0, std::memcmp(&c, &zero, sizeof c));
}

// Groups of every size, equal and unequal lengths (around the block and
// padding edges), with and without a prefix that ends inside a block.
TEST(Md5Many, EqualsOneAtATime) {
  struct group_case {
    const char* name;
    std::vector<size_t> lens;
    size_t prefix_len;
  };
  // Lengths are chosen with the prefix added: 23 + 4073 is 4096, exactly 64 blocks, and 23 + 41
  // fills one block where 23 + 42 starts a second. Groups may hold at most seven messages because
  // the result array keeps one spare row as a guard.
  const std::vector<group_case> cases = {
      {"one empty", {0}, 0},
      {"four empty", {0, 0, 0, 0}, 0},
      {"two equal", {4123, 4123}, 0},
      {"three equal", {4096, 4096, 4096}, 0},
      {"four chunk messages", {4073, 4073, 4073, 4073}, 23},
      {"padding edges", {55, 56, 63, 64}, 0},
      {"unequal", {1, 700, 64, 130}, 0},
      {"one long among short", {5000, 3, 0, 128}, 0},
      {"more than a group", {4123, 4123, 4123, 4123, 4123, 100, 4123}, 23},
      {"prefix alone", {0, 0, 41, 42}, 23},
      {"prefix of a block", {0, 64, 1, 200}, 64},
      {"prefix past a block", {10, 0, 300}, 100},
  };
  // Large enough for the furthest read: message 0 of the 5000-byte case ends at 200 + 5000 = 5200.
  const std::vector<uint8_t> bytes = pattern(8192);
  for (const group_case& gc : cases) {
    SCOPED_TRACE(gc.name);
    const int n = int(gc.lens.size());
    std::vector<std::vector<uint8_t>> prefixes, whole;
    std::vector<const uint8_t*> pre, data;
    for (int i = 0; i < n; i++) {
      // Each message its own prefix and payload bytes.
      prefixes.emplace_back(bytes.begin() + i, bytes.begin() + i + std::ptrdiff_t(gc.prefix_len));
      // Payloads start 13 bytes apart, so messages of equal non-zero length still differ and a
      // result written to the wrong row is noticed.
      const auto from = bytes.begin() + 13 * i + 200;
      whole.push_back(prefixes.back());
      whole.back().insert(whole.back().end(), from, from + std::ptrdiff_t(gc.lens[size_t(i)]));
      // These pointers survive growth of the outer vector: its elements are moved, and a moved
      // vector keeps its heap buffer.
      pre.push_back(prefixes.back().data());
      data.push_back(&*from);
    }
    uint8_t got[8][16];
    ASSERT_LT(n, 8);
    std::memset(got[n], 0xee, 16);
    if (gc.prefix_len) md5_many(pre.data(), gc.prefix_len, data.data(), gc.lens.data(), n, got);
    else md5_many(data.data(), gc.lens.data(), n, got);
    for (int i = 0; i < n; i++) {
      uint8_t want[16];
      md5(whole[size_t(i)].data(), whole[size_t(i)].size(), want);
      EXPECT_EQ(0, std::memcmp(want, got[i], 16)) << "message " << i;
    }
    const uint8_t untouched[16] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee,
                                   0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(0, std::memcmp(untouched, got[n], 16)) << "wrote past count";
  }
}

// The SHA-NI path must agree with the portable one on every pending-block
// layout and on multi-block runs; only machines with SHA-NI can check it.
TEST(Sha1Paths, ShaniAgreesWithPortable) {
  if (!sha1_shani_available()) GTEST_SKIP() << "CPU has no SHA extensions";
  const std::vector<uint8_t> m = pattern(1500);
  for (size_t len : {0, 3, 55, 56, 64, 100, 128, 640, 1500}) {
    SCOPED_TRACE("length " + std::to_string(len));
    uint8_t a[20], b[20];
    sha1_ctx c;
    sha1_init(c);
    // Set after sha1_init and before the first update, so no block is hashed before the choice of
    // function is made.
    c.compress = sha1_blocks_portable;
    sha1_update(c, m.data(), len);
    sha1_final(c, a);
    sha1_init(c);
    c.compress = sha1_blocks_shani;
    sha1_update(c, m.data(), len);
    sha1_final(c, b);
    EXPECT_EQ(hex(a, 20), hex(b, 20));
  }
  // Straight through the block functions, from a state that is not the IV.
  uint32_t s1[5] = {1, 2, 3, 0x80000000u, 0xffffffffu}, s2[5];
  std::memcpy(s2, s1, sizeof s1);
  // The last argument counts 64-byte blocks: 23 of them read 1472 of the 1500 bytes, and 24 would
  // need 1536. The state words with the top bit set make carries and rotations cross the 32-bit
  // edge.
  sha1_blocks_portable(s1, m.data(), 23);
  sha1_blocks_shani(s2, m.data(), 23);
  EXPECT_EQ(0, std::memcmp(s1, s2, sizeof s1));
}

// Needs no special CPU, so the portable function is held to known digests even where the
// comparison test above is skipped.
TEST(Sha1Paths, PortablePathMatchesPublishedVectors) {
  for (const auto& c : text_cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    sha1_ctx ctx;
    sha1_init(ctx);
    ctx.compress = sha1_blocks_portable;
    sha1_update(ctx, c.text, std::strlen(c.text));
    uint8_t out[20];
    sha1_final(ctx, out);
    EXPECT_EQ(hex(out, 20), c.sha1);
  }
}

}  // namespace
