/*
 * Checks the Blowfish class against published vectors and then against itself, across key setup,
 * the three block modes and the separate code paths. Vectors are converted to the byte order used
 * here by reversing each 4-byte half. The remaining tests build data with a fixed byte pattern,
 * copy a keyed context, run the copies in different ways and compare both the bytes and the two
 * chains. Encryption in a chained mode advances send_chain and decryption advances recv_chain, and
 * setting a key zeroes both, so a test that needs a start value stores it after keying.
 */
#include "crypto/blowfish.h"
#include "crypto/blowfish_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/hex_text.h"

namespace {

using block = std::array<uint8_t, 8>;

using test_hex::unhex;

// Published vectors are big-endian halves; ours are little-endian halves.
std::vector<uint8_t> reverse_halves(std::vector<uint8_t> v) {
  // Reverses each group of four bytes, so 01 23 45 67 becomes 67 45 23 01. Applying it twice
  // restores the input, which is why the same helper converts both inputs and expected outputs. A
  // last group shorter than four bytes stays as it is.
  for (size_t i = 0; i + 4 <= v.size(); i += 4) {
    std::swap(v[i], v[i + 3]);
    std::swap(v[i + 1], v[i + 2]);
  }
  return v;
}

// Deterministic filler, reduced mod 256. The i >> 3 term adds one more per 8-byte block and keeps
// the sequence from repeating after 256 bytes. With seed 7, bytes 0, 1 and 8 are 7, 36 and 240.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 29 + (i >> 3));
  return v;
}

// Returns a context ready for use with both chains at zero. Tests that want other chain values
// copy them in afterwards.
C_Blowfish keyed_with(const std::vector<uint8_t>& key) {
  C_Blowfish bf;
  bf.set_key(key.data(), key.size());
  return bf;
}

// Compares the key-dependent tables only. Chains and the keyed flag are left out, so contexts that
// have processed different data still count as equal here.
bool same_schedule(const C_Blowfish& a, const C_Blowfish& b) {
  return std::memcmp(a.P, b.P, sizeof a.P) == 0 && std::memcmp(a.S, b.S, sizeof a.S) == 0;
}

using data_op = void (C_Blowfish::*)(uint8_t*, size_t);
// Ties a member function to the enum value that selects the same operation in blowfish_apply, with
// a name for failure messages. op and id of a row must refer to the same operation, or the path
// tests would exercise something other than what the name says.
struct named_op {
  const char* name;
  data_op op;
  blowfish_op id;
};
// The loops over every mode use this table, so an operation added here is picked up by the state,
// length, chaining and path tests together.
const named_op all_ops[] = {
    {"encrypt_ecb", &C_Blowfish::encrypt_ecb, blowfish_op::encrypt_ecb},
    {"decrypt_ecb", &C_Blowfish::decrypt_ecb, blowfish_op::decrypt_ecb},
    {"encrypt_cbc", &C_Blowfish::encrypt_cbc, blowfish_op::encrypt_cbc},
    {"decrypt_cbc", &C_Blowfish::decrypt_cbc, blowfish_op::decrypt_cbc},
    {"encrypt_cumulative", &C_Blowfish::encrypt_cumulative, blowfish_op::encrypt_cumulative},
    {"decrypt_cumulative", &C_Blowfish::decrypt_cumulative, blowfish_op::decrypt_cumulative},
};

// One block in hex, in the published big-endian order. The test reverses the halves of plain and
// cipher, but uses the key bytes as they stand.
struct ecb_vector {
  const char* key;
  const char* plain;
  const char* cipher;
};
// Eric Young's Blowfish ECB set.
const ecb_vector ecb_vectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// Encrypts and decrypts in the same buffer, so the second check starts from the ciphertext just
// verified and must return to the plaintext.
TEST(BlowfishVectors, PublishedEcbSetMatchesAfterHalfReversal) {
  for (const auto& v : ecb_vectors) {
    SCOPED_TRACE(std::string("key ") + v.key + " plain " + v.plain);
    C_Blowfish bf = keyed_with(unhex(v.key));
    std::vector<uint8_t> data = reverse_halves(unhex(v.plain));
    bf.encrypt_ecb(data.data(), data.size());
    EXPECT_EQ(data, reverse_halves(unhex(v.cipher)));
    bf.decrypt_ecb(data.data(), data.size());
    EXPECT_EQ(data, reverse_halves(unhex(v.plain)));
  }
}

// The published variable-key-length set: prefixes of one 24-byte key, most
// of them not a multiple of 4, so the key must wrap byte by byte.
TEST(BlowfishVectors, PublishedKeyLengthSet) {
  const std::vector<uint8_t> key = unhex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  const char* expected[] = {
      "BE1E639408640F05", "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D",
      "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6",
      "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
      "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8",
      "10851C0E3858DA9F", "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD",
      "05044B62FA52D080"};
  // The expected list starts at length 4, hence the index len - 4: 21 entries cover lengths 4 to
  // 24. The plaintext is the same each time, so only the key length changes the result.
  for (size_t len = 4; len <= 24; len++) {
    SCOPED_TRACE("key length " + std::to_string(len));
    C_Blowfish bf;
    bf.set_key(key.data(), len);
    std::vector<uint8_t> data = reverse_halves(unhex("FEDCBA9876543210"));
    bf.encrypt_ecb(data.data(), data.size());
    EXPECT_EQ(data, reverse_halves(unhex(expected[len - 4])));
  }
}

// Eric Young's CBC vector: 29 bytes of text padded with zeros to 32.
TEST(BlowfishVectors, PublishedCbcVectorAndChainStoredBack) {
  C_Blowfish bf = keyed_with(unhex("0123456789ABCDEFF0E1D2C3B4A59687"));
  const std::vector<uint8_t> iv = reverse_halves(unhex("FEDCBA9876543210"));
  std::vector<uint8_t> plain(32, 0);
  // The text has 28 characters, and its terminating zero, the 29th byte, is already supplied by
  // the zero-filled buffer. The length is 32 because only whole 8-byte blocks are processed.
  std::memcpy(plain.data(), "7654321 Now is the time for ", 28);
  std::vector<uint8_t> data = reverse_halves(plain);
  const std::vector<uint8_t> cipher =
      reverse_halves(unhex("6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC"));

  // The start value goes into send_chain after keying, since set_key would clear it. After four
  // blocks the chain must equal the last ciphertext block, at offset 24, so that a following call
  // continues the same stream.
  std::memcpy(bf.send_chain, iv.data(), 8);
  bf.encrypt_cbc(data.data(), data.size());
  EXPECT_EQ(data, cipher);
  EXPECT_EQ(0, std::memcmp(bf.send_chain, cipher.data() + 24, 8));

  // Decryption reads recv_chain and so needs the start value stored there separately. It also ends
  // on the last ciphertext block, not on the last plaintext block.
  std::memcpy(bf.recv_chain, iv.data(), 8);
  bf.decrypt_cbc(data.data(), data.size());
  EXPECT_EQ(data, reverse_halves(plain));
  EXPECT_EQ(0, std::memcmp(bf.recv_chain, cipher.data() + 24, 8));
}

// For lengths 0 to 3 the content is ignored: one, two or three nonzero bytes give the same
// schedule as 00 00 00 00. Length 0 comes with a null pointer, so set_key must not read from it,
// and the context still counts as keyed.
TEST(BlowfishKey, ShortKeysActAsFourZeroBytes) {
  const C_Blowfish zeros = keyed_with(std::vector<uint8_t>(4, 0));
  const uint8_t nonzero[3] = {0x5a, 0xa5, 0xff};
  for (size_t len = 0; len < 4; len++) {
    SCOPED_TRACE("length " + std::to_string(len));
    C_Blowfish bf;
    bf.set_key(len ? nonzero : nullptr, len);
    EXPECT_TRUE(bf.keyed);
    EXPECT_TRUE(same_schedule(bf, zeros));
  }
}

// Only the first 56 bytes of a longer key may influence the tables. The second half of the test
// flips a bit in byte 56, at index 55, to show that the cut is not made one byte too early.
TEST(BlowfishKey, BytesBeyondFiftySixAreIgnored) {
  const std::vector<uint8_t> long_key = pattern(80, 7);
  const C_Blowfish first56 = keyed_with(std::vector<uint8_t>(long_key.begin(), long_key.begin() + 56));
  for (size_t len : {57, 60, 72, 80}) {
    SCOPED_TRACE("length " + std::to_string(len));
    C_Blowfish bf;
    bf.set_key(long_key.data(), len);
    EXPECT_TRUE(same_schedule(bf, first56));
  }
  // The 56th byte itself still counts.
  std::vector<uint8_t> changed(long_key.begin(), long_key.begin() + 56);
  changed[55] ^= 1;
  EXPECT_FALSE(same_schedule(keyed_with(changed), first56));
}

// A key is read cyclically byte by byte, not padded to whole words, so a
// key and the same key written twice give one schedule.
TEST(BlowfishKey, KeyWrapsByteByByte) {
  // Doubling 28 gives 56, the most key bytes that count, so longer lengths would compare a
  // truncated key. Lengths 5 and 7 are the telling ones: zero padding to a whole word would make
  // the single and the doubled key differ.
  for (size_t len : {5, 7, 20, 28}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const std::vector<uint8_t> key = pattern(len, 3);
    std::vector<uint8_t> twice = key;
    twice.insert(twice.end(), key.begin(), key.end());
    EXPECT_TRUE(same_schedule(keyed_with(key), keyed_with(twice)));
  }
}

// Both chains are filled with nonzero bytes first, so zeros afterwards can only come from the
// second set_key. A chain left over from the old key would garble the first block under the new
// one.
TEST(BlowfishKey, SetKeyZeroesBothChains) {
  C_Blowfish bf = keyed_with(pattern(16, 1));
  std::memset(bf.send_chain, 0xaa, 8);
  std::memset(bf.recv_chain, 0x55, 8);
  bf.set_key(pattern(16, 2).data(), 16);
  EXPECT_EQ(block{}, std::to_array(bf.send_chain));
  EXPECT_EQ(block{}, std::to_array(bf.recv_chain));
}

// Interleaved schedules give each context the tables of its own set_key,
// for every group size (more than four run in groups) and mixed lengths.
TEST(BlowfishKey, InterleavedSchedulesEqualOneByOne) {
  // The lengths include 2, which falls under the short-key rule, and 60, which is cut to 56, so
  // these rules must hold per context even when neighbours in the same group have ordinary keys.
  const size_t lens[] = {16, 2, 60, 8, 56, 20};
  for (int count = 1; count <= 6; count++) {
    SCOPED_TRACE("count " + std::to_string(count));
    std::vector<std::vector<uint8_t>> keys;
    // Sized in advance because ctx keeps pointers to the elements; growing the vector later would
    // move them.
    auto together = std::vector<C_Blowfish>(size_t(count));
    std::vector<C_Blowfish*> ctx;
    std::vector<const uint8_t*> key_ptrs;
    for (int k = 0; k < count; k++) {
      keys.push_back(pattern(lens[k], uint8_t(k + 1)));
      std::memset(together[size_t(k)].send_chain, 0xaa, 8);
      ctx.push_back(&together[size_t(k)]);
      // The pointer stays valid when keys grows, because moving an inner vector hands over its
      // heap buffer without relocating the bytes.
      key_ptrs.push_back(keys.back().data());
    }
    // Only the first count entries of lens are used. The chains were filled with 0xaa above, so
    // the checks below show that the grouped call clears send_chain just as set_key does.
    blowfish_set_keys(ctx.data(), key_ptrs.data(), lens, count);
    for (int k = 0; k < count; k++) {
      EXPECT_TRUE(together[size_t(k)].keyed);
      EXPECT_TRUE(same_schedule(together[size_t(k)], keyed_with(keys[size_t(k)]))) << "context " << k;
      EXPECT_EQ(block{}, std::to_array(together[size_t(k)].send_chain));
    }
  }
}

// Wiping must clear the tables, both chains and the keyed flag. A context in that state, or one
// that was never keyed, has to turn each operation into a no-op on the buffer, which is checked
// over five blocks in every mode.
TEST(BlowfishState, UnkeyedAndWipedContextsLeaveDataAlone) {
  C_Blowfish fresh;
  C_Blowfish wiped = keyed_with(pattern(16, 9));
  wiped.wipe();
  EXPECT_FALSE(wiped.keyed);
  const C_Blowfish zero{};
  EXPECT_TRUE(same_schedule(wiped, zero));
  EXPECT_EQ(block{}, std::to_array(wiped.send_chain));
  EXPECT_EQ(block{}, std::to_array(wiped.recv_chain));

  const std::vector<uint8_t> original = pattern(40, 4);
  for (C_Blowfish* bf : {&fresh, &wiped}) {
    for (const auto& op : all_ops) {
      SCOPED_TRACE(op.name);
      std::vector<uint8_t> data = original;
      (bf->*op.op)(data.data(), data.size());
      EXPECT_EQ(data, original);
    }
  }
}

// wipe acts only on a keyed context. The chain bytes written by hand survive, which shows that the
// call returns without clearing anything.
TEST(BlowfishState, WipeOfUnkeyedContextDoesNothing) {
  C_Blowfish bf;
  std::memset(bf.send_chain, 0x11, 8);
  bf.wipe();
  EXPECT_EQ(0x11, bf.send_chain[7]);
}

// 13 bytes: one whole block is processed, the 5-byte tail is left as it was,
// and the chain moves exactly as for that one block.
TEST(BlowfishLength, PartialTailIsUntouched) {
  const std::vector<uint8_t> original = pattern(13, 0x30);
  for (const auto& op : all_ops) {
    SCOPED_TRACE(op.name);
    // b is copied from a before either is used, so both start with the same tables and chains and
    // differ only in the length they are given.
    C_Blowfish a = keyed_with(pattern(20, 5)), b = a;
    std::vector<uint8_t> thirteen = original, eight(original.begin(), original.begin() + 8);
    (a.*op.op)(thirteen.data(), thirteen.size());
    (b.*op.op)(eight.data(), eight.size());
    EXPECT_TRUE(std::equal(eight.begin(), eight.end(), thirteen.begin()));
    // Makes sure the block was really transformed; without this, an operation that did nothing
    // would pass the other comparisons.
    EXPECT_NE(eight, std::vector<uint8_t>(original.begin(), original.begin() + 8));
    EXPECT_TRUE(std::equal(original.begin() + 8, original.end(), thirteen.begin() + 8));
    EXPECT_EQ(std::to_array(a.send_chain), std::to_array(b.send_chain));
    EXPECT_EQ(std::to_array(a.recv_chain), std::to_array(b.recv_chain));
  }
}

// Every chained mode gives the same bytes and the same final chain whether a
// buffer goes in one call or in 8-byte-aligned pieces. The lengths cover the
// interleaved multi-block path and its single-block tail.
TEST(BlowfishChaining, PiecesEqualOneCall) {
  for (const auto& op : all_ops) {
    // The cut runs from 0 to blocks inclusive, so either piece may be empty. A call of length 0
    // must leave data and chains as they are. For 5 blocks and cut 2, the calls cover 16 and 24
    // bytes.
    for (size_t blocks = 1; blocks <= 11; blocks++) {
      for (size_t cut = 0; cut <= blocks; cut++) {
        SCOPED_TRACE(std::string(op.name) + " blocks " + std::to_string(blocks) + " cut " + std::to_string(cut));
        C_Blowfish whole = keyed_with(pattern(56, 8));
        std::memcpy(whole.send_chain, pattern(8, 1).data(), 8);
        std::memcpy(whole.recv_chain, pattern(8, 2).data(), 8);
        // Copied only after both chains are set, so the two runs share their start values as well
        // as the key.
        C_Blowfish split = whole;
        std::vector<uint8_t> a = pattern(8 * blocks, 6), b = a;
        (whole.*op.op)(a.data(), a.size());
        (split.*op.op)(b.data(), 8 * cut);
        (split.*op.op)(b.data() + 8 * cut, 8 * (blocks - cut));
        EXPECT_EQ(a, b);
        EXPECT_EQ(std::to_array(whole.send_chain), std::to_array(split.send_chain));
        EXPECT_EQ(std::to_array(whole.recv_chain), std::to_array(split.recv_chain));
      }
    }
  }
}

block xor8(const uint8_t* a, const uint8_t* b) {
  block r;
  for (int i = 0; i < 8; i++) r[i] = uint8_t(a[i] ^ b[i]);
  return r;
}

// Cumulative chaining against its definition built from ECB:
// C_i = E(P_i ^ V), V ^= C_i; decryption with the same start restores P.
TEST(BlowfishChaining, CumulativeFollowsItsDefinition) {
  C_Blowfish bf = keyed_with(pattern(16, 0x42));
  const std::vector<uint8_t> start = pattern(8, 0x99), plain = pattern(24, 0x10);
  std::memcpy(bf.send_chain, start.data(), 8);
  std::memcpy(bf.recv_chain, start.data(), 8);

  block v;
  std::memcpy(v.data(), start.data(), 8);
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < plain.size(); i += 8) {
    // Builds the expected stream block by block. encrypt_ecb does not use the chains, so the same
    // context can compute the reference without disturbing the start values stored in it. After
    // three blocks v is the start value xored with all three ciphertext blocks, whereas CBC would
    // keep only the last one.
    block c = xor8(plain.data() + i, v.data());
    bf.encrypt_ecb(c.data(), 8);
    expected.insert(expected.end(), c.begin(), c.end());
    v = xor8(v.data(), c.data());
  }

  std::vector<uint8_t> data = plain;
  bf.encrypt_cumulative(data.data(), data.size());
  EXPECT_EQ(data, expected);
  EXPECT_EQ(std::to_array(bf.send_chain), v);
  // Encryption must leave recv_chain at its start value, as the decryption below begins from it.
  // That run ends with the same v, because both directions fold in the ciphertext.
  EXPECT_EQ(std::vector<uint8_t>(bf.recv_chain, bf.recv_chain + 8), start);

  bf.decrypt_cumulative(data.data(), data.size());
  EXPECT_EQ(data, plain);
  EXPECT_EQ(std::to_array(bf.recv_chain), v);
}

// A peer using CBC against one using cumulative chaining agrees on the first
// block only: the chains coincide after one block and differ afterwards.
TEST(BlowfishChaining, CbcAgainstCumulativeGarblesLaterBlocks) {
  C_Blowfish bf = keyed_with(pattern(16, 0x17));
  // The start value must not be zero. With V the start and C1 the first ciphertext block, CBC
  // chains with C1 while cumulative decryption uses V ^ C1, so block two comes out as its
  // plaintext xored with V. If V were zero, that block would match and the test would fail.
  std::memcpy(bf.send_chain, pattern(8, 3).data(), 8);
  std::memcpy(bf.recv_chain, pattern(8, 3).data(), 8);
  const std::vector<uint8_t> plain = pattern(40, 0x60);
  std::vector<uint8_t> data = plain;
  bf.encrypt_cbc(data.data(), data.size());
  bf.decrypt_cumulative(data.data(), data.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 8, data.begin()));
  for (size_t i = 8; i < plain.size(); i += 8) {
    SCOPED_TRACE("block at " + std::to_string(i));
    EXPECT_FALSE(std::equal(plain.begin() + i, plain.begin() + i + 8, data.begin() + i));
  }
}

// One context runs straight through, while the other is interrupted halfway by ECB work on an
// unrelated buffer. Equal data and chains show that ECB neither reads nor advances the chains,
// even with both directions in mid-stream.
TEST(BlowfishChaining, EcbBetweenChainedCallsLeavesChainsAlone) {
  C_Blowfish plain_run = keyed_with(pattern(24, 0x21));
  std::memcpy(plain_run.send_chain, pattern(8, 4).data(), 8);
  std::memcpy(plain_run.recv_chain, pattern(8, 5).data(), 8);
  C_Blowfish mixed = plain_run;

  std::vector<uint8_t> a = pattern(32, 1), b = a, c = a, d = a;
  plain_run.encrypt_cumulative(a.data(), a.size());
  plain_run.decrypt_cbc(c.data(), c.size());

  mixed.encrypt_cumulative(b.data(), 16);
  mixed.decrypt_cbc(d.data(), 16);
  std::vector<uint8_t> other = pattern(24, 9);
  mixed.encrypt_ecb(other.data(), other.size());
  mixed.decrypt_ecb(other.data(), other.size());
  EXPECT_EQ(other, pattern(24, 9));
  mixed.encrypt_cumulative(b.data() + 16, 16);
  mixed.decrypt_cbc(d.data() + 16, 16);

  EXPECT_EQ(a, b);
  EXPECT_EQ(c, d);
  EXPECT_EQ(std::to_array(plain_run.send_chain), std::to_array(mixed.send_chain));
  EXPECT_EQ(std::to_array(plain_run.recv_chain), std::to_array(mixed.recv_chain));
}

// One context carries a link's two directions: encrypting with send_chain
// never disturbs decryption with recv_chain, in either mode.
TEST(BlowfishChaining, DirectionsAreIndependent) {
  for (bool cumulative : {false, true}) {
    SCOPED_TRACE(cumulative ? "cumulative" : "cbc");
    const data_op enc = cumulative ? &C_Blowfish::encrypt_cumulative : &C_Blowfish::encrypt_cbc;
    const data_op dec = cumulative ? &C_Blowfish::decrypt_cumulative : &C_Blowfish::decrypt_cbc;
    // Sender and receiver share the key and begin with zero chains, so the sender's send_chain
    // matches the receiver's recv_chain from the first block on.
    C_Blowfish sender = keyed_with(pattern(56, 0x33)), receiver = sender;
    const std::vector<uint8_t> plain = pattern(64, 0x70);
    std::vector<uint8_t> wire = plain, noise = pattern(24, 2);
    // The data goes over in 16-byte pieces, with the receiver encrypting something of its own
    // before each decryption. If the two directions shared a chain, already the first piece would
    // come out wrong.
    for (size_t i = 0; i < wire.size(); i += 16) {
      (sender.*enc)(wire.data() + i, 16);
      (receiver.*enc)(noise.data(), noise.size());  // receiver's own outgoing traffic
      (receiver.*dec)(wire.data() + i, 16);
    }
    EXPECT_EQ(wire, plain);
  }
}

// The members run the bextr path where the CPU allows it, so the vectors
// above check that one here; the portable path must agree with it on every
// operation, on the interleaved multi-block part and on the tail.
TEST(BlowfishPaths, PortableAgreesWithBextr) {
  if (!blowfish_bextr_available()) GTEST_SKIP() << "CPU has no BMI1";
  for (const auto& op : all_ops) {
    // The lengths give 1, 1, 4, 5, 9 and 125 whole blocks, with a 5-byte tail at 13, so the paths
    // meet group boundaries as well as leftovers.
    for (size_t len : {8, 13, 32, 40, 72, 1000}) {
      SCOPED_TRACE(std::string(op.name) + " length " + std::to_string(len));
      C_Blowfish a = keyed_with(pattern(56, 0x5c));
      std::memcpy(a.send_chain, pattern(8, 6).data(), 8);
      std::memcpy(a.recv_chain, pattern(8, 7).data(), 8);
      C_Blowfish b = a;
      std::vector<uint8_t> x = pattern(len, 0x23), y = x;
      blowfish_apply(a, op.id, blowfish_path::portable, x.data(), x.size());
      blowfish_apply(b, op.id, blowfish_path::bextr, y.data(), y.size());
      EXPECT_EQ(x, y);
      EXPECT_EQ(std::to_array(a.send_chain), std::to_array(b.send_chain));
      EXPECT_EQ(std::to_array(a.recv_chain), std::to_array(b.recv_chain));
      // Agreement would also hold if both paths did nothing, so the output must differ from the
      // input.
      EXPECT_NE(x, pattern(len, 0x23));
    }
  }
}

// Out of place, every operation on both paths writes what the in-place one
// leaves behind, keeps the source and leaves the tail of the output alone;
// unkeyed, it copies the blocks.
TEST(BlowfishPaths, OutOfPlaceEqualsInPlace) {
  // The portable path runs everywhere; the other is added only if the processor supports it, so
  // this test never has to be skipped.
  std::vector<blowfish_path> paths{blowfish_path::portable};
  if (blowfish_bextr_available()) paths.push_back(blowfish_path::bextr);
  for (blowfish_path path : paths) {
    for (const auto& op : all_ops) {
      for (size_t len : {0, 8, 13, 40, 1000}) {
        SCOPED_TRACE(std::string(op.name) + " length " + std::to_string(len));
        for (bool keyed : {true, false}) {
          C_Blowfish a = keyed_with(pattern(56, 0x5c));
          // Wiping comes before the chains are filled because it would zero them. An unkeyed
          // context leaves the in-place buffer equal to the source, and so the out-of-place call
          // is expected to produce a copy.
          if (!keyed) a.wipe();
          std::memcpy(a.send_chain, pattern(8, 6).data(), 8);
          std::memcpy(a.recv_chain, pattern(8, 7).data(), 8);
          C_Blowfish b = a;
          const std::vector<uint8_t> src = pattern(len, 0x23);
          std::vector<uint8_t> in_place = src, out(len, 0xEE);
          blowfish_apply(a, op.id, path, in_place.data(), in_place.size());
          blowfish_apply(b, op.id, path, src.data(), out.data(), src.size());
          // Rounds down to whole blocks, for example 13 to 8. Output bytes from there on must
          // still hold the 0xEE fill, which shows that nothing is written into the tail, not even
          // a copy of the source.
          const size_t whole = len & ~size_t(7);
          EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(whole), in_place.begin()));
          EXPECT_TRUE(std::all_of(out.begin() + long(whole), out.end(), [](uint8_t c) { return c == 0xEE; }));
          EXPECT_EQ(std::to_array(a.send_chain), std::to_array(b.send_chain));
          EXPECT_EQ(std::to_array(a.recv_chain), std::to_array(b.recv_chain));
        }
      }
    }
  }
}

// Where the processor has BMI1 the member functions take the bextr path, so the vector tests above
// do not reach the portable one. Selecting it by name ties it to the published results directly,
// even on machines where the comparison between the paths is skipped.
TEST(BlowfishPaths, PortablePathMatchesPublishedVectors) {
  for (const auto& v : ecb_vectors) {
    SCOPED_TRACE(std::string("key ") + v.key + " plain " + v.plain);
    C_Blowfish bf = keyed_with(unhex(v.key));
    std::vector<uint8_t> data = reverse_halves(unhex(v.plain));
    blowfish_apply(bf, blowfish_op::encrypt_ecb, blowfish_path::portable, data.data(), data.size());
    EXPECT_EQ(data, reverse_halves(unhex(v.cipher)));
  }
}

}  // namespace
