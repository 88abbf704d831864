// Montgomery multiplication and squaring, product-scanning with the
// reduction interleaved column by column (so no 2n-limb product is stored).
// The common RSA sizes (8, 16, 32 and 64 limbs) get kernels with a fixed
// limb count so the compiler can unroll them; other sizes share a generic one.
#include <cstring>

#include "crypto/bignum.h"
#include "crypto/wide_int.h"

namespace {

// Three-limb column accumulator (hi:lo). A column sums at most 2n + 1
// products below 2^128 plus the carried-in column, so with n <= 64 it stays
// below 2^136 and never overflows.
struct acc3 {
  u128 lo = 0;
  uint64_t hi = 0;
  inline void mac(uint64_t a, uint64_t b) {
    u128 p = u128(a) * b;
    lo += p;
    hi += lo < p;
  }
  inline void add(u128 v, uint64_t vhi) {
    lo += v;
    hi += vhi + (lo < v);
  }
  // Emits the low limb and shifts the accumulator down one limb.
  inline uint64_t shift() {
    uint64_t out = uint64_t(lo);
    lo = (lo >> 64) | (u128(hi) << 64);
    hi = 0;
    return out;
  }
};

// r = t + top * 2^(64n) - m when that is non-negative, else t; chosen by
// mask so the branch does not depend on the value. t < 2m on entry.
inline void final_sub(uint64_t* r, const uint64_t* t, uint64_t top, const uint64_t* m, int n) {
  uint64_t s[BN_MONT_MAX_LIMBS];
  uint64_t borrow = limbs_sub(s, t, m, n);
  // Keep the difference unless it borrowed without a top carry to absorb it.
  uint64_t keep_t = borrow & (top ^ 1);
  uint64_t mask = uint64_t(0) - keep_t;
  for (int i = 0; i < n; i++) r[i] = (t[i] & mask) | (s[i] & ~mask);
}

template <int N>
void mul_kernel(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t m0inv,
                int nrt) {
  const int n = N > 0 ? N : nrt;
  uint64_t q[BN_MONT_MAX_LIMBS];
  uint64_t t[BN_MONT_MAX_LIMBS];
  acc3 acc;
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < i; j++) {
      acc.mac(a[j], b[i - j]);
      acc.mac(q[j], m[i - j]);
    }
    acc.mac(a[i], b[0]);
    q[i] = uint64_t(acc.lo) * m0inv;
    acc.mac(q[i], m[0]);  // clears the low limb by construction
    acc.shift();
  }
  for (int i = n; i < 2 * n - 1; i++) {
    for (int j = i - n + 1; j < n; j++) {
      acc.mac(a[j], b[i - j]);
      acc.mac(q[j], m[i - j]);
    }
    t[i - n] = acc.shift();
  }
  t[n - 1] = acc.shift();
  final_sub(r, t, uint64_t(acc.lo), m, n);
}

// Squaring sums each off-diagonal product once and doubles the column.
template <int N>
void sqr_kernel(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv, int nrt) {
  const int n = N > 0 ? N : nrt;
  uint64_t q[BN_MONT_MAX_LIMBS];
  uint64_t t[BN_MONT_MAX_LIMBS];
  acc3 acc;
  for (int i = 0; i < n; i++) {
    acc3 off;
    for (int j = 0; j < i - j; j++) off.mac(a[j], a[i - j]);
    acc.add(off.lo << 1, (off.hi << 1) | uint64_t(off.lo >> 127));
    if ((i & 1) == 0) acc.mac(a[i / 2], a[i / 2]);
    for (int j = 0; j < i; j++) acc.mac(q[j], m[i - j]);
    q[i] = uint64_t(acc.lo) * m0inv;
    acc.mac(q[i], m[0]);
    acc.shift();
  }
  for (int i = n; i < 2 * n - 1; i++) {
    acc3 off;
    for (int j = i - n + 1; j < i - j; j++) off.mac(a[j], a[i - j]);
    acc.add(off.lo << 1, (off.hi << 1) | uint64_t(off.lo >> 127));
    if ((i & 1) == 0) acc.mac(a[i / 2], a[i / 2]);
    for (int j = i - n + 1; j < n; j++) acc.mac(q[j], m[i - j]);
    t[i - n] = acc.shift();
  }
  t[n - 1] = acc.shift();
  final_sub(r, t, uint64_t(acc.lo), m, n);
}

}  // namespace

bool mont_init(mont_ctx& ctx, const bignum& m) {
  if (!bn_is_odd(m) || bn_is_one(m) || m.n > BN_MONT_MAX_LIMBS) return false;
  ctx = mont_ctx{};
  ctx.n = m.n;
  std::memcpy(ctx.m, m.d, size_t(m.n) * 8);
  // Newton iteration: each step doubles the correct low bits (3 -> 96).
  uint64_t inv = m.d[0];
  for (int i = 0; i < 5; i++) inv *= 2 - m.d[0] * inv;
  ctx.m0inv = uint64_t(0) - inv;

  bignum pow, rem;
  pow.n = 2 * m.n + 1;
  pow.d[2 * m.n] = 1;
  if (!bn_mod(rem, pow, m)) return false;
  std::memcpy(ctx.rr, rem.d, size_t(rem.n) * 8);
  bn_zero(pow);
  pow.n = m.n + 1;
  pow.d[m.n] = 1;
  if (!bn_mod(rem, pow, m)) return false;
  std::memcpy(ctx.one, rem.d, size_t(rem.n) * 8);
  return true;
}

void mont_mul(uint64_t* r, const uint64_t* a, const uint64_t* b, const mont_ctx& ctx) {
  switch (ctx.n) {
    case 8: mul_kernel<8>(r, a, b, ctx.m, ctx.m0inv, 8); break;
    case 16: mul_kernel<16>(r, a, b, ctx.m, ctx.m0inv, 16); break;
    case 32: mul_kernel<32>(r, a, b, ctx.m, ctx.m0inv, 32); break;
    case 64: mul_kernel<64>(r, a, b, ctx.m, ctx.m0inv, 64); break;
    default: mul_kernel<0>(r, a, b, ctx.m, ctx.m0inv, ctx.n); break;
  }
}

void mont_sqr(uint64_t* r, const uint64_t* a, const mont_ctx& ctx) {
  switch (ctx.n) {
    case 8: sqr_kernel<8>(r, a, ctx.m, ctx.m0inv, 8); break;
    case 16: sqr_kernel<16>(r, a, ctx.m, ctx.m0inv, 16); break;
    case 32: sqr_kernel<32>(r, a, ctx.m, ctx.m0inv, 32); break;
    case 64: sqr_kernel<64>(r, a, ctx.m, ctx.m0inv, 64); break;
    default: sqr_kernel<0>(r, a, ctx.m, ctx.m0inv, ctx.n); break;
  }
}

void mont_to(uint64_t* r, const bignum& a, const mont_ctx& ctx) {
  uint64_t x[BN_MONT_MAX_LIMBS] = {};
  std::memcpy(x, a.d, size_t(a.n < ctx.n ? a.n : ctx.n) * 8);
  mont_mul(r, x, ctx.rr, ctx);
  bn_wipe_limbs(x, size_t(ctx.n));
}

void mont_from(bignum& r, const uint64_t* a, const mont_ctx& ctx) {
  uint64_t one[BN_MONT_MAX_LIMBS] = {};
  one[0] = 1;
  bn_zero(r);
  mont_mul(r.d, a, one, ctx);
  r.n = ctx.n;
  bn_normalize(r);
}
