// Modular inversion for an odd modulus by binary GCD with word-sized
// batches (after Pornin, "Optimized Binary GCD for Modular Inversion"):
// 30 steps at a time run on 62-bit approximations of a and b built from
// their top and bottom bits, and the resulting update factors are then
// applied to the full numbers once. Invariants: a = u * x and b = v * x
// (mod m), with a and b shrinking until a = 0 and b = gcd(x, m).
#include <bit>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/wipe.h"
#include "crypto/bignum.h"
#include "crypto/wide_int.h"

namespace {

constexpr int STEPS = 30;                        // binary GCD steps per batch
constexpr uint64_t STEP_MASK = (uint64_t(1) << STEPS) - 1;
// Signed working width: a modulus of 64 limbs plus room for factors up to
// 2^30 and a sign.
constexpr int W = BN_MONT_MAX_LIMBS + 2;

int bit_length(const uint64_t* x, int n) {
  for (int i = n - 1; i >= 0; i--)
    if (x[i]) return i * 64 + 64 - std::countl_zero(x[i]);
  return 0;
}

// 32 bits of x starting at bit pos.
uint64_t bits32_at(const uint64_t* x, int n, int pos) {
  int limb = pos / 64, off = pos % 64;
  uint64_t v = limb < n ? x[limb] >> off : 0;
  if (off > 32 && limb + 1 < n) v |= x[limb + 1] << (64 - off);
  return v & 0xFFFFFFFFu;
}

// out = x * fx + y * fy over n limbs, two's complement; x, y non-negative
// and small enough that the sum fits (|fx| + |fy| <= 2^30, top limbs zero).
void lincomb(uint64_t* out, const uint64_t* x, int64_t fx, const uint64_t* y, int64_t fy, int n) {
  s128 carry = 0;
  for (int i = 0; i < n; i++) {
    s128 acc = s128(x[i]) * fx + s128(y[i]) * fy + carry;
    out[i] = uint64_t(acc);
    carry = acc >> 64;
  }
}

bool is_negative(const uint64_t* x, int n) { return x[n - 1] >> 63; }

void negate(uint64_t* x, int n) {
  uint64_t carry = 1;
  for (int i = 0; i < n; i++) {
    uint64_t v = ~x[i] + carry;
    carry = carry && v == 0;
    x[i] = v;
  }
}

// Arithmetic shift right by STEPS (0 < STEPS < 64).
void shift_down(uint64_t* x, int n) {
  for (int i = 0; i < n - 1; i++) x[i] = (x[i] >> STEPS) | (x[i + 1] << (64 - STEPS));
  x[n - 1] = uint64_t(int64_t(x[n - 1]) >> STEPS);
}

// x = x / 2^STEPS mod m, for a signed x with |x| < 2^STEPS * m; the result
// lies in [0, m). Adds the multiple of m that clears the low bits first.
void div_steps_mod(uint64_t* x, const uint64_t* m, uint64_t m0inv, int n) {
  uint64_t t = ((x[0] & STEP_MASK) * m0inv) & STEP_MASK;
  u128 carry = 0;
  for (int i = 0; i < n; i++) {
    u128 acc = u128(m[i]) * t + x[i] + carry;
    x[i] = uint64_t(acc);
    carry = acc >> 64;
  }
  shift_down(x, n);  // now in (-m, 2m)
  if (is_negative(x, n)) {
    limbs_add(x, x, m, n);
  } else if (limbs_cmp(x, m, n) >= 0) {
    limbs_sub(x, x, m, n);
  }
}

}  // namespace

bool bn_mod_inverse(bignum& r, const bignum& x, const bignum& m) {
  if (!bn_is_odd(m) || bn_is_one(m) || m.n > BN_MONT_MAX_LIMBS) return false;
  bignum xr;
  if (!bn_mod(xr, x, m) || bn_is_zero(xr)) return false;
  const int n = m.n + 2;
  uint64_t a0[W] = {}, b0[W] = {}, u0[W] = {}, v0[W] = {}, mm[W] = {}, a1[W], b1[W], u1[W], v1[W];
  // Each batch writes the next values beside the current ones, and the two
  // sets trade places: no copying.
  uint64_t *a = a0, *b = b0, *u = u0, *v = v0, *na = a1, *nb = b1, *nu = u1, *nv = v1;
  std::memcpy(a, xr.d, size_t(xr.n) * 8);
  std::memcpy(b, m.d, size_t(m.n) * 8);
  std::memcpy(mm, m.d, size_t(m.n) * 8);
  u[0] = 1;
  uint64_t inv = m.d[0];
  for (int i = 0; i < 5; i++) inv *= 2 - m.d[0] * inv;
  const uint64_t m0inv = (uint64_t(0) - inv) & STEP_MASK;  // -m^-1 mod 2^30

  // Each batch shortens len(a) + len(b) by about STEPS bits; the bound is
  // generous, and batches after a reaches 0 change nothing.
  const int max_batches = (2 * bn_bits(m) + STEPS - 1) / STEPS + 8;
  bool done = false;
  for (int batch = 0; batch < max_batches && !done; batch++) {
    int len = bit_length(a, n);
    int lb = bit_length(b, n);
    if (lb > len) len = lb;
    if (len < 62) len = 62;
    // Low 30 bits exact, top 32 bits of the longer number's length.
    uint64_t ab = (a[0] & STEP_MASK) | (bits32_at(a, n, len - 32) << STEPS);
    uint64_t bb = (b[0] & STEP_MASK) | (bits32_at(b, n, len - 32) << STEPS);
    // The steps without branches: the values are secret (masks), and their
    // bits would mispredict a branch every other step. When a is odd: swap
    // when a < b, then a -= b; then a /= 2.
    uint64_t uf0 = 1, ug0 = 0, uf1 = 0, ug1 = 1;  // the factors, two's complement
    for (int j = 0; j < STEPS; j++) {
      const uint64_t odd = uint64_t(0) - (ab & 1);
      const uint64_t swap = odd & (uint64_t(0) - uint64_t(ab < bb));
      const uint64_t t = (ab ^ bb) & swap;
      ab ^= t;
      bb ^= t;
      const uint64_t tf = (uf0 ^ uf1) & swap;
      uf0 ^= tf;
      uf1 ^= tf;
      const uint64_t tg = (ug0 ^ ug1) & swap;
      ug0 ^= tg;
      ug1 ^= tg;
      ab -= bb & odd;
      uf0 -= uf1 & odd;
      ug0 -= ug1 & odd;
      ab >>= 1;
      uf1 <<= 1;
      ug1 <<= 1;
    }
    int64_t f0 = int64_t(uf0), g0 = int64_t(ug0), f1 = int64_t(uf1), g1 = int64_t(ug1);
    lincomb(na, a, f0, b, g0, n);
    lincomb(nb, a, f1, b, g1, n);
    shift_down(na, n);
    shift_down(nb, n);
    if (is_negative(na, n)) {
      negate(na, n);
      f0 = -f0;
      g0 = -g0;
    }
    if (is_negative(nb, n)) {
      negate(nb, n);
      f1 = -f1;
      g1 = -g1;
    }
    lincomb(nu, u, f0, v, g0, n);
    lincomb(nv, u, f1, v, g1, n);
    div_steps_mod(nu, mm, m0inv, n);
    div_steps_mod(nv, mm, m0inv, n);
    std::swap(a, na);
    std::swap(b, nb);
    std::swap(u, nu);
    std::swap(v, nv);
    done = bit_length(a, n) == 0;
  }
  // gcd(x, m) = b; only b = 1 gives an inverse, which is then v.
  bool ok = done && b[0] == 1 && bit_length(b, n) == 1;
  if (ok) {
    bn_zero(r);
    std::memcpy(r.d, v, size_t(m.n) * 8);
    r.n = m.n;
    bn_normalize(r);
  }
  for (uint64_t* p : {a0, b0, u0, v0, a1, b1, u1, v1}) secure_wipe(p, sizeof(uint64_t) * W);
  bn_wipe(xr);
  return ok;
}
