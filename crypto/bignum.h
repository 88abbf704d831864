// Unsigned multi-precision integers for RSA: 64-bit limbs, least significant
// limb first, in fixed-size arrays so that no routine allocates.
//
// Bounds: a `bignum` holds at most BN_MAX_LIMBS limbs (8,320 bits). That
// covers a 4096-bit modulus (64 limbs), the product of two such numbers
// (128 limbs), and the 516-byte masking draw (65 limbs). Every routine that
// could exceed the bound says so and returns false instead.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int BN_MAX_LIMBS = 130;
// Montgomery moduli up to 4096 bits.
constexpr int BN_MONT_MAX_LIMBS = 64;

struct bignum {
  // Used limbs: d[n-1] != 0 whenever n > 0, and every limb at or above n is
  // zero (routines keep this, so a count can be widened safely).
  int n = 0;
  uint64_t d[BN_MAX_LIMBS] = {};
};

// --- limb-array primitives (n limbs each, r may alias a or b) ---
uint64_t limbs_add(uint64_t* r, const uint64_t* a, const uint64_t* b, int n);  // returns carry
uint64_t limbs_sub(uint64_t* r, const uint64_t* a, const uint64_t* b, int n);  // returns borrow
int limbs_cmp(const uint64_t* a, const uint64_t* b, int n);                    // -1, 0, 1

// --- bignum basics ---
void bn_zero(bignum& a);
void bn_set_u64(bignum& a, uint64_t v);
void bn_normalize(bignum& a);  // drops leading zero limbs
// Big-endian bytes -> bignum. False when len exceeds 8 * BN_MAX_LIMBS.
[[nodiscard]] bool bn_from_bytes(bignum& a, const uint8_t* be, size_t len);
// bignum -> exactly len big-endian bytes, right-aligned with leading zeros.
// False (and out untouched) when the value needs more than len bytes.
[[nodiscard]] bool bn_to_bytes(const bignum& a, uint8_t* be, size_t len);
// Bytes needed for the value (0 for zero).
size_t bn_byte_len(const bignum& a);
int bn_bits(const bignum& a);
inline bool bn_is_zero(const bignum& a) { return a.n == 0; }
inline bool bn_is_odd(const bignum& a) { return a.n > 0 && (a.d[0] & 1); }
inline bool bn_is_one(const bignum& a) { return a.n == 1 && a.d[0] == 1; }
int bn_cmp(const bignum& a, const bignum& b);
bool bn_test_bit(const bignum& a, int bit);

// --- arithmetic; r may alias an operand unless noted ---
// False on overflow past BN_MAX_LIMBS.
[[nodiscard]] bool bn_add(bignum& r, const bignum& a, const bignum& b);
[[nodiscard]] bool bn_add_u64(bignum& r, const bignum& a, uint64_t v);
// r = a - b; false when a < b (r untouched).
[[nodiscard]] bool bn_sub(bignum& r, const bignum& a, const bignum& b);
[[nodiscard]] bool bn_sub_u64(bignum& r, const bignum& a, uint64_t v);
// r = a * b; requires a.n + b.n <= BN_MAX_LIMBS. r must not alias a or b.
[[nodiscard]] bool bn_mul(bignum& r, const bignum& a, const bignum& b);
void bn_shr(bignum& r, const bignum& a, int bits);
[[nodiscard]] bool bn_shl(bignum& r, const bignum& a, int bits);
// q = a / m, rem = a mod m (either may be null); false when m is zero.
// q and rem must not alias a or m.
[[nodiscard]] bool bn_divmod(bignum* q, bignum* rem, const bignum& a, const bignum& m);
[[nodiscard]] bool bn_mod(bignum& rem, const bignum& a, const bignum& m);
// a mod m for a single-limb m != 0.
uint64_t bn_mod_u64(const bignum& a, uint64_t m);
// r = a * b mod m; operands of at most 64 limbs. r must not alias m.
[[nodiscard]] bool bn_mod_mul(bignum& r, const bignum& a, const bignum& b, const bignum& m);
// r = a^-1 mod m for an odd m > 1. False when a has no inverse (including
// a = 0 mod m). r must not alias m.
[[nodiscard]] bool bn_mod_inverse(bignum& r, const bignum& a, const bignum& m);
void bn_gcd(bignum& r, const bignum& a, const bignum& b);

// Wipes the used limbs (the others are zero anyway) and the count.
void bn_wipe(bignum& a);
// Zeroes count limbs with stores the compiler cannot drop.
void bn_wipe_limbs(uint64_t* p, size_t count);

// --- Montgomery arithmetic modulo an odd m of 1..64 limbs ---
// Numbers in the Montgomery domain are arrays of exactly `n` limbs holding a
// value below m; R = 2^(64n).
struct mont_ctx {
  int n = 0;
  uint64_t m[BN_MONT_MAX_LIMBS] = {};
  uint64_t m0inv = 0;                  // -m^-1 mod 2^64
  uint64_t rr[BN_MONT_MAX_LIMBS] = {};  // R^2 mod m
  uint64_t one[BN_MONT_MAX_LIMBS] = {}; // R mod m (1 in the domain)
};

// False unless m is odd, > 1 and at most 64 limbs.
[[nodiscard]] bool mont_init(mont_ctx& ctx, const bignum& m);
// r = a * b / R mod m. Inputs below m; r may alias a or b.
void mont_mul(uint64_t* r, const uint64_t* a, const uint64_t* b, const mont_ctx& ctx);
// r = a * a / R mod m.
void mont_sqr(uint64_t* r, const uint64_t* a, const mont_ctx& ctx);
// Into the domain: a must be below m. Out of the domain: result below m.
void mont_to(uint64_t* r, const bignum& a, const mont_ctx& ctx);
void mont_from(bignum& r, const uint64_t* a, const mont_ctx& ctx);
