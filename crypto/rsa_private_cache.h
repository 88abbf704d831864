// Per-key working state of the private operation, kept beside the key in
// the node's crypto state: the Montgomery set-up of both primes and a batch
// of masks. Every operation still takes a mask pair of its own, drawn fresh
// from the generator and used once; only the inversion is shared: a batch of
// r_1 ... r_n is inverted as one product (one inversion per prime), and each
// r_j^-1 is then peeled off with products. The masks are independent draws
// as before, so the masking is as strong as with one inversion each.
#pragma once
#include <cstdint>

#include "crypto/bignum_ifma_pair.h"
#include "crypto/random.h"
#include "crypto/rsa.h"

// Masks drawn per batch: two inversions per this many operations.
constexpr int RSA_MASK_BATCH = 16;

struct rsa_private_cache {
  rsa_private_cache() = default;
  rsa_private_cache(const rsa_private_cache&) = delete;
  rsa_private_cache& operator=(const rsa_private_cache&) = delete;
  ~rsa_private_cache() { wipe(); }
  // Forgets the key and every mask left.
  void wipe();

  bool bound = false;       // prime and usable describe a key
  bool usable = false;      // the key's halves suit the paired IFMA kernel
  uint8_t prime[2][256] = {};  // the key the set-up belongs to
  ifma_pair_ctx pc;
  int left = 0;  // unused masks, taken from the end
  // Both halves' masks and inverses, in pc's domain and layout.
  alignas(64) uint64_t r[RSA_MASK_BATCH][IFMA_PAIR_MAX_WORDS] = {};
  alignas(64) uint64_t rinv[RSA_MASK_BATCH][IFMA_PAIR_MAX_WORDS] = {};
};

// rsa_private_decrypt with the state kept in cache (bound to key on first
// use and again whenever the key changes). Same results and errors; a key
// that the cache cannot serve takes the path without it.
[[nodiscard]] int rsa_private_decrypt_cached(uint8_t* out, int* out_len, const uint8_t* in, int in_len,
                                             const rsa_private_key& key, rsa_private_cache& cache,
                                             random_state& rs);
