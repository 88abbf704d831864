// Kernel choice beneath mod_exp, exposed so tests can run every kernel the
// processor has and compare them; production code calls mod_exp.
#pragma once
#include "crypto/bignum.h"
#include "crypto/random.h"

enum class mod_exp_kernel {
  automatic,  // IFMA when the processor has it, else 64-bit limbs
  limbs64,
  ifma,       // falls back to limbs64 when the processor lacks IFMA
};

[[nodiscard]] int mod_exp_using(mod_exp_kernel kernel, bignum& out, const bignum& b, const bignum& e,
                                const bignum& m, random_state* rs);

// out1 = b1^e1 mod m1 and out2 = b2^e2 mod m2, both masked, with the masks
// drawn in that order: the same results and the same generator use as two
// masked mod_exp calls. With IFMA the two run interleaved: in one set of
// vectors where that packs their digits tighter (1024- and 2048-bit keys),
// else as two streams when they have one digit count. Returns the first
// failing code, else 0.
[[nodiscard]] int mod_exp_masked_pair(mod_exp_kernel kernel, bignum& out1, const bignum& b1, const bignum& e1,
                                      const bignum& m1, bignum& out2, const bignum& b2, const bignum& e2,
                                      const bignum& m2, random_state& rs);

// Whether mod_exp_masked_pair runs these halves interleaved in one set of
// vectors (the only path that rsa_private_cache serves).
bool mod_exp_pair_interleaves(const bignum& m1, const bignum& m2);

struct rsa_private_cache;
// mod_exp_masked_pair on the interleaved path, with the masks taken from
// cache (refilled from rs when empty). REQUIRES: cache.pc set up for m1 and
// m2, which mod_exp_pair_interleaves allows. The results are the same.
[[nodiscard]] int mod_exp_masked_pair_cached(rsa_private_cache& cache, bignum& out1, const bignum& b1,
                                             const bignum& e1, const bignum& m1, bignum& out2, const bignum& b2,
                                             const bignum& e2, const bignum& m2, random_state& rs);
