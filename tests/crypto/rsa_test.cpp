// PKCS #1 v1.5 type 2 encryption and the masked CRT decryption: block
// layout, length and data errors, damaged keys, and OpenSSL as the oracle.
#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include <utility>

#include "crypto/bignum_ifma_pair.h"
#include "crypto/rsa_private_cache.h"
#include "tests/crypto/rsa_test_util.h"

using namespace rsa_test;

namespace {

// Checks encryption and decryption against each other, against hand-made blocks and against an
// outside implementation. Three generated keys are built once and shared by the tests, which copy
// a key before changing it, while each test gets its own freshly seeded generator. raw_encrypt and
// raw_decrypt do the bare modular power, so a test can choose or inspect a padded block without
// going through the code under test. Later tests damage keys, swap primes and reuse one cache
// across keys, and a parameterized fixture trades messages with the Python oracle.
class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key1024 = new rsa_private_key(make_key(1024, 1));
    key552 = new rsa_private_key(make_key(552, 2));    // k = 69
    // 1009 bits fill 127 bytes, since (1009 + 7) / 8 = 127, with just one bit used in the top
    // byte. The test with overstated key sizes relies on that.
    key1009 = new rsa_private_key(make_key(1009, 3));
  }
  static void TearDownTestSuite() {
    delete key1024;
    delete key552;
    delete key1009;
  }
  void SetUp() override { seed_generator(rs); }

  // Raw c = block^e mod n, to feed hand-made blocks to the decryption.
  static std::vector<uint8_t> raw_encrypt(const rsa_private_key& key, const std::vector<uint8_t>& block) {
    bignum c;
    EXPECT_EQ(0, mod_exp(c, field(block.data(), block.size()), field(key.public_exponent, 512),
                         field(key.modulus, 512), nullptr));
    // The result is written at the full block length, so leading zero bytes are kept and the block
    // indexes used by the tests stay valid.
    std::vector<uint8_t> out(block.size());
    set_field(out.data(), out.size(), c);
    return out;
  }
  // Raw block = c^d mod n, to inspect what the encryption produced.
  static std::vector<uint8_t> raw_decrypt(const rsa_private_key& key, const uint8_t* c, size_t len) {
    bignum m;
    EXPECT_EQ(0, mod_exp(m, field(c, len), field(key.exponent, 512), field(key.modulus, 512), nullptr));
    std::vector<uint8_t> out(len);
    set_field(out.data(), out.size(), m);
    return out;
  }

  static inline rsa_private_key* key1024 = nullptr;
  static inline rsa_private_key* key552 = nullptr;
  static inline rsa_private_key* key1009 = nullptr;
  // Googletest builds a new fixture object for each test, so generator state does not carry over
  // from one test to the next.
  random_state rs;
};

TEST_F(Rsa, EncryptionBlockIsTypeTwoWithNonZeroPadding) {
  uint8_t msg[80];
  for (int i = 0; i < 80; i++) msg[i] = uint8_t(i);  // includes a zero byte
  uint8_t ct[512];
  int ct_len = 0;
  ASSERT_EQ(0, rsa_public_encrypt(ct, &ct_len, msg, sizeof msg, rsa_public_part(*key1024), rs));
  ASSERT_EQ(ct_len, 128);
  std::vector<uint8_t> block = raw_decrypt(*key1024, ct, 128);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x02);
  // The 80-byte message leaves 128 - 3 - 80 = 45 padding bytes, at indexes 2 to 46. None may be
  // zero, because the first zero after the header marks where the message starts. The separator is
  // then at 47 and the message at 48.
  for (int i = 2; i < 2 + 45; i++) EXPECT_NE(block[size_t(i)], 0) << "padding byte " << i;
  EXPECT_EQ(block[47], 0x00);
  EXPECT_EQ(0, memcmp(block.data() + 48, msg, sizeof msg));
}

struct length_case {
  const char* what;
  int key;  // 0: 1024-bit (k = 128), 1: 552-bit (k = 69)
  int in_len;
  int want;
};

TEST_F(Rsa, EncryptionLengthLimits) {
  // Eleven bytes are overhead: 00, 02, at least eight padding bytes and the 00 separator. That
  // leaves 69 - 11 = 58 message bytes for the small key and 128 - 11 = 117 for the large one, so
  // the cases sit on both sides of the limit.
  const length_case cases[] = {
      {"80 bytes into k = 69", 1, 80, RSA_ERR_LENGTH},
      {"k - 11 bytes fit", 1, 58, 0},
      {"k - 10 bytes do not", 1, 59, RSA_ERR_LENGTH},
      {"k - 11 bytes with k = 128", 0, 117, 0},
      {"one byte", 0, 1, 0},
      {"negative length", 0, -1, RSA_ERR_LENGTH},
  };
  uint8_t msg[200] = {};
  for (const length_case& c : cases) {
    const rsa_private_key& key = c.key ? *key552 : *key1024;
    uint8_t ct[512];
    int ct_len = -1;
    EXPECT_EQ(c.want, rsa_public_encrypt(ct, &ct_len, msg, c.in_len, rsa_public_part(key), rs)) << c.what;
    if (c.want == 0) {
      // The ciphertext has the full modulus length whatever the message length: (552 + 7) / 8 = 69
      // bytes, or 128 for the 1024-bit key.
      EXPECT_EQ(ct_len, int((key.bits + 7) / 8)) << c.what;
    }
  }
}

TEST_F(Rsa, EncryptionRefusesBlockNotBelowModulusAndBadKeys) {
  uint8_t msg[16] = {1, 2, 3};
  uint8_t ct[512];
  int ct_len = 0;
  // A key that claims 1024 bits for a 1009-bit modulus: every 00 02 block
  // of k = 128 bytes is at least 2^1009, so none is below the modulus.
  rsa_public_key overstated = rsa_public_part(*key1009);
  // With k = 128 the 02 byte has the weight 2^(8 * 126), so the block is at least 2 * 2^1008 =
  // 2^1009, while a 1009-bit modulus is below that.
  overstated.bits = 1024;
  EXPECT_EQ(RSA_ERR_DATA, rsa_public_encrypt(ct, &ct_len, msg, sizeof msg, overstated, rs));

  rsa_public_key wide = rsa_public_part(*key1024);
  wide.bits = 1000;  // the modulus needs 128 bytes, k is 125
  EXPECT_EQ(RSA_ERR_DATA, rsa_public_encrypt(ct, &ct_len, msg, sizeof msg, wide, rs));
  rsa_public_key huge = rsa_public_part(*key1024);
  // One bit above the largest size accepted, which the oracle tests cover with a 4096-bit key.
  huge.bits = 4097;
  EXPECT_EQ(RSA_ERR_DATA, rsa_public_encrypt(ct, &ct_len, msg, sizeof msg, huge, rs));
  // A key with nothing filled in is expected to fail with the length code, unlike the inconsistent
  // keys above, which give the data code.
  rsa_public_key none;
  EXPECT_EQ(RSA_ERR_LENGTH, rsa_public_encrypt(ct, &ct_len, msg, sizeof msg, none, rs));
}

TEST_F(Rsa, RoundTripsAndShortInput) {
  const rsa_public_key pub = rsa_public_part(*key1024);
  // 117 is the longest message for k = 128 and leaves the minimum of eight padding bytes.
  for (int len : {1, 16, 64, 117}) {
    uint8_t msg[117], ct[512], pt[512];
    for (int i = 0; i < len; i++) msg[i] = uint8_t(0xA5 ^ i);
    int ct_len = 0, pt_len = 0;
    ASSERT_EQ(0, rsa_public_encrypt(ct, &ct_len, msg, len, pub, rs));
    ASSERT_EQ(0, rsa_private_decrypt(pt, &pt_len, ct, ct_len, *key1024, rs)) << len;
    ASSERT_EQ(pt_len, len);
    EXPECT_EQ(0, memcmp(pt, msg, size_t(len)));
  }

  // A ciphertext with a leading zero byte may arrive without it.
  uint8_t msg[64] = {9, 8, 7};
  uint8_t ct[512], pt[512];
  int ct_len = 0, pt_len = 0;
  int tries = 0;
  // Fresh random padding gives a new ciphertext for the same message on each pass. The modulus has
  // its top bit set, so between 1 in 256 and 1 in 128 ciphertexts start with a zero byte, and 5000
  // tries all but surely find one.
  do {
    ASSERT_EQ(0, rsa_public_encrypt(ct, &ct_len, msg, sizeof msg, pub, rs));
  } while (ct[0] != 0 && ++tries < 5000);
  ASSERT_EQ(ct[0], 0) << "no ciphertext with a leading zero found";
  ASSERT_EQ(0, rsa_private_decrypt(pt, &pt_len, ct + 1, ct_len - 1, *key1024, rs));
  EXPECT_EQ(pt_len, 64);
  EXPECT_EQ(0, memcmp(pt, msg, sizeof msg));

  // The same number with an extra zero in front. Shorter input is taken as a number without its
  // leading zeros, but input longer than k is refused by its length, even though the value would
  // fit.
  uint8_t longer[129] = {};
  memcpy(longer + 1, ct, 128);
  EXPECT_EQ(RSA_ERR_LENGTH, rsa_private_decrypt(pt, &pt_len, longer, 129, *key1024, rs));
  EXPECT_EQ(RSA_ERR_LENGTH, rsa_private_decrypt(pt, &pt_len, ct, -1, *key1024, rs));
}

TEST_F(Rsa, DecryptionRefusesInputNotBelowModulus) {
  uint8_t pt[512];
  int pt_len = 0;
  // Numbers are stored big-endian and right-aligned in their fields, so the last 128 of the 512
  // bytes are n itself. c = n is the smallest value that must be refused.
  EXPECT_EQ(RSA_ERR_DATA, rsa_private_decrypt(pt, &pt_len, key1024->modulus + 512 - 128, 128, *key1024, rs));
  uint8_t ones[128];
  memset(ones, 0xFF, sizeof ones);
  EXPECT_EQ(RSA_ERR_DATA, rsa_private_decrypt(pt, &pt_len, ones, 128, *key1024, rs));
}

struct block_case {
  const char* what;
  uint8_t b0, b1;
  int zero_at;   // index of the only zero byte after the header, -1 for none
  int want_len;  // -1: RSA_ERR_DATA
};

TEST_F(Rsa, DecryptionChecksBlockLayout) {
  const int k = 128;
  // A separator at index z leaves 127 - z message bytes. Index 10 gives 117, the longest allowed,
  // and 126 gives 1. Index 9 would give 118 with just seven padding bytes, and 127 would give an
  // empty message; both are refused.
  const block_case cases[] = {
      {"no separator", 0x00, 0x02, -1, -1},
      {"block type 1", 0x00, 0x01, 60, -1},
      {"non-zero first byte", 0x01, 0x02, 60, -1},
      {"separator at 2: message too long", 0x00, 0x02, 2, -1},
      {"seven padding bytes: message of k - 10", 0x00, 0x02, 9, -1},
      {"eight padding bytes: message of k - 11", 0x00, 0x02, 10, k - 11},
      {"separator at k - 2: one-byte message", 0x00, 0x02, k - 2, 1},
      {"only zero at k - 1 does not separate", 0x00, 0x02, k - 1, -1},
  };
  for (const block_case& c : cases) {
    // The filler is non-zero, so the one zero after the header is the one a case places. The first
    // byte is 00 or 01 while a 1024-bit modulus starts with at least 0x80, so each block is below
    // the modulus and a refusal comes from the layout, not from the range check.
    std::vector<uint8_t> block(k, 0x5A);
    block[0] = c.b0;
    block[1] = c.b1;
    if (c.zero_at >= 0) block[size_t(c.zero_at)] = 0;
    std::vector<uint8_t> ct = raw_encrypt(*key1024, block);
    uint8_t pt[512];
    int pt_len = -7;
    int rc = rsa_private_decrypt(pt, &pt_len, ct.data(), k, *key1024, rs);
    if (c.want_len < 0) {
      EXPECT_EQ(RSA_ERR_DATA, rc) << c.what;
    } else {
      ASSERT_EQ(0, rc) << c.what;
      EXPECT_EQ(pt_len, c.want_len) << c.what;
    }
  }
}

TEST_F(Rsa, UnseededGeneratorFailsBothDirections) {
  random_state unseeded;
  uint8_t msg[16] = {}, ct[512], pt[512];
  int ct_len = 0, pt_len = 0;
  EXPECT_EQ(RANDOM_ERR_UNSEEDED, rsa_public_encrypt(ct, &ct_len, msg, 16, rsa_public_part(*key1024), unseeded));
  // The ciphertext is made with the seeded generator, so the failure below can be laid to the
  // unseeded one. Decryption needs random bytes as well, for its masks.
  ASSERT_EQ(0, rsa_public_encrypt(ct, &ct_len, msg, 16, rsa_public_part(*key1024), rs));
  EXPECT_EQ(RANDOM_ERR_UNSEEDED, rsa_private_decrypt(pt, &pt_len, ct, ct_len, *key1024, unseeded));
}

// Damaged private keys are refused with RSA_ERR_DATA before any arithmetic.
TEST_F(Rsa, DecryptionRefusesKeysThatAreNotKeys) {
  uint8_t msg[16] = {4, 5, 6}, ct[512], pt[512];
  int ct_len = 0, pt_len = 0;
  ASSERT_EQ(0, rsa_public_encrypt(ct, &ct_len, msg, 16, rsa_public_part(*key1024), rs));
  struct mutation {
    const char* what;
    void (*apply)(rsa_private_key&);
  };
  // Each entry breaks one rule. Clearing the low bit of byte 255 makes a prime even, since the
  // last byte is the lowest. The primes of a 1024-bit key take bytes 192 to 255, so flipping a bit
  // in byte 200 changes p but keeps it odd and leaves the product with q as the rule that is
  // broken.
  const mutation cases[] = {
      {"no key", [](rsa_private_key& k) { k.bits = 0; }},
      {"more than 4096 bits", [](rsa_private_key& k) { k.bits = 4097; }},
      {"p zero", [](rsa_private_key& k) { memset(k.prime[0], 0, 256); }},
      {"q zero", [](rsa_private_key& k) { memset(k.prime[1], 0, 256); }},
      {"p even", [](rsa_private_key& k) { k.prime[0][255] &= 0xFE; }},
      {"q even", [](rsa_private_key& k) { k.prime[1][255] &= 0xFE; }},
      {"p one", [](rsa_private_key& k) { memset(k.prime[0], 0, 256); k.prime[0][255] = 1; }},
      {"p * q is not the modulus", [](rsa_private_key& k) { k.prime[0][200] ^= 0x10; }},
      {"modulus wider than bits say", [](rsa_private_key& k) { k.bits = 1000; }},
  };
  for (const mutation& c : cases) {
    // Mutations work on a copy, so damage does not add up between cases or reach the shared key.
    rsa_private_key bad = *key1024;
    c.apply(bad);
    // 125 bytes, so a key claiming 1000 bits still passes the length check.
    EXPECT_EQ(RSA_ERR_DATA, rsa_private_decrypt(pt, &pt_len, ct + 3, ct_len - 3, bad, rs)) << c.what;
  }
  // A consistent key too small for any block (n = 15, k = 1).
  rsa_private_key tiny;
  // 5 * 3 = 15 fits in four bits, both primes are odd and the input 2 is below 15, so those checks
  // have nothing to object to. What remains is that k = 1 cannot hold the eleven bytes of
  // overhead.
  tiny.bits = 4;
  tiny.modulus[511] = 15;
  tiny.prime[0][255] = 5;
  tiny.prime[1][255] = 3;
  const uint8_t one_byte[1] = {2};
  EXPECT_EQ(RSA_ERR_DATA, rsa_private_decrypt(pt, &pt_len, one_byte, 1, tiny, rs));
}

// With q > p the difference m_q - m_p can exceed p; it must still be reduced
// correctly instead of going negative.
TEST_F(Rsa, DecryptionWorksWithLargerSecondPrime) {
  // Recombination is m = m_q + q * (qinv * (m_p - m_q) mod p). With p = 3, q = 5 and m = 9, m_p =
  // 0 and m_q = 4, so the difference is -4, which is 2 mod 3. With qinv = 2 that gives 4 mod 3 =
  // 1, and 4 + 5 * 1 = 9.
  rsa_private_key swapped = *key1024;
  std::swap(swapped.prime[0], swapped.prime[1]);
  std::swap(swapped.prime_exponent[0], swapped.prime_exponent[1]);
  // The coefficient is the inverse of the second prime modulo the first, so it has to be computed
  // again once they trade places. The modulus and public exponent do not change, and the original
  // public key still matches.
  bignum inv;
  ASSERT_TRUE(bn_mod_inverse(inv, field(swapped.prime[1], 256), field(swapped.prime[0], 256)));
  set_field(swapped.coefficient, 256, inv);
  ASSERT_LT(bn_cmp(field(swapped.prime[0], 256), field(swapped.prime[1], 256)), 0);

  const rsa_public_key pub = rsa_public_part(*key1024);
  // Whether the difference exceeds p depends on the message, so many different ones are tried.
  for (int i = 0; i < 40; i++) {
    uint8_t msg[32], ct[512], pt[512];
    for (int j = 0; j < 32; j++) msg[j] = uint8_t(i * 31 + j);
    int ct_len = 0, pt_len = 0;
    ASSERT_EQ(0, rsa_public_encrypt(ct, &ct_len, msg, 32, pub, rs));
    ASSERT_EQ(0, rsa_private_decrypt(pt, &pt_len, ct, ct_len, swapped, rs)) << "message " << i;
    EXPECT_EQ(0, memcmp(pt, msg, 32));
  }
}

// A key from the primes of two others, so that its halves differ in length:
// the CRT exponents and coefficient are made here (e = 65537 is coprime to
// p - 1 and q - 1, as the keys it comes from had it too).
rsa_private_key key_from_primes(const bignum& p, const bignum& q) {
  rsa_private_key key;
  bignum n, e, pq[2] = {p, q};
  if (!bn_mul(n, p, q)) std::abort();
  bn_set_u64(e, 65537);
  // The size is taken from the product, because multiplying an a-bit and a b-bit number can give a
  // + b - 1 bits. key.exponent is not filled in, so this key suits CRT decryption but not
  // raw_decrypt.
  key.bits = uint32_t(bn_bits(n));
  set_field(key.modulus, 512, n);
  set_field(key.public_exponent, 512, e);
  for (int s = 0; s < 2; s++) {
    // d = (1 + t (p - 1)) / e with t = -(p - 1)^-1 mod e.
    bignum pm1, r, inv, t, d;
    // With e = 3 and p = 11: 10 mod 3 = 1, its inverse is 1 and t = 3 - 1 = 2, so d = (1 + 2 * 10)
    // / 3 = 7, and 3 * 7 = 21 is 1 mod 10. The division is exact by the choice of t, and t < e
    // keeps the quotient below p - 1, so no further reduction is needed.
    if (!bn_sub_u64(pm1, pq[s], 1) || !bn_mod(r, pm1, e) || !bn_mod_inverse(inv, r, e) || !bn_sub(t, e, inv) ||
        !bn_mul(d, t, pm1) || !bn_add_u64(d, d, 1) || !bn_divmod(&r, nullptr, d, e))
      std::abort();
    set_field(key.prime[s], 256, pq[s]);
    set_field(key.prime_exponent[s], 256, r);
  }
  bignum qinv;
  if (!bn_mod_inverse(qinv, q, p)) std::abort();
  set_field(key.coefficient, 256, qinv);
  return key;
}

// The kept state serves one key after another (set up anew on each change),
// across several batches of masks, and gives what the path without it gives;
// keys it cannot serve (halves too short to pair) take that path.
TEST_F(Rsa, CachedDecryptionMatchesAcrossKeysAndMaskBatches) {
  const rsa_private_key big = make_key(2048, 4), other = make_key(1800, 5);
  const rsa_private_key uneven = key_from_primes(field(big.prime[0], 256), field(other.prime[1], 256));
  ASSERT_GT(bn_bits(field(uneven.prime[0], 256)) - bn_bits(field(uneven.prime[1], 256)), 100);
  rsa_private_key swapped = *key1024;
  std::swap(swapped.prime[0], swapped.prime[1]);
  std::swap(swapped.prime_exponent[0], swapped.prime_exponent[1]);
  bignum inv;
  ASSERT_TRUE(bn_mod_inverse(inv, field(swapped.prime[1], 256), field(swapped.prime[0], 256)));
  set_field(swapped.coefficient, 256, inv);

  // key552 puts a key the cache cannot serve between two it can, so the cache must recover
  // afterwards. key1024 comes last because the mask check below uses its primes.
  const rsa_private_key* keys[] = {key1024, &uneven, key552, &swapped, key1024};
  rsa_private_cache cache;
  for (const rsa_private_key* key : keys) {
    const rsa_public_key pub = rsa_public_part(*key);
    // More operations than one batch of masks covers, so a refill also happens while the key stays
    // the same.
    for (int i = 0; i < RSA_MASK_BATCH + 3; i++) {
      uint8_t msg[40], ct[512], pt[512], plain_pt[512];
      for (int j = 0; j < 40; j++) msg[j] = uint8_t(i * 7 + j);
      int ct_len = 0, pt_len = 0, plain_len = 0;
      ASSERT_EQ(0, rsa_public_encrypt(ct, &ct_len, msg, sizeof msg, pub, rs));
      ASSERT_EQ(0, rsa_private_decrypt_cached(pt, &pt_len, ct, ct_len, *key, cache, rs)) << key->bits << " " << i;
      ASSERT_EQ(0, rsa_private_decrypt(plain_pt, &plain_len, ct, ct_len, *key, rs));
      ASSERT_EQ(pt_len, 40);
      EXPECT_EQ(0, memcmp(pt, msg, 40)) << key->bits << " bits, operation " << i;
      EXPECT_EQ(0, memcmp(plain_pt, msg, 40));
      // Errors are the same too.
      EXPECT_EQ(RSA_ERR_DATA, rsa_private_decrypt_cached(pt, &pt_len, key->modulus + 512 - ct_len, ct_len, *key,
                                                         cache, rs));
    }
    // A large difference in length between the primes does not rule out the cache; the uneven key
    // is expected to use it. Without IFMA support no key does, and the results above must still
    // match.
    EXPECT_EQ(cache.usable, ifma_available() && key != key552) << key->bits << " bits";
  }

  // Each mask left in the batch times its inverse is one, in both halves.
  if (cache.usable) {
    ASSERT_GT(cache.left, 0);
    for (int j = 0; j < cache.left; j++) {
      bignum r1, r2, inv1, inv2, t;
      // A mask is held as one paired value for both primes. It is split into its residues first,
      // as each half has to be checked modulo its own prime.
      ifma_pair_from(r1, r2, cache.r[j], cache.pc);
      ifma_pair_from(inv1, inv2, cache.rinv[j], cache.pc);
      ASSERT_TRUE(bn_mod_mul(t, r1, inv1, field(key1024->prime[0], 256)));
      EXPECT_TRUE(bn_is_one(t)) << "mask " << j;
      ASSERT_TRUE(bn_mod_mul(t, r2, inv2, field(key1024->prime[1], 256)));
      EXPECT_TRUE(bn_is_one(t)) << "mask " << j;
    }
  }

  // Without a seeded generator an empty batch cannot be refilled.
  cache.wipe();
  random_state unseeded;
  uint8_t msg[40] = {1}, ct[512], pt[512];
  int ct_len = 0, pt_len = 0;
  ASSERT_EQ(0, rsa_public_encrypt(ct, &ct_len, msg, sizeof msg, rsa_public_part(*key1024), rs));
  EXPECT_EQ(RANDOM_ERR_UNSEEDED, rsa_private_decrypt_cached(pt, &pt_len, ct, ct_len, *key1024, cache, unseeded));
  // A failed refill must not leave the cache stuck: the same object works again once it is given a
  // seeded generator.
  EXPECT_EQ(0, rsa_private_decrypt_cached(pt, &pt_len, ct, ct_len, *key1024, cache, rs));
}

// OpenSSL (through Python's `cryptography`) on the other side of each
// direction, with keys it generated itself.
class RsaOracle : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    std::string why = oracle_unavailable();
    // A skip in SetUp also keeps the test body from running, so the tests can rely on the key
    // being loaded.
    if (!why.empty()) GTEST_SKIP() << why;
    seed_generator(rs);
    oracle_result gen = run_oracle({"gen", std::to_string(GetParam())});
    ASSERT_TRUE(gen.ran);
    ASSERT_EQ(gen.lines.size(), 8u);
    // The lines are kept as text, in the order n, e, d, p, q, dp, dq, qinv, so they can be handed
    // back to the oracle unchanged.
    hex = gen.lines;
    key.bits = GetParam();
    set_field(key.modulus, 512, bn_hex(hex[0]));
    set_field(key.public_exponent, 512, bn_hex(hex[1]));
    set_field(key.exponent, 512, bn_hex(hex[2]));
    set_field(key.prime[0], 256, bn_hex(hex[3]));
    set_field(key.prime[1], 256, bn_hex(hex[4]));
    set_field(key.prime_exponent[0], 256, bn_hex(hex[5]));
    set_field(key.prime_exponent[1], 256, bn_hex(hex[6]));
    set_field(key.coefficient, 256, bn_hex(hex[7]));
  }
  random_state rs;
  rsa_private_key key;
  std::vector<std::string> hex;
};

TEST_P(RsaOracle, OpenSslDecryptsOurEncryption) {
  const int k = int(GetParam() / 8);
  // Shortest, middling and longest message: for 2048 bits k = 256, so the last one is 245 bytes.
  for (int len : {1, 64, k - 11}) {
    std::vector<uint8_t> msg(static_cast<size_t>(len));
    for (int i = 0; i < len; i++) msg[size_t(i)] = uint8_t(i * 7 + len);
    uint8_t ct[512];
    int ct_len = 0;
    ASSERT_EQ(0, rsa_public_encrypt(ct, &ct_len, msg.data(), len, rsa_public_part(key), rs));
    ASSERT_EQ(ct_len, k);
    std::vector<std::string> args = {"decrypt"};
    args.insert(args.end(), hex.begin(), hex.end());
    args.push_back(hex_of_bytes(ct, size_t(ct_len)));
    oracle_result r = run_oracle(args);
    // run_oracle reports a non-zero exit of the script as not having run, so a rejected ciphertext
    // shows up here and not as wrong output.
    ASSERT_TRUE(r.ran) << "OpenSSL refused our ciphertext for a " << len << "-byte message";
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], hex_of_bytes(msg.data(), msg.size()));
  }
}

TEST_P(RsaOracle, WeDecryptOpenSslEncryption) {
  const int k = int(GetParam() / 8);
  for (int len : {1, 64, k - 11}) {
    std::vector<uint8_t> msg(static_cast<size_t>(len));
    for (int i = 0; i < len; i++) msg[size_t(i)] = uint8_t(i * 5 + 1);
    // Encryption needs just the modulus and the public exponent, the first two of the eight
    // numbers.
    oracle_result r = run_oracle({"encrypt", hex[0], hex[1], hex_of_bytes(msg.data(), msg.size())});
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(r.lines.size(), 1u);
    std::vector<uint8_t> ct(r.lines[0].size() / 2);
    // Two hex digits make one byte: "0a1f" gives 0x0a and 0x1f.
    for (size_t i = 0; i < ct.size(); i++) ct[i] = uint8_t(std::stoul(r.lines[0].substr(2 * i, 2), nullptr, 16));
    uint8_t pt[512];
    int pt_len = 0;
    ASSERT_EQ(0, rsa_private_decrypt(pt, &pt_len, ct.data(), int(ct.size()), key, rs));
    ASSERT_EQ(pt_len, len);
    EXPECT_EQ(0, memcmp(pt, msg.data(), msg.size()));
  }
}

// The name function gives suffixes such as bits2048, so a failing key size can be read from the
// test name.
INSTANTIATE_TEST_SUITE_P(KeySizes, RsaOracle, ::testing::Values(1024u, 2048u, 4096u),
                         [](const ::testing::TestParamInfo<unsigned>& p) { return "bits" + std::to_string(p.param); });

}  // namespace
