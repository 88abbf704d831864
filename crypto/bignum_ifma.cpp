// Almost-Montgomery multiplication in radix 2^52 with AVX-512 IFMA
// (vpmadd52luq / vpmadd52huq), word by word over the digits of b.
//
// Each 64-bit lane accumulates unnormalised 52-bit partial sums. Per digit
// of b a lane gains at most four terms below 2^52 plus a small carry, and a
// lane lives for at most L <= 79 digits, so lanes stay below 2^61 and never
// overflow; one normalisation at the end brings every digit below 2^52.
#include "crypto/bignum_ifma.h"

#include "crypto/ifma_target.h"

#include "crypto/wide_int.h"

namespace {

constexpr uint64_t MASK52 = (uint64_t(1) << 52) - 1;

struct stream {
  uint64_t* r;
  const uint64_t* a;
  const uint64_t* b;
  const ifma_ctx* c;
};

// 512-bit vector operations under the names the kernel uses. (Tried:
// 256-bit vectors for 20-digit numbers, five ymm instead of three zmm; a
// few per cent faster on an idle machine, a quarter slower beside a busy
// hyperthread.)
struct zmm {
  using T = __m512i;
  static constexpr int N = 8;
  IFMA_TARGET static T zero() { return _mm512_setzero_si512(); }
  IFMA_TARGET static T load(const uint64_t* p) { return _mm512_load_si512(p); }
  IFMA_TARGET static T loadu(const uint64_t* p) { return _mm512_loadu_si512(p); }
  IFMA_TARGET static void store(uint64_t* p, T v) { _mm512_store_si512(p, v); }
  IFMA_TARGET static T set1(uint64_t x) { return _mm512_set1_epi64(int64_t(x)); }
  IFMA_TARGET static T madd_lo(T acc, T a, T b) { return _mm512_madd52lo_epu64(acc, a, b); }
  IFMA_TARGET static T madd_hi(T acc, T a, T b) { return _mm512_madd52hi_epu64(acc, a, b); }
  // Lanes 1.. of lo followed by lane 0 of hi.
  IFMA_TARGET static T down1(T hi, T lo) { return _mm512_alignr_epi64(hi, lo, 1); }
  // The last lane of lo followed by lanes ..N-2 of cur.
  IFMA_TARGET static T up1(T cur, T lo) { return _mm512_alignr_epi64(cur, lo, 7); }
  IFMA_TARGET static T add(T a, T b) { return _mm512_add_epi64(a, b); }
  IFMA_TARGET static T and_(T a, T b) { return _mm512_and_si512(a, b); }
  IFMA_TARGET static T shr52(T a) { return _mm512_srli_epi64(a, 52); }
  IFMA_TARGET static uint64_t lane0(T v) { return uint64_t(_mm_cvtsi128_si64(_mm512_castsi512_si128(v))); }
  IFMA_TARGET static T only_lane0(uint64_t x) { return _mm512_zextsi128_si512(_mm_cvtsi64_si128(int64_t(x))); }
  IFMA_TARGET static unsigned gt_mask(T a, T b) { return _mm512_cmpgt_epu64_mask(a, b); }
  IFMA_TARGET static unsigned eq_mask(T a, T b) { return _mm512_cmpeq_epu64_mask(a, b); }
  IFMA_TARGET static T add1_masked(T a, unsigned mask) {
    return _mm512_mask_add_epi64(a, __mmask8(mask), a, _mm512_set1_epi64(1));
  }
};

// Carries every lane's excess above 52 bits into the next lane. The first
// pass leaves lanes below 2^52 + 2^12; the second resolves the remaining
// single-bit carries, including ripples through all-ones digits, at once:
// with G the lanes that overflow and P the lanes equal to 2^52 - 1, the
// lanes receiving a carry are ((G << 1) + P) ^ P.
template <class V, int K>
IFMA_TARGET inline void normalize(typename V::T (&R)[K]) {
  using T = typename V::T;
  const T mask = V::set1(MASK52);
  T C[K];
#pragma GCC unroll 16
  for (int k = 0; k < K; k++) {
    C[k] = V::shr52(R[k]);
    R[k] = V::and_(R[k], mask);
  }
#pragma GCC unroll 16
  for (int k = K - 1; k > 0; k--) R[k] = V::add(R[k], V::up1(C[k], C[k - 1]));
  R[0] = V::add(R[0], V::up1(C[0], V::zero()));

  u128 g = 0, p = 0;
#pragma GCC unroll 16
  for (int k = 0; k < K; k++) {
    g |= u128(V::gt_mask(R[k], mask)) << (V::N * k);
    p |= u128(V::eq_mask(R[k], mask)) << (V::N * k);
  }
  const u128 carry_in = ((g << 1) + p) ^ p;
  const unsigned lane_bits = (1u << V::N) - 1;
#pragma GCC unroll 16
  for (int k = 0; k < K; k++) {
    unsigned mk = unsigned(carry_in >> (V::N * k)) & lane_bits;
    R[k] = V::and_(V::add1_masked(R[k], mk), mask);
  }
}

// S independent products (S = 1 or 2) sharing K and L. Interleaving two
// streams hides the latency of the serial chain through each digit's
// reduction factor y.
template <class V, int K, int S>
IFMA_TARGET void amm(const stream (&st)[S]) {
  using T = typename V::T;
  const T zero = V::zero();
  T A[S][K], R[S][K];
  uint64_t k0[S], m0[S];
#pragma GCC unroll 2
  for (int s = 0; s < S; s++) {
#pragma GCC unroll 16
    for (int k = 0; k < K; k++) {
      A[s][k] = V::load(st[s].a + V::N * k);
      R[s][k] = zero;
    }
    k0[s] = st[s].c->k0;
    m0[s] = st[s].c->m[0];
  }
  const int L = st[0].c->L;
  for (int i = 0; i < L; i++) {
    T B[S], Y[S];
    uint64_t r0[S];
#pragma GCC unroll 2
    for (int s = 0; s < S; s++) {
      B[s] = V::set1(st[s].b[i]);
#pragma GCC unroll 16
      for (int k = 0; k < K; k++) R[s][k] = V::madd_lo(R[s][k], A[s][k], B[s]);
      r0[s] = V::lane0(R[s][0]);
      // Divide by 2^52 now: lane 0 lives on in r0 and the carry below, and
      // the low halves of y * m are added one lane down instead.
#pragma GCC unroll 16
      for (int k = 0; k < K - 1; k++) R[s][k] = V::down1(R[s][k + 1], R[s][k]);
      R[s][K - 1] = V::down1(zero, R[s][K - 1]);
#pragma GCC unroll 16
      for (int k = 0; k < K; k++) R[s][k] = V::madd_hi(R[s][k], A[s][k], B[s]);
    }
#pragma GCC unroll 2
    for (int s = 0; s < S; s++) {
      const uint64_t y = (r0[s] * k0[s]) & MASK52;
      Y[s] = V::set1(y);
      // r0 + lo52(m0 * y) is a multiple of 2^52 by the choice of y.
      const uint64_t carry = (r0[s] + ((m0[s] * y) & MASK52)) >> 52;
      const uint64_t* m = st[s].c->m;
#pragma GCC unroll 16
      for (int k = 0; k < K; k++) {
        // Digits m[1..]: the low half of m[j+1] * y belongs one lane down.
        R[s][k] = V::madd_lo(R[s][k], V::loadu(m + V::N * k + 1), Y[s]);
        R[s][k] = V::madd_hi(R[s][k], V::load(m + V::N * k), Y[s]);
      }
      R[s][0] = V::add(R[s][0], V::only_lane0(carry));
    }
  }
#pragma GCC unroll 2
  for (int s = 0; s < S; s++) {
    normalize<V, K>(R[s]);
#pragma GCC unroll 16
    for (int k = 0; k < K; k++) V::store(st[s].r + V::N * k, R[s][k]);
  }
}

template <int S>
void amm_dispatch(const stream (&st)[S]) {
  const ifma_ctx& c = *st[0].c;
  switch (c.K) {
    case 1: amm<zmm, 1, S>(st); break;
    case 2: amm<zmm, 2, S>(st); break;
    case 3: amm<zmm, 3, S>(st); break;
    case 4: amm<zmm, 4, S>(st); break;
    case 5: amm<zmm, 5, S>(st); break;
    case 6: amm<zmm, 6, S>(st); break;
    case 7: amm<zmm, 7, S>(st); break;
    case 8: amm<zmm, 8, S>(st); break;
    case 9: amm<zmm, 9, S>(st); break;
    default: amm<zmm, 10, S>(st); break;
  }
}

}  // namespace

void ifma_to_digits(uint64_t* out, const bignum& a, int lanes) {
  for (int j = 0; j < lanes; j++) {
    const int bit = 52 * j, limb = bit / 64, off = bit % 64;
    uint64_t v = limb < a.n ? a.d[limb] >> off : 0;
    if (off > 12 && limb + 1 < a.n) v |= a.d[limb + 1] << (64 - off);
    out[j] = v & MASK52;
  }
}

void ifma_from_digits(bignum& out, const uint64_t* digits, int lanes) {
  bn_zero(out);
  for (int j = 0; j < lanes; j++) {
    const int bit = 52 * j, limb = bit / 64, off = bit % 64;
    if (limb >= BN_MAX_LIMBS) break;
    out.d[limb] |= digits[j] << off;
    if (off > 12 && limb + 1 < BN_MAX_LIMBS) out.d[limb + 1] |= digits[j] >> (64 - off);
  }
  out.n = (52 * lanes + 63) / 64;
  if (out.n > BN_MAX_LIMBS) out.n = BN_MAX_LIMBS;
  bn_normalize(out);
}

bool ifma_available() {
  // A property of the processor, read once.
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
  return has;
}

bool ifma_init(ifma_ctx& ctx, const bignum& m) {
  if (!ifma_available() || !bn_is_odd(m) || bn_is_one(m) || bn_bits(m) > 4096) return false;
  ctx = ifma_ctx{};
  // Two spare bits so that 4m < R, which keeps almost-reduced values below 2m.
  ctx.L = (bn_bits(m) + 2 + 51) / 52;
  ctx.K = (ctx.L + 7) / 8;
  ifma_to_digits(ctx.m, m, ctx.lanes());
  uint64_t inv = m.d[0];
  for (int i = 0; i < 5; i++) inv *= 2 - m.d[0] * inv;
  ctx.k0 = (uint64_t(0) - inv) & MASK52;
  bignum pow, rem;
  const int bit = 104 * ctx.L;
  if (bit / 64 >= BN_MAX_LIMBS) return false;
  pow.n = bit / 64 + 1;
  pow.d[bit / 64] = uint64_t(1) << (bit % 64);
  if (!bn_mod(rem, pow, m)) return false;
  ifma_to_digits(ctx.rr, rem, ctx.lanes());
  return true;
}

void ifma_to(uint64_t* out, const bignum& a, const ifma_ctx& ctx) {
  alignas(64) uint64_t x[IFMA_MAX_DIGITS] = {};
  ifma_to_digits(x, a, ctx.lanes());
  ifma_mul(out, x, ctx.rr, ctx);
  bn_wipe_limbs(x, size_t(ctx.lanes()));
}

void ifma_from(bignum& out, const uint64_t* a, const ifma_ctx& ctx) {
  alignas(64) uint64_t one[IFMA_MAX_DIGITS] = {};
  alignas(64) uint64_t x[IFMA_MAX_DIGITS];
  one[0] = 1;
  ifma_mul(x, a, one, ctx);
  ifma_from_digits(out, x, ctx.lanes());
  // a * 1 / R is at most m; m itself stands for zero.
  bignum m;
  ifma_from_digits(m, ctx.m, ctx.lanes());
  if (bn_cmp(out, m) >= 0) (void)bn_sub(out, out, m);
  bn_wipe_limbs(x, size_t(ctx.lanes()));
}

void ifma_mul(uint64_t* r, const uint64_t* a, const uint64_t* b, const ifma_ctx& ctx) {
  const stream st[1] = {{r, a, b, &ctx}};
  amm_dispatch<1>(st);
}

void ifma_mul2(uint64_t* r1, const uint64_t* a1, const uint64_t* b1, const ifma_ctx& c1, uint64_t* r2,
               const uint64_t* a2, const uint64_t* b2, const ifma_ctx& c2) {
  const stream st[2] = {{r1, a1, b1, &c1}, {r2, a2, b2, &c2}};
  amm_dispatch<2>(st);
}

IFMA_TARGET void ifma_select(uint64_t* dst, const uint64_t* tab, size_t stride, int entries, unsigned s,
                             int lanes) {
  for (int v = 0; v < lanes; v += 8) {
    __m512i acc = _mm512_setzero_si512();
    for (int k = 0; k < entries; k++) {
      // All ones for the wanted entry, zero otherwise, without a branch.
      const uint64_t mask = uint64_t(0) - uint64_t(((unsigned(k) ^ s) - 1u) >> 31);
      acc = _mm512_or_si512(acc, _mm512_and_si512(_mm512_load_si512(tab + size_t(k) * stride + size_t(v)),
                                                  _mm512_set1_epi64(int64_t(mask))));
    }
    _mm512_store_si512(dst + v, acc);
  }
}
