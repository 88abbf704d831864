#include "crypto/keygen.h"

#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/wipe.h"
#include "crypto/wide_int.h"

namespace {

// Odd primes below SIEVE_PRIME_LIMIT, built at compile time. Sieving with
// them leaves about one candidate in eight of an odd range for Miller-Rabin.
constexpr int SIEVE_PRIME_LIMIT = 8192;

constexpr bool is_odd_prime(int v) {
  for (int f = 3; f * f <= v; f += 2)
    if (v % f == 0) return false;
  return true;
}

constexpr int count_odd_primes() {
  int count = 0;
  for (int v = 3; v < SIEVE_PRIME_LIMIT; v += 2) count += is_odd_prime(v);
  return count;
}

constexpr int SMALL_PRIME_COUNT = count_odd_primes();

constexpr std::array<uint16_t, SMALL_PRIME_COUNT> make_small_primes() {
  std::array<uint16_t, SMALL_PRIME_COUNT> out{};
  size_t count = 0;
  for (int v = 3; v < SIEVE_PRIME_LIMIT; v += 2)
    if (is_odd_prime(v)) out[count++] = uint16_t(v);
  return out;
}

constexpr std::array<uint16_t, SMALL_PRIME_COUNT> SMALL_PRIMES = make_small_primes();

// Odd candidates examined per random start: x, x + 2, ..., x + 2 (W - 1).
// A 1024-bit range this long holds about six primes on average.
constexpr int SIEVE_WINDOW = 2048;
// Random starts tried before giving up (only reached with a broken source).
constexpr int PRIME_START_ATTEMPTS = 1000;

uint64_t gcd_u64(uint64_t a, uint64_t b) {
  while (b) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Inverse of a modulo m (m > 1, gcd 1) by extended Euclid on signed values.
uint64_t inverse_u64(uint64_t a, uint64_t m) {
  s128 t = 0, new_t = 1, r = m, new_r = a % m;
  while (new_r != 0) {
    s128 q = r / new_r;
    s128 tmp = t - q * new_t;
    t = new_t;
    new_t = tmp;
    tmp = r - q * new_r;
    r = new_r;
    new_r = tmp;
  }
  if (t < 0) t += m;
  return uint64_t(t);
}

bool random_bignum(bignum& out, size_t bytes, const keygen_random_source& random) {
  uint8_t buf[BN_MAX_LIMBS * 8];
  if (bytes > sizeof buf || !random(buf, bytes)) return false;
  bool ok = bn_from_bytes(out, buf, bytes);
  secure_wipe(buf, bytes);
  return ok;
}

// A random odd number of exactly `bits` bits (bits >= 64) with the top two
// bits set.
bool random_start(bignum& x, int bits, const keygen_random_source& random) {
  if (!random_bignum(x, size_t(bits + 7) / 8, random)) return false;
  const int top = bits - 1, limbs = top / 64 + 1;
  // Limbs above the used count are zero, so widening the count is safe.
  x.n = limbs;
  const int used = bits - (limbs - 1) * 64;
  if (used < 64) x.d[limbs - 1] &= (uint64_t(1) << used) - 1;
  x.d[top / 64] |= uint64_t(1) << (top % 64);
  x.d[(top - 1) / 64] |= uint64_t(1) << ((top - 1) % 64);
  x.d[0] |= 1;
  return true;
}

// A probable prime p of exactly `bits` bits, top two bits set, with
// gcd(e, p - 1) = 1.
bool generate_prime(bignum& p, int bits, uint32_t e, int rounds, const keygen_random_source& random) {
  bignum x;
  for (int attempt = 0; attempt < PRIME_START_ATTEMPTS; attempt++) {
    if (!random_start(x, bits, random)) return false;
    // composite[k] marks x + 2k as divisible by a small prime.
    bool composite[SIEVE_WINDOW] = {};
    for (uint16_t sp : SMALL_PRIMES) {
      uint64_t r = bn_mod_u64(x, sp);
      // First k with x + 2k = 0 (mod sp): k = -r / 2 mod sp.
      uint64_t k0 = ((sp - r) % sp) * ((sp + 1) / 2) % sp;
      for (uint64_t k = k0; k < uint64_t(SIEVE_WINDOW); k += sp) composite[k] = true;
    }
    const uint64_t x_mod_e = bn_mod_u64(x, e);
    for (int k = 0; k < SIEVE_WINDOW; k++) {
      if (composite[k]) continue;
      if (gcd_u64(e, (x_mod_e + 2 * uint64_t(k) + e - 1) % e) != 1) continue;
      bignum cand;
      if (!bn_add_u64(cand, x, 2 * uint64_t(k))) return false;
      if (bn_bits(cand) != bits) break;  // ran past the top; take a new start
      if (is_probable_prime(cand, rounds, random)) {
        p = cand;
        bn_wipe(cand);
        bn_wipe(x);
        return true;
      }
    }
  }
  bn_wipe(x);
  return false;
}

bool put_field(uint8_t* field, size_t len, const bignum& v) { return bn_to_bytes(v, field, len); }

}  // namespace

int miller_rabin_rounds(int bits) {
  // Damgård, Landrock and Pomerance: after t rounds a random k-bit odd
  // composite passes with probability at most
  //   k^(3/2) 2^t t^(-1/2) 4^(2 - sqrt(t k))   for 3 <= t <= k/9, k >= 21.
  if (bits >= 21) {
    for (int t = 3; t <= bits / 9; t++) {
      double log2_bound = 1.5 * std::log2(double(bits)) + t - 0.5 * std::log2(double(t)) +
                          2.0 * (2.0 - std::sqrt(double(t) * bits));
      if (log2_bound < -100.0) return t;
    }
  }
  return 51;  // the general 4^-t bound
}

bool is_probable_prime(const bignum& n, int rounds, const keygen_random_source& random) {
  bignum three;
  bn_set_u64(three, 3);
  if (!bn_is_odd(n) || bn_cmp(n, three) <= 0) return false;
  bignum n1, n3, d;
  (void)bn_sub_u64(n1, n, 1);
  (void)bn_sub_u64(n3, n, 3);
  int s = 0;
  while (!bn_test_bit(n1, s)) s++;
  bn_shr(d, n1, s);
  const size_t draw = bn_byte_len(n) + 8;
  for (int round = 0; round < rounds; round++) {
    bignum a, y, sq;
    // a in [2, n - 2].
    if (!random_bignum(a, draw, random) || !bn_mod(y, a, n3) || !bn_add_u64(a, y, 2)) return false;
    if (mod_exp(y, a, d, n, nullptr) != 0) return false;
    if (bn_is_one(y) || bn_cmp(y, n1) == 0) continue;
    bool witness = true;
    for (int i = 1; i < s && witness; i++) {
      if (!bn_mod_mul(sq, y, y, n)) return false;
      y = sq;
      if (bn_cmp(y, n1) == 0) witness = false;
      else if (bn_is_one(y)) break;  // non-trivial square root of 1
    }
    if (witness) return false;
  }
  return true;
}

bool rsa_generate_key(rsa_private_key& out, unsigned bits, uint32_t e, const keygen_random_source& random) {
  out = rsa_private_key{};
  if (bits < RSA_KEYGEN_MIN_BITS || bits > RSA_MAX_BITS || e < 3 || (e & 1) == 0 || !random) return false;
  const int p_bits = int(bits + 1) / 2, q_bits = int(bits) / 2;
  bignum p, q, n, p1, q1, g, phi, lambda, d, t, dp, dq, qinv, eb;
  bool ok = false;
  do {
    if (!generate_prime(p, p_bits, e, miller_rabin_rounds(p_bits), random)) break;
    bool have_q = false;
    for (int attempt = 0; attempt < 16 && !have_q; attempt++) {
      if (!generate_prime(q, q_bits, e, miller_rabin_rounds(q_bits), random)) break;
      // Distinct primes that are not close together (|p - q| > 2^(half - 100),
      // so Fermat factoring stays out of reach).
      const bignum& hi = bn_cmp(p, q) >= 0 ? p : q;
      const bignum& lo = bn_cmp(p, q) >= 0 ? q : p;
      (void)bn_sub(t, hi, lo);
      have_q = !bn_is_zero(t) && (q_bits <= 100 || bn_bits(t) > q_bits - 100);
    }
    if (!have_q) break;
    if (bn_cmp(p, q) < 0) std::swap(p, q);
    if (!bn_mul(n, p, q) || bn_bits(n) != int(bits)) break;
    (void)bn_sub_u64(p1, p, 1);
    (void)bn_sub_u64(q1, q, 1);
    bn_gcd(g, p1, q1);
    if (!bn_mul(phi, p1, q1) || !bn_divmod(&lambda, nullptr, phi, g)) break;
    // d = (1 + j * lambda) / e with j = -lambda^-1 mod e, exact since e is
    // prime to lambda (it is prime to both p - 1 and q - 1).
    uint64_t l_mod_e = bn_mod_u64(lambda, e);
    if (gcd_u64(l_mod_e, e) != 1) break;
    uint64_t j = (e - inverse_u64(l_mod_e, e)) % e;
    bignum jb, rem;
    bn_set_u64(jb, j);
    bn_set_u64(eb, e);
    if (!bn_mul(t, lambda, jb) || !bn_add_u64(t, t, 1) || !bn_divmod(&d, &rem, t, eb) || !bn_is_zero(rem)) break;
    if (!bn_mod(dp, d, p1) || !bn_mod(dq, d, q1) || !bn_mod_inverse(qinv, q, p)) break;

    out.bits = bits;
    ok = put_field(out.modulus, sizeof out.modulus, n) &&
         put_field(out.public_exponent, sizeof out.public_exponent, eb) &&
         put_field(out.exponent, sizeof out.exponent, d) && put_field(out.prime[0], sizeof out.prime[0], p) &&
         put_field(out.prime[1], sizeof out.prime[1], q) &&
         put_field(out.prime_exponent[0], sizeof out.prime_exponent[0], dp) &&
         put_field(out.prime_exponent[1], sizeof out.prime_exponent[1], dq) &&
         put_field(out.coefficient, sizeof out.coefficient, qinv);
  } while (false);
  for (bignum* b : {&p, &q, &p1, &q1, &g, &phi, &lambda, &d, &t, &dp, &dq, &qinv}) bn_wipe(*b);
  if (!ok) {
    secure_wipe(&out, sizeof out);
    out.bits = 0;
  }
  return ok;
}
