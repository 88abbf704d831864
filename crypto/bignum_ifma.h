// Montgomery arithmetic in radix 2^52 on AVX-512 IFMA, used in place of the
// 64-bit kernels when the processor has it. Numbers are arrays of
// `lanes()` 52-bit digits (least significant first, unused digits zero),
// 64-byte aligned. Products are "almost" reduced: inputs and outputs stay
// below 2m, which needs 4m < R = 2^(52 L); only conversion back to a
// bignum reduces fully, so results match the 64-bit kernels exactly.
#pragma once
#include <cstdint>

#include "crypto/bignum.h"

// Digits for a 4096-bit modulus: ceil((4096 + 2) / 52) = 79, in 10 vectors.
constexpr int IFMA_MAX_DIGITS = 80;

struct ifma_ctx {
  int L = 0;  // digits used, R = 2^(52 L)
  int K = 0;  // 8-digit vectors per number
  // One spare vector of zeros: the kernel also reads m shifted by a digit.
  alignas(64) uint64_t m[IFMA_MAX_DIGITS + 8] = {};
  alignas(64) uint64_t rr[IFMA_MAX_DIGITS] = {};  // R^2 mod m
  uint64_t k0 = 0;                                // -m^-1 mod 2^52
  // Digits the kernel reads and writes; buffers hold at least this many.
  int lanes() const { return 8 * K; }
};

// Whether this processor runs the IFMA kernels.
bool ifma_available();

// False unless m is odd, > 1 and at most 4096 bits (or IFMA is missing).
[[nodiscard]] bool ifma_init(ifma_ctx& ctx, const bignum& m);
// Into the domain (a below m) and back out (fully reduced).
void ifma_to(uint64_t* out, const bignum& a, const ifma_ctx& ctx);
void ifma_from(bignum& out, const uint64_t* a, const ifma_ctx& ctx);
// Plain digits (no domain change): `lanes` 52-bit digits of a, and back.
void ifma_to_digits(uint64_t* out, const bignum& a, int lanes);
void ifma_from_digits(bignum& out, const uint64_t* digits, int lanes);
// r = a * b / R, almost reduced; r may alias a or b.
void ifma_mul(uint64_t* r, const uint64_t* a, const uint64_t* b, const ifma_ctx& ctx);
// Two independent products in one pass, so the latency of one hides behind
// the other. REQUIRES: c1.L == c2.L (hence the same K).
void ifma_mul2(uint64_t* r1, const uint64_t* a1, const uint64_t* b1, const ifma_ctx& c1, uint64_t* r2,
               const uint64_t* a2, const uint64_t* b2, const ifma_ctx& c2);
// dst = entry s of `entries` numbers stored `stride` words apart from tab,
// reading every entry in full so the access pattern hides s. REQUIRES:
// IFMA available, every entry and dst 64-byte aligned, lanes a multiple of 8.
void ifma_select(uint64_t* dst, const uint64_t* tab, size_t stride, int entries, unsigned s, int lanes);
