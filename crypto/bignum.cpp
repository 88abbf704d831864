/*
 * Does arithmetic on fixed-capacity unsigned integers, carrying between 64-bit limbs through
 * 128-bit intermediates. Comparison, bit length and division trust the count n to end at the
 * highest non-zero limb, so routines that can leave zero limbs on top finish with bn_normalize.
 * Limbs above n must stay zero, which is why writers clear what a longer old result leaves behind.
 * Modular multiplication and gcd rest on bn_mod, and so on bn_divmod.
 */
#include "crypto/bignum.h"

#include <bit>
#include <cstring>

#include "common/bytes.h"
#include "crypto/wide_int.h"


namespace {
inline uint64_t load_be64(const uint8_t* p) { return (uint64_t(get_be32(p)) << 32) | get_be32(p + 4); }
}  // namespace

uint64_t limbs_add(uint64_t* r, const uint64_t* a, const uint64_t* b, int n) {
  uint64_t carry = 0;
  for (int i = 0; i < n; i++) {
    // The sum is at most 2^65 - 1, so carry is 0 or 1. Both inputs are read before r[i] is
    // written, which lets r alias either.
    u128 s = u128(a[i]) + b[i] + carry;
    r[i] = uint64_t(s);
    carry = uint64_t(s >> 64);
  }
  return carry;
}

uint64_t limbs_sub(uint64_t* r, const uint64_t* a, const uint64_t* b, int n) {
  uint64_t borrow = 0;
  for (int i = 0; i < n; i++) {
    // A negative difference wraps modulo 2^128 and sets bit 64: 0 - 1 stores 2^64 - 1 and borrows
    // 1.
    u128 s = u128(a[i]) - b[i] - borrow;
    r[i] = uint64_t(s);
    borrow = uint64_t(s >> 64) & 1;
  }
  return borrow;
}

int limbs_cmp(const uint64_t* a, const uint64_t* b, int n) {
  for (int i = n - 1; i >= 0; i--) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void bn_zero(bignum& a) {
  for (int i = 0; i < a.n; i++) a.d[i] = 0;
  a.n = 0;
}

void bn_set_u64(bignum& a, uint64_t v) {
  bn_zero(a);
  a.d[0] = v;
  a.n = v ? 1 : 0;
}

void bn_normalize(bignum& a) {
  while (a.n > 0 && a.d[a.n - 1] == 0) a.n--;
}

bool bn_from_bytes(bignum& a, const uint8_t* be, size_t len) {
  if (len > size_t(BN_MAX_LIMBS) * 8) return false;
  bn_zero(a);
  // Whole limbs from the end, then the leading partial limb.
  size_t limb = 0, end = len;
  for (; end >= 8; end -= 8) a.d[limb++] = load_be64(be + end - 8);
  // Ten bytes give limb 0 from bytes 2 to 9 and limb 1 from bytes 0 and 1, so n becomes 2. At the
  // maximum length end is 0 here, and the index one past the array is not used.
  for (size_t i = 0; i < end; i++) a.d[limb] = (a.d[limb] << 8) | be[i];
  a.n = int((len + 7) / 8);
  bn_normalize(a);
  return true;
}

size_t bn_byte_len(const bignum& a) { return (size_t(bn_bits(a)) + 7) / 8; }

bool bn_to_bytes(const bignum& a, uint8_t* be, size_t len) {
  if (bn_byte_len(a) > len) return false;
  for (size_t i = 0; i < len; i++) {
    size_t bit = (len - 1 - i) * 8;
    size_t limb = bit / 64;
    be[i] = limb < size_t(a.n) ? uint8_t(a.d[limb] >> (bit % 64)) : 0;
  }
  return true;
}

int bn_bits(const bignum& a) {
  if (a.n == 0) return 0;
  // Needs a non-zero top limb: the value 5 has 61 leading zeros, giving 3 bits.
  return (a.n - 1) * 64 + (64 - std::countl_zero(a.d[a.n - 1]));
}

int bn_cmp(const bignum& a, const bignum& b) {
  if (a.n != b.n) return a.n < b.n ? -1 : 1;
  return limbs_cmp(a.d, b.d, a.n);
}

bool bn_test_bit(const bignum& a, int bit) {
  if (bit < 0 || bit / 64 >= a.n) return false;
  return (a.d[bit / 64] >> (bit % 64)) & 1;
}

bool bn_add(bignum& r, const bignum& a, const bignum& b) {
  const bignum& big = a.n >= b.n ? a : b;
  const bignum& small = a.n >= b.n ? b : a;
  int n = big.n;
  uint64_t carry = 0;
  uint64_t out[BN_MAX_LIMBS];
  for (int i = 0; i < n; i++) {
    u128 s = u128(big.d[i]) + (i < small.n ? small.d[i] : 0) + carry;
    out[i] = uint64_t(s);
    carry = uint64_t(s >> 64);
  }
  if (carry) {
    // r is still unwritten here, so a failed addition leaves it as it was.
    if (n == BN_MAX_LIMBS) return false;
    out[n++] = carry;
  }
  for (int i = n; i < r.n; i++) r.d[i] = 0;
  std::memcpy(r.d, out, size_t(n) * 8);
  r.n = n;
  return true;
}

bool bn_add_u64(bignum& r, const bignum& a, uint64_t v) {
  bignum t;
  bn_set_u64(t, v);
  return bn_add(r, a, t);
}

bool bn_sub(bignum& r, const bignum& a, const bignum& b) {
  // Past this test b has no more limbs than a, and the last borrow is zero.
  if (bn_cmp(a, b) < 0) return false;
  uint64_t borrow = 0;
  for (int i = 0; i < a.n; i++) {
    u128 s = u128(a.d[i]) - (i < b.n ? b.d[i] : 0) - borrow;
    r.d[i] = uint64_t(s);
    borrow = uint64_t(s >> 64) & 1;
  }
  for (int i = a.n; i < r.n; i++) r.d[i] = 0;
  r.n = a.n;
  bn_normalize(r);
  return true;
}

bool bn_sub_u64(bignum& r, const bignum& a, uint64_t v) {
  bignum t;
  bn_set_u64(t, v);
  return bn_sub(r, a, t);
}

bool bn_mul(bignum& r, const bignum& a, const bignum& b) {
  if (a.n + b.n > BN_MAX_LIMBS) return false;
  int n = a.n + b.n;
  bn_zero(r);
  for (int i = 0; i < a.n; i++) {
    uint64_t carry = 0;
    for (int j = 0; j < b.n; j++) {
      // Cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1.
      u128 p = u128(a.d[i]) * b.d[j] + r.d[i + j] + carry;
      r.d[i + j] = uint64_t(p);
      carry = uint64_t(p >> 64);
    }
    r.d[i + b.n] = carry;
  }
  r.n = n;
  bn_normalize(r);
  return true;
}

void bn_shr(bignum& r, const bignum& a, int bits) {
  int limbs = bits / 64, sh = bits % 64;
  int n = a.n - limbs;
  if (n <= 0) {
    bn_zero(r);
    return;
  }
  for (int i = 0; i < n; i++) {
    uint64_t lo = a.d[i + limbs] >> sh;
    // Shifting a limb by 64 is undefined, hence the test of sh. Going upwards, each step reads
    // only limbs at i or higher, so r may be a.
    uint64_t hi = (sh && i + limbs + 1 < a.n) ? a.d[i + limbs + 1] << (64 - sh) : 0;
    r.d[i] = lo | hi;
  }
  for (int i = n; i < r.n; i++) r.d[i] = 0;
  r.n = n;
  bn_normalize(r);
}

bool bn_shl(bignum& r, const bignum& a, int bits) {
  if (a.n == 0) {
    bn_zero(r);
    return true;
  }
  int limbs = bits / 64, sh = bits % 64;
  int n = a.n + limbs + 1;
  if (n > BN_MAX_LIMBS) {
    if (n - 1 > BN_MAX_LIMBS) return false;
    if (sh == 0 || (a.d[a.n - 1] >> (64 - sh)) != 0) return false;
  }
  // The extra limb takes the top limb's spill when the result fills the number; the checks above
  // have established that this spill is zero.
  uint64_t out[BN_MAX_LIMBS + 1] = {};
  for (int i = 0; i < a.n; i++) {
    out[i + limbs] |= a.d[i] << sh;
    if (sh) out[i + limbs + 1] |= a.d[i] >> (64 - sh);
  }
  if (n > BN_MAX_LIMBS) n = BN_MAX_LIMBS;
  for (int i = n; i < r.n; i++) r.d[i] = 0;
  std::memcpy(r.d, out, size_t(n) * 8);
  r.n = n;
  bn_normalize(r);
  return true;
}

uint64_t bn_mod_u64(const bignum& a, uint64_t m) {
  u128 rem = 0;
  // rem stays below m, so the joined value fits in 128 bits and the result in 64.
  for (int i = a.n - 1; i >= 0; i--) rem = ((rem << 64) | a.d[i]) % m;
  return uint64_t(rem);
}

// Long division (Knuth, TAOCP vol. 2, 4.3.1 algorithm D) on 64-bit limbs:
// the divisor is shifted so its top bit is set, which keeps each estimated
// quotient limb at most two too large.
bool bn_divmod(bignum* q, bignum* rem, const bignum& a, const bignum& m) {
  if (m.n == 0) return false;
  if (bn_cmp(a, m) < 0) {
    if (rem) *rem = a;
    if (q) bn_zero(*q);
    return true;
  }
  // Handled apart because the general loop reads v[n - 2]. Since r < dv, each partial quotient
  // fits one limb.
  if (m.n == 1) {
    uint64_t dv = m.d[0];
    u128 r = 0;
    bignum qq;
    for (int i = a.n - 1; i >= 0; i--) {
      u128 cur = (r << 64) | a.d[i];
      qq.d[i] = uint64_t(cur / dv);
      r = cur % dv;
    }
    qq.n = a.n;
    bn_normalize(qq);
    if (q) *q = qq;
    if (rem) bn_set_u64(*rem, uint64_t(r));
    return true;
  }
  const int n = m.n, mlen = a.n - m.n;
  const int s = std::countl_zero(m.d[n - 1]);
  uint64_t v[BN_MAX_LIMBS];
  uint64_t u[BN_MAX_LIMBS + 1];
  for (int i = n - 1; i > 0; i--) v[i] = (m.d[i] << s) | (s ? m.d[i - 1] >> (64 - s) : 0);
  v[0] = m.d[0] << s;
  u[a.n] = s ? a.d[a.n - 1] >> (64 - s) : 0;
  for (int i = a.n - 1; i > 0; i--) u[i] = (a.d[i] << s) | (s ? a.d[i - 1] >> (64 - s) : 0);
  u[0] = a.d[0] << s;

  bignum qq;
  for (int j = mlen; j >= 0; j--) {
    u128 num = (u128(u[j + n]) << 64) | u[j + n - 1];
    u128 qhat = num / v[n - 1];
    u128 rhat = num % v[n - 1];
    // The second divisor limb corrects the estimate. With decimal digits, 520 / 58 starts at 52 /
    // 5 = 10, rhat 2; 10 is not a digit, so 9, rhat 7; 9 * 8 > 70, so 8, rhat 12. Once rhat
    // outgrows a limb the test can no longer hold, and shifting it would lose bits.
    while (qhat >> 64 || qhat * v[n - 2] > ((rhat << 64) | u[j + n - 2])) {
      qhat--;
      rhat += v[n - 1];
      if (rhat >> 64) break;
    }
    // u[j .. j+n] -= qhat * v
    uint64_t borrow = 0, carry = 0;
    for (int i = 0; i < n; i++) {
      u128 p = qhat * v[i] + carry;
      carry = uint64_t(p >> 64);
      u128 t = u128(u[i + j]) - uint64_t(p) - borrow;
      u[i + j] = uint64_t(t);
      borrow = uint64_t(t >> 64) & 1;
    }
    u128 t = u128(u[j + n]) - carry - borrow;
    u[j + n] = uint64_t(t);
    uint64_t qd = uint64_t(qhat);
    if (t >> 64) {
      // Estimate was one too large: add the divisor back.
      qd--;
      uint64_t c = 0;
      for (int i = 0; i < n; i++) {
        u128 sum = u128(u[i + j]) + v[i] + c;
        u[i + j] = uint64_t(sum);
        c = uint64_t(sum >> 64);
      }
      // This carry cancels the borrow that made the top limb wrap.
      u[j + n] += c;
    }
    qq.d[j] = qd;
  }
  qq.n = mlen + 1;
  bn_normalize(qq);
  if (rem) {
    bignum rr;
    // What is left in u is the remainder times 2^s, so it is shifted back.
    for (int i = 0; i < n; i++) rr.d[i] = (u[i] >> s) | (s ? u[i + 1] << (64 - s) : 0);
    rr.n = n;
    bn_normalize(rr);
    *rem = rr;
    bn_wipe(rr);
  }
  if (q) *q = qq;
  bn_wipe_limbs(u, size_t(a.n) + 1);
  bn_wipe(qq);
  return true;
}

bool bn_mod(bignum& rem, const bignum& a, const bignum& m) { return bn_divmod(nullptr, &rem, a, m); }

bool bn_mod_mul(bignum& r, const bignum& a, const bignum& b, const bignum& m) {
  if (a.n > BN_MONT_MAX_LIMBS || b.n > BN_MONT_MAX_LIMBS) return false;
  bignum p;
  if (!bn_mul(p, a, b)) return false;
  bool ok = bn_mod(r, p, m);
  bn_wipe(p);
  return ok;
}

void bn_gcd(bignum& r, const bignum& a, const bignum& b) {
  bignum x = a, y = b, t;
  // Euclid's method: 48 and 18 become 18 and 12, then 12 and 6, then 6 and 0, giving 6. If a < b,
  // the first pass just swaps them.
  while (!bn_is_zero(y)) {
    (void)bn_mod(t, x, y);  // y != 0, cannot fail
    x = y;
    y = t;
  }
  r = x;
}

void bn_wipe_limbs(uint64_t* p, size_t count) {
  volatile uint64_t* v = p;
  while (count--) *v++ = 0;
}

void bn_wipe(bignum& a) {
  // Trusts n: lowering it without clearing the dropped limbs would leave them unwiped. The count
  // is reset last for the same reason.
  bn_wipe_limbs(a.d, size_t(a.n));
  a.n = 0;
}
