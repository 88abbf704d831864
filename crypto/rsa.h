// RSA with PKCS #1 v1.5 encryption blocks (block type 2). Numbers in the key
// records are unsigned big-endian integers right-aligned in their fields.
#pragma once
#include <cstdint>

#include "crypto/bignum.h"
#include "crypto/random.h"

enum { RSA_ERR_DATA = 1025, RSA_ERR_LENGTH = 1030 };

// Largest modulus the key fields hold.
constexpr unsigned RSA_MAX_BITS = 4096;
constexpr unsigned RSA_MAX_BYTES = RSA_MAX_BITS / 8;

struct rsa_public_key {
  uint32_t bits = 0;  // modulus length; 0 means no key
  uint8_t modulus[512] = {};
  uint8_t exponent[512] = {};
};

struct rsa_private_key {
  uint32_t bits = 0;  // modulus length; 0 means no key
  uint8_t modulus[512] = {};
  uint8_t public_exponent[512] = {};
  uint8_t exponent[512] = {};           // d; unused by the CRT decryption
  uint8_t prime[2][256] = {};           // p, q
  uint8_t prime_exponent[2][256] = {};  // d mod (p-1), d mod (q-1)
  uint8_t coefficient[256] = {};        // q^-1 mod p
};

// The public half of a private key (bits, modulus and public exponent).
rsa_public_key rsa_public_part(const rsa_private_key& key);

// Encrypts in_len bytes to exactly k = (bits + 7) / 8 bytes at out (room for
// k bytes; 512 always suffices) and stores k in *out_len. Results:
// 0; RSA_ERR_LENGTH when in_len + 11 > k; RSA_ERR_DATA when the key is
// unusable (more than 4096 bits, an even modulus, or a modulus wider than
// k bytes) or the padded block is not below the modulus;
// RANDOM_ERR_UNSEEDED when the padding cannot be drawn.
[[nodiscard]] int rsa_public_encrypt(uint8_t* out, int* out_len, const uint8_t* in, int in_len,
                                     const rsa_public_key& key, random_state& rs);

// Decrypts an input of at most k bytes (shorter inputs are smaller integers)
// with the masked CRT path; the message goes to out (room for k - 11 bytes;
// 501 always suffices) and its length to *out_len. Results: 0;
// RSA_ERR_LENGTH when in_len > k; RSA_ERR_DATA when the key's fields do not
// form a usable key, the input is not below the modulus, or the block is not
// a valid type 2 block; RANDOM_ERR_UNSEEDED when the mask cannot be drawn.
[[nodiscard]] int rsa_private_decrypt(uint8_t* out, int* out_len, const uint8_t* in, int in_len,
                                      const rsa_private_key& key, random_state& rs);

// out = b^e mod m for an odd m > 1 of at most 4096 bits (b is reduced first).
// With rs the exponentiation is masked by a random r (every window costs the
// same and every intermediate value carries r); without it runs plainly.
// Both give the same result. Returns 0, RSA_ERR_DATA for an unusable
// modulus, or RANDOM_ERR_UNSEEDED when the mask cannot be drawn.
[[nodiscard]] int mod_exp(bignum& out, const bignum& b, const bignum& e, const bignum& m,
                          random_state* rs);
