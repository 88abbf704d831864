// Two Montgomery products modulo two different moduli in one set of 512-bit
// vectors, for the two halves of a CRT exponentiation. Each vector holds four
// digits of each number: digit j of number s sits at word
// 8 (j / 4) + 4 s + j % 4. With 20-digit halves (1024-bit primes) that fills
// five vectors exactly, where two separate numbers would need three vectors
// each with four digits unused, and the product instructions are the bound.
// Values stay below 2m between products, as with ifma_mul.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/bignum.h"
#include "crypto/bignum_ifma.h"

// A pair of halves of up to 40 digits each (2048-bit moduli), in 10 vectors.
constexpr int IFMA_PAIR_MAX_VECTORS = 10;
constexpr int IFMA_PAIR_MAX_WORDS = 8 * IFMA_PAIR_MAX_VECTORS;

struct ifma_pair_ctx {
  int L = 0;   // digits per number (the larger half's), R = 2^(52 L) for both
  int KV = 0;  // vectors per pair, ceil(L / 4)
  alignas(64) uint64_t m[IFMA_PAIR_MAX_WORDS] = {};   // both moduli
  alignas(64) uint64_t m1[IFMA_PAIR_MAX_WORDS] = {};  // both moduli one digit down
  alignas(64) uint64_t rr[IFMA_PAIR_MAX_WORDS] = {};  // R^2 mod m, each
  uint64_t k0[2] = {};                                // -m^-1 mod 2^52, each
  uint64_t m0[2] = {};                                // digit 0 of each modulus
  int words() const { return 8 * KV; }
};

// Digits a number below m takes in either IFMA layout: 4m < 2^(52 L).
int ifma_digits_for(const bignum& m);
// False unless both moduli suit ifma_init and each has at most 2048 bits.
[[nodiscard]] bool ifma_pair_init(ifma_pair_ctx& ctx, const bignum& m1, const bignum& m2);
// Into the domain (a1 below m1, a2 below m2) and back out (fully reduced).
void ifma_pair_to(uint64_t* out, const bignum& a1, const bignum& a2, const ifma_pair_ctx& ctx);
void ifma_pair_from(bignum& out1, bignum& out2, const uint64_t* a, const ifma_pair_ctx& ctx);
// r = a * b / R for both numbers, almost reduced; r may alias a or b.
void ifma_pair_mul(uint64_t* r, const uint64_t* a, const uint64_t* b, const ifma_pair_ctx& ctx);
// dst = entry s1 of `entries` pairs for the first number and entry s2 for the
// second, reading every entry in full so the access pattern hides both.
// REQUIRES: words a multiple of 8, at most IFMA_PAIR_MAX_WORDS.
void ifma_pair_select(uint64_t* dst, const uint64_t* tab, size_t stride, int entries, unsigned s1, unsigned s2,
                      int words);
