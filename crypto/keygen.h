// RSA key generation for the key tool (the server itself never generates
// keys). Primes come from a sieved odd range tested by Miller-Rabin.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "crypto/bignum.h"
#include "crypto/rsa.h"

// Fills out with len bytes of operating-system randomness; false on failure.
using keygen_random_source = std::function<bool(uint8_t* out, size_t len)>;

constexpr unsigned RSA_KEYGEN_MIN_BITS = 128;

// Generates a key of exactly `bits` modulus bits (RSA_KEYGEN_MIN_BITS ..
// 4096) with public exponent e (odd, >= 3): p and q of half size each with
// their top two bits set, p > q, gcd(e, p-1) = gcd(e, q-1) = 1,
// d = e^-1 mod lcm(p-1, q-1), the CRT values, every field right-aligned.
// False on bad arguments or a failing random source; out is then cleared.
[[nodiscard]] bool rsa_generate_key(rsa_private_key& out, unsigned bits, uint32_t e,
                                    const keygen_random_source& random);

// Miller-Rabin rounds that bring the chance of a random `bits`-bit
// composite passing below 2^-100.
int miller_rabin_rounds(int bits);

// Miller-Rabin with `rounds` random bases; n odd and > 3. False when n is
// composite or the random source fails.
[[nodiscard]] bool is_probable_prime(const bignum& n, int rounds, const keygen_random_source& random);
