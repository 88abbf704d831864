// Key generation for the key tool: prime testing, exact modulus size, the
// consistency of every field, and OpenSSL's opinion of the result.
#include "crypto/keygen.h"

#include <gtest/gtest.h>

#include "tests/crypto/rsa_test_util.h"

using namespace rsa_test;

namespace {

// One round passes a composite with a chance of at most 1/4, so a small candidate needs 51 rounds:
// 4^-51 is 2^-102, while 50 rounds would only reach 2^-100. Large random composites pass a round
// far less often, so the count falls as the size grows.
TEST(MillerRabin, RoundsKeepErrorBelowTwoToMinus100) {
  const struct {
    int bits, rounds;
  } cases[] = {{512, 8}, {1024, 4}, {2048, 3}, {20, 51}};
  for (const auto& c : cases) EXPECT_EQ(miller_rabin_rounds(c.bits), c.rounds) << c.bits << " bits";
}

TEST(MillerRabin, SeparatesPrimesFromCompositesAndPseudoprimes) {
  const struct {
    const char* n;
    bool prime;
  } cases[] = {
      {"5", true},
      {"1fffffffffffffff", true},            // 2^61 - 1
      {"1ffffffffffffffffffffff", true},     // 2^89 - 1
      {"1ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},  // 2^521 - 1
      {"9", false},
      {"231", false},                         // 561, a Carmichael number
      {"a051", false},                        // 41041, a Carmichael number
      {"7ff", false},                         // 2047, a strong pseudoprime to base 2
      {"7ffffffffffffffff", false},           // 2^67 - 1 = 193707721 * 761838257287
      {"4", false},
      {"3", false},                           // below the test's range
  };
  splitmix_source src{99};
  keygen_random_source random(src);
  // With random bases a composite passes 51 rounds with a chance of at most 4^-51, so 2047 fails
  // although base 2 alone would accept it. The fixed seed makes the outcome repeatable.
  for (const auto& c : cases) EXPECT_EQ(is_probable_prime(bn_hex(c.n), 51, random), c.prime) << c.n;
}

// Checks every relation between the fields of a generated key.
void expect_consistent(const rsa_private_key& k, unsigned bits) {
  const bignum n = field(k.modulus, 512), e = field(k.public_exponent, 512), d = field(k.exponent, 512);
  const bignum p = field(k.prime[0], 256), q = field(k.prime[1], 256);
  EXPECT_EQ(k.bits, bits);
  EXPECT_EQ(bn_bits(n), int(bits));
  // An odd size gives p the extra bit: 1025 splits into 513 and 512.
  EXPECT_EQ(bn_bits(p), int(bits + 1) / 2);
  EXPECT_EQ(bn_bits(q), int(bits) / 2);
  // With its top two bits set a prime is at least 3/4 of 2^length, so the product is at least 9/16
  // of 2^bits and n cannot come out one bit short.
  EXPECT_TRUE(bn_test_bit(p, bn_bits(p) - 2)) << "top two bits of p";
  EXPECT_TRUE(bn_test_bit(q, bn_bits(q) - 2)) << "top two bits of q";
  // The coefficient is q^-1 mod p, which also needs p and q to differ.
  EXPECT_GT(bn_cmp(p, q), 0);
  bignum pq, p1, q1, g, phi, lambda, de, r, inv;
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(bn_mul(pq, p, q));
  EXPECT_EQ(bn_cmp(pq, n), 0);
  ASSERT_TRUE(bn_sub_u64(p1, p, 1));
  ASSERT_TRUE(bn_sub_u64(q1, q, 1));
  bn_gcd(g, p1, q1);
  ASSERT_TRUE(bn_mul(phi, p1, q1));
  // phi / g is lcm(p-1, q-1), and d is accepted whether it was computed modulo that or modulo phi.
  // With p = 11 and q = 7: 60 / 2 = 30, and e = 7 pairs with d = 13, as 91 = 3 * 30 + 1.
  ASSERT_TRUE(bn_divmod(&lambda, nullptr, phi, g));
  ASSERT_TRUE(bn_mul(de, d, e));
  ASSERT_TRUE(bn_mod(r, de, lambda));
  EXPECT_TRUE(bn_is_one(r)) << "d * e = 1 mod lcm(p-1, q-1)";
  bn_gcd(g, e, p1);
  EXPECT_TRUE(bn_is_one(g));
  bn_gcd(g, e, q1);
  EXPECT_TRUE(bn_is_one(g));
  ASSERT_TRUE(bn_mod(r, d, p1));
  EXPECT_EQ(to_hex(r), to_hex(field(k.prime_exponent[0], 256)));
  ASSERT_TRUE(bn_mod(r, d, q1));
  EXPECT_EQ(to_hex(r), to_hex(field(k.prime_exponent[1], 256)));
  ASSERT_TRUE(bn_mod_inverse(inv, q, p));
  EXPECT_EQ(to_hex(inv), to_hex(field(k.coefficient, 256)));
}

class Keygen : public ::testing::TestWithParam<unsigned> {};

TEST_P(Keygen, KeyHasExactSizeConsistentFieldsAndWorks) {
  rsa_private_key key = make_key(GetParam(), 1000 + GetParam());
  expect_consistent(key, GetParam());
  random_state rs;
  seed_generator(rs);
  uint8_t msg[5] = {1, 2, 3, 4, 5}, ct[512], pt[512];  // 5 bytes fit even k = 16
  int ct_len = 0, pt_len = 0;
  ASSERT_EQ(0, rsa_public_encrypt(ct, &ct_len, msg, 5, rsa_public_part(key), rs));
  ASSERT_EQ(0, rsa_private_decrypt(pt, &pt_len, ct, ct_len, key, rs));
  EXPECT_EQ(pt_len, 5);
  EXPECT_EQ(0, memcmp(pt, msg, 5));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Keygen, ::testing::Values(128u, 1025u, 2048u),
                         [](const ::testing::TestParamInfo<unsigned>& p) { return "bits" + std::to_string(p.param); });

TEST(KeygenArgs, RefusesBadArgumentsAndFailingSource) {
  splitmix_source src{5};
  keygen_random_source random(src);
  const struct {
    unsigned bits;
    uint32_t e;
  } bad[] = {{127, 65537}, {4097, 65537}, {1024, 65536}, {1024, 1}};
  // The size limits are tried from just outside, 127 and 4097 bits. An even exponent shares the
  // factor 2 with p - 1, and an exponent of 1 would leave the message as it is.
  for (const auto& c : bad) {
    rsa_private_key key;
    // A stale value, so that the zero afterwards proves the refusal cleared the key.
    key.bits = 77;
    EXPECT_FALSE(rsa_generate_key(key, c.bits, c.e, random)) << c.bits << " bits, e = " << c.e;
    EXPECT_EQ(key.bits, 0u);
  }
  int calls = 0;
  // Succeeds three times without filling the buffer and then fails, so the source gives out in the
  // middle of generation rather than at the first request.
  keygen_random_source failing = [&calls](uint8_t*, size_t) { return ++calls > 3 ? false : true; };
  rsa_private_key key;
  EXPECT_FALSE(rsa_generate_key(key, 1024, 65537, failing));
  EXPECT_EQ(key.bits, 0u);
}

// A small exponent shares factors with many p - 1; e = 3 forces the search
// to skip every candidate with p = 1 mod 3.
TEST(KeygenArgs, SmallExponentStillGivesConsistentKey) {
  rsa_private_key key;
  ASSERT_TRUE(rsa_generate_key(key, 1024, 3, keygen_random_source(splitmix_source{77})));
  expect_consistent(key, 1024);
}

TEST(KeygenOracle, OpenSslAcceptsGeneratedKey) {
  std::string why = oracle_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  for (unsigned bits : {1024u, 2048u}) {
    rsa_private_key key = make_key(bits, 4242 + bits);
    std::vector<std::string> args = {"check"};
    std::vector<std::string> k = key_args(key);
    args.insert(args.end(), k.begin(), k.end());
    oracle_result r = run_oracle(args);
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "ok") << bits << " bits";
  }
}

}  // namespace
