// Paired almost-Montgomery multiplication in radix 2^52, two numbers per
// vector (four digits of each), word by word over the digits of b.
//
// Per digit b_i both sums R + a b_i + m y_i are divided by 2^52 at once:
//   R' = R / 2^52 + lo(a' b_i) + hi(a b_i) + lo(m' y_i) + hi(m y_i)
// with a', m' one digit down. Digit 0 of R' is only ever read again to form
// the next y, so the carry out of digit 0 stays in a general register and
// joins the vectors once, after the last digit. Lanes stay below 2^61 for
// the reason given in bignum_ifma.cpp.
#include "crypto/bignum_ifma_pair.h"

#include "crypto/ifma_target.h"

#include <algorithm>

#include "crypto/wide_int.h"

namespace {

constexpr uint64_t MASK52 = (uint64_t(1) << 52) - 1;
// Lanes 0-3 hold the first number's digits, lanes 4-7 the second's.
constexpr __mmask8 SECOND = 0xF0;

IFMA_TARGET inline __m512i pair_set1(uint64_t x0, uint64_t x1) {
  return _mm512_mask_blend_epi64(SECOND, _mm512_set1_epi64(int64_t(x0)), _mm512_set1_epi64(int64_t(x1)));
}

// Each number one digit down: digits 1-3 of cur and digit 0 of next.
IFMA_TARGET inline __m512i down1(__m512i cur, __m512i next) {
  return _mm512_permutex2var_epi64(cur, _mm512_set_epi64(12, 7, 6, 5, 8, 3, 2, 1), next);
}

// Each number one digit up: digit 3 of prev and digits 0-2 of cur.
IFMA_TARGET inline __m512i up1(__m512i cur, __m512i prev) {
  return _mm512_permutex2var_epi64(cur, _mm512_set_epi64(6, 5, 4, 15, 2, 1, 0, 11), prev);
}

// Digit j (0 or 1) of number s in the vector.
IFMA_TARGET inline uint64_t lane(__m512i v, int s, int j) {
  const __m128i half = s ? _mm512_extracti32x4_epi32(v, 2) : _mm512_castsi512_si128(v);
  return uint64_t(j ? _mm_extract_epi64(half, 1) : _mm_cvtsi128_si64(half));
}

// Digits below 2^52 for both numbers: as in bignum_ifma.cpp, one pass of
// carries and then the single-bit ripples, each number's lanes gathered into
// its own bit mask (four bits per vector).
template <int KV>
IFMA_TARGET inline void normalize(__m512i (&R)[KV]) {
  const __m512i mask = _mm512_set1_epi64(int64_t(MASK52));
  __m512i C[KV];
#pragma GCC unroll 16
  for (int k = 0; k < KV; k++) {
    C[k] = _mm512_srli_epi64(R[k], 52);
    R[k] = _mm512_and_si512(R[k], mask);
  }
#pragma GCC unroll 16
  for (int k = KV - 1; k >= 0; k--) R[k] = _mm512_add_epi64(R[k], up1(C[k], k ? C[k - 1] : _mm512_setzero_si512()));

  uint64_t g[2] = {0, 0}, p[2] = {0, 0};
#pragma GCC unroll 16
  for (int k = 0; k < KV; k++) {
    const unsigned gk = _mm512_cmpgt_epu64_mask(R[k], mask), pk = _mm512_cmpeq_epu64_mask(R[k], mask);
    for (int s = 0; s < 2; s++) {
      g[s] |= uint64_t((gk >> (4 * s)) & 15u) << (4 * k);
      p[s] |= uint64_t((pk >> (4 * s)) & 15u) << (4 * k);
    }
  }
  const uint64_t carry0 = ((g[0] << 1) + p[0]) ^ p[0], carry1 = ((g[1] << 1) + p[1]) ^ p[1];
  const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 16
  for (int k = 0; k < KV; k++) {
    const __mmask8 mk = __mmask8(((carry0 >> (4 * k)) & 15u) | (((carry1 >> (4 * k)) & 15u) << 4));
    R[k] = _mm512_and_si512(_mm512_mask_add_epi64(R[k], mk, R[k], one), mask);
  }
}

template <int KV>
IFMA_TARGET void pair_amm(uint64_t* r, const uint64_t* a, const uint64_t* b, const ifma_pair_ctx& c) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i A[KV], A1[KV], R[KV];
#pragma GCC unroll 16
  for (int k = 0; k < KV; k++) {
    A[k] = _mm512_load_si512(a + 8 * k);
    R[k] = zero;
  }
#pragma GCC unroll 16
  for (int k = 0; k < KV; k++) A1[k] = down1(A[k], k + 1 < KV ? A[k + 1] : zero);
  // Digit 0 of each sum runs in general registers, ahead of the vectors: it
  // needs digit 1 of the previous R, read a whole step before it is due, so
  // the chain from y_i to y_i+1 has no trip between the two register files.
  const uint64_t a0[2] = {a[0], a[4]}, a1[2] = {a[1], a[5]};
  const uint64_t m1[2] = {c.m[1], c.m[5]}, k0[2] = {c.k0[0], c.k0[1]}, m0[2] = {c.m0[0], c.m0[1]};
  uint64_t x[2] = {0, 0};
  // Unrolled so that one step's products overlap the next step's digit 0.
#pragma GCC unroll 4
  for (int i = 0; i < c.L; i++) {
    const uint64_t* bi = b + 8 * (i / 4) + i % 4;
    const __m512i B = pair_set1(bi[0], bi[4]);
    uint64_t y[2];
#pragma GCC unroll 2
    for (int s = 0; s < 2; s++) {
      const uint64_t d1 = lane(R[0], s, 1), bs = bi[4 * s];
      const u128 ab = u128(a0[s]) * bs;
      const uint64_t r0 = x[s] + (uint64_t(ab) & MASK52);
      y[s] = (r0 * k0[s]) & MASK52;
      const u128 my = u128(m0[s]) * y[s];
      // r0 + lo52(m0 y) is a multiple of 2^52 by the choice of y.
      const uint64_t carry = (r0 + (uint64_t(my) & MASK52)) >> 52;
      x[s] = d1 + ((a1[s] * bs) & MASK52) + uint64_t(ab >> 52) + ((m1[s] * y[s]) & MASK52) + uint64_t(my >> 52) +
             carry;
    }
    const __m512i Y = pair_set1(y[0], y[1]);
#pragma GCC unroll 16
    for (int k = 0; k < KV; k++) {
      // Every product lands in X, which R meets only at the end of the step.
      __m512i X = _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(zero, A1[k], B), A[k], B);
      X = _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(X, _mm512_load_si512(c.m1 + 8 * k), Y),
                                _mm512_load_si512(c.m + 8 * k), Y);
      R[k] = _mm512_add_epi64(down1(R[k], k + 1 < KV ? R[k + 1] : zero), X);
    }
  }
  // Digit 0 of the vectors lacks the carries; the general registers have it.
  R[0] = _mm512_mask_mov_epi64(R[0], 0x11, pair_set1(x[0], x[1]));
  normalize<KV>(R);
#pragma GCC unroll 16
  for (int k = 0; k < KV; k++) _mm512_store_si512(r + 8 * k, R[k]);
}

// Word of digit j of number s.
inline int word_of(int j, int s) { return 8 * (j / 4) + 4 * s + j % 4; }

void interleave(uint64_t* out, const uint64_t* d0, const uint64_t* d1, int L, int words) {
  for (int w = 0; w < words; w++) out[w] = 0;
  for (int j = 0; j < L; j++) {
    out[word_of(j, 0)] = d0[j];
    out[word_of(j, 1)] = d1[j];
  }
}

}  // namespace

int ifma_digits_for(const bignum& m) { return (bn_bits(m) + 2 + 51) / 52; }

bool ifma_pair_init(ifma_pair_ctx& ctx, const bignum& m1, const bignum& m2) {
  const bignum* ms[2] = {&m1, &m2};
  for (const bignum* m : ms)
    if (!ifma_available() || !bn_is_odd(*m) || bn_is_one(*m) || bn_bits(*m) > 2048) return false;
  ctx = ifma_pair_ctx{};
  // The wider half sets R for both: 4m < R holds for the narrower one too.
  ctx.L = std::max(ifma_digits_for(m1), ifma_digits_for(m2));
  ctx.KV = (ctx.L + 3) / 4;
  uint64_t d[2][IFMA_MAX_DIGITS + 1] = {}, rr[2][IFMA_MAX_DIGITS] = {};
  for (int s = 0; s < 2; s++) {
    ifma_to_digits(d[s], *ms[s], ctx.L);
    uint64_t inv = ms[s]->d[0];
    for (int i = 0; i < 5; i++) inv *= 2 - ms[s]->d[0] * inv;
    ctx.k0[s] = (uint64_t(0) - inv) & MASK52;
    ctx.m0[s] = d[s][0];
    bignum pow, rem;
    const int bit = 104 * ctx.L;
    pow.n = bit / 64 + 1;
    pow.d[bit / 64] = uint64_t(1) << (bit % 64);
    if (!bn_mod(rem, pow, *ms[s])) return false;
    ifma_to_digits(rr[s], rem, ctx.L);
  }
  interleave(ctx.m, d[0], d[1], ctx.L, ctx.words());
  interleave(ctx.m1, d[0] + 1, d[1] + 1, ctx.L, ctx.words());
  interleave(ctx.rr, rr[0], rr[1], ctx.L, ctx.words());
  return true;
}

void ifma_pair_to(uint64_t* out, const bignum& a1, const bignum& a2, const ifma_pair_ctx& ctx) {
  uint64_t d[2][IFMA_MAX_DIGITS];
  alignas(64) uint64_t x[IFMA_PAIR_MAX_WORDS];
  ifma_to_digits(d[0], a1, ctx.L);
  ifma_to_digits(d[1], a2, ctx.L);
  interleave(x, d[0], d[1], ctx.L, ctx.words());
  ifma_pair_mul(out, x, ctx.rr, ctx);
  bn_wipe_limbs(d[0], size_t(2 * IFMA_MAX_DIGITS));
  bn_wipe_limbs(x, size_t(ctx.words()));
}

void ifma_pair_from(bignum& out1, bignum& out2, const uint64_t* a, const ifma_pair_ctx& ctx) {
  alignas(64) uint64_t one[IFMA_PAIR_MAX_WORDS] = {};
  alignas(64) uint64_t x[IFMA_PAIR_MAX_WORDS];
  uint64_t d[IFMA_MAX_DIGITS];
  one[word_of(0, 0)] = one[word_of(0, 1)] = 1;
  ifma_pair_mul(x, a, one, ctx);
  bignum* outs[2] = {&out1, &out2};
  for (int s = 0; s < 2; s++) {
    for (int j = 0; j < ctx.L; j++) d[j] = x[word_of(j, s)];
    ifma_from_digits(*outs[s], d, ctx.L);
    // a * 1 / R is at most m; m itself stands for zero.
    for (int j = 0; j < ctx.L; j++) d[j] = ctx.m[word_of(j, s)];
    bignum m;
    ifma_from_digits(m, d, ctx.L);
    if (bn_cmp(*outs[s], m) >= 0) (void)bn_sub(*outs[s], *outs[s], m);
  }
  bn_wipe_limbs(x, size_t(ctx.words()));
  bn_wipe_limbs(d, size_t(IFMA_MAX_DIGITS));
}

void ifma_pair_mul(uint64_t* r, const uint64_t* a, const uint64_t* b, const ifma_pair_ctx& ctx) {
  switch (ctx.KV) {
    case 1: pair_amm<1>(r, a, b, ctx); break;
    case 2: pair_amm<2>(r, a, b, ctx); break;
    case 3: pair_amm<3>(r, a, b, ctx); break;
    case 4: pair_amm<4>(r, a, b, ctx); break;
    case 5: pair_amm<5>(r, a, b, ctx); break;
    case 6: pair_amm<6>(r, a, b, ctx); break;
    case 7: pair_amm<7>(r, a, b, ctx); break;
    case 8: pair_amm<8>(r, a, b, ctx); break;
    case 9: pair_amm<9>(r, a, b, ctx); break;
    default: pair_amm<10>(r, a, b, ctx); break;
  }
}

namespace {

// The selection with the pair's vectors held in registers across the scan.
template <int KV>
IFMA_TARGET void select_kv(uint64_t* dst, const uint64_t* tab, size_t stride, int entries, unsigned s1,
                           unsigned s2) {
  __m512i acc[KV];
#pragma GCC unroll 16
  for (int v = 0; v < KV; v++) acc[v] = _mm512_setzero_si512();
  for (int k = 0; k < entries; k++) {
    // All ones where this entry is wanted, zero otherwise, without a branch.
    const uint64_t w1 = uint64_t(0) - uint64_t(((unsigned(k) ^ s1) - 1u) >> 31);
    const uint64_t w2 = uint64_t(0) - uint64_t(((unsigned(k) ^ s2) - 1u) >> 31);
    const __m512i want = pair_set1(w1, w2);
    const uint64_t* entry = tab + size_t(k) * stride;
#pragma GCC unroll 16
    for (int v = 0; v < KV; v++)
      acc[v] = _mm512_or_si512(acc[v], _mm512_and_si512(_mm512_load_si512(entry + 8 * v), want));
  }
#pragma GCC unroll 16
  for (int v = 0; v < KV; v++) _mm512_store_si512(dst + 8 * v, acc[v]);
}

}  // namespace

void ifma_pair_select(uint64_t* dst, const uint64_t* tab, size_t stride, int entries, unsigned s1, unsigned s2,
                      int words) {
  switch (words / 8) {
    case 1: select_kv<1>(dst, tab, stride, entries, s1, s2); break;
    case 2: select_kv<2>(dst, tab, stride, entries, s1, s2); break;
    case 3: select_kv<3>(dst, tab, stride, entries, s1, s2); break;
    case 4: select_kv<4>(dst, tab, stride, entries, s1, s2); break;
    case 5: select_kv<5>(dst, tab, stride, entries, s1, s2); break;
    case 6: select_kv<6>(dst, tab, stride, entries, s1, s2); break;
    case 7: select_kv<7>(dst, tab, stride, entries, s1, s2); break;
    case 8: select_kv<8>(dst, tab, stride, entries, s1, s2); break;
    case 9: select_kv<9>(dst, tab, stride, entries, s1, s2); break;
    default: select_kv<10>(dst, tab, stride, entries, s1, s2); break;
  }
}
