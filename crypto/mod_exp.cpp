// Modular exponentiation with 2-bit windows taken from the top of the
// exponent down, over either Montgomery kernel (64-bit limbs or IFMA).
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "common/wipe.h"
#include "crypto/bignum_ifma.h"
#include "crypto/mod_exp_internal.h"
#include "crypto/rsa.h"

namespace {

// Bytes of the masking draw: wider than any modulus so that r mod m is
// close to uniform.
constexpr size_t MASK_DRAW_BYTES = 516;
// A prime modulus rejects a draw only when it is 0 mod m, so a few attempts
// suffice; the bound only stops a pathological modulus from spinning.
constexpr int MASK_ATTEMPTS = 64;
// Words of a number in either domain.
constexpr int MAX_WORDS = IFMA_MAX_DIGITS > BN_MONT_MAX_LIMBS ? IFMA_MAX_DIGITS : BN_MONT_MAX_LIMBS;

struct limbs64_engine {
  mont_ctx ctx;
  bool init(const bignum& m) { return mont_init(ctx, m); }
  int words() const { return ctx.n; }
  void to(uint64_t* o, const bignum& a) const { mont_to(o, a, ctx); }
  void from(bignum& o, const uint64_t* a) const { mont_from(o, a, ctx); }
  void mul(uint64_t* r, const uint64_t* a, const uint64_t* b) const { mont_mul(r, a, b, ctx); }
  void sqr(uint64_t* r, const uint64_t* a) const { mont_sqr(r, a, ctx); }
  void one(uint64_t* o) const { std::memcpy(o, ctx.one, size_t(ctx.n) * 8); }
};

struct ifma_engine {
  ifma_ctx ctx;
  bool init(const bignum& m) { return ifma_init(ctx, m); }
  int words() const { return ctx.lanes(); }
  void to(uint64_t* o, const bignum& a) const { ifma_to(o, a, ctx); }
  void from(bignum& o, const uint64_t* a) const { ifma_from(o, a, ctx); }
  void mul(uint64_t* r, const uint64_t* a, const uint64_t* b) const { ifma_mul(r, a, b, ctx); }
  void sqr(uint64_t* r, const uint64_t* a) const { ifma_mul(r, a, a, ctx); }
  void one(uint64_t* o) const {
    bignum v;
    bn_set_u64(v, 1);
    ifma_to(o, v, ctx);
  }
};

// The working set of one exponentiation, in the engine's domain.
struct exp_state {
  alignas(64) uint64_t tab[4][MAX_WORDS];  // masked: r * b^s; plain: b^s (tab[0] unused)
  alignas(64) uint64_t t[MAX_WORDS];
  alignas(64) uint64_t rinv[MAX_WORDS];
  alignas(64) uint64_t rinv4[MAX_WORDS];
  alignas(64) uint64_t sel[MAX_WORDS];

  // Every array is written before it is read, so only the words in use
  // ever hold anything to wipe.
  void wipe(int words) {
    for (uint64_t* p : {tab[0], tab[1], tab[2], tab[3], t, rinv, rinv4, sel}) bn_wipe_limbs(p, size_t(words));
  }
};

// Windows of the exponent from the most significant one down; leading zero
// bit pairs are skipped.
int window_count(const bignum& e) { return (bn_bits(e) + 1) / 2; }
inline unsigned window_at(const bignum& e, int w) { return unsigned(e.d[w / 32] >> (2 * (w % 32))) & 3; }

// dst = tab[s], reading every entry so the access pattern hides s.
void select_entry(uint64_t* dst, const uint64_t (*tab)[MAX_WORDS], unsigned s, int words) {
  uint64_t mask[4];
  for (unsigned k = 0; k < 4; k++) mask[k] = uint64_t(0) - uint64_t((unsigned(k ^ s) - 1u) >> 31);
  for (int i = 0; i < words; i++)
    dst[i] = (tab[0][i] & mask[0]) | (tab[1][i] & mask[1]) | (tab[2][i] & mask[2]) | (tab[3][i] & mask[3]);
}

// Draws r in [1, m) with an inverse mod m. A zero r, or one sharing a
// factor with m, could not be undone at the end, so it is drawn again.
int draw_mask(bignum& r, bignum& rinv, const bignum& m, random_state& rs) {
  uint8_t raw[MASK_DRAW_BYTES];
  bignum wide;
  int rc = RSA_ERR_DATA;
  for (int attempt = 0; attempt < MASK_ATTEMPTS; attempt++) {
    if (random_generate(rs, raw, sizeof raw) != 0) {
      rc = RANDOM_ERR_UNSEEDED;
      break;
    }
    if (!bn_from_bytes(wide, raw, sizeof raw) || !bn_mod(r, wide, m)) break;
    if (bn_is_zero(r) || !bn_mod_inverse(rinv, r, m)) continue;
    rc = 0;
    break;
  }
  secure_wipe(raw, sizeof raw);
  bn_wipe(wide);
  return rc;
}

// Masked set-up: draws r and fills r, r*b, r*b^2, r*b^3, r^-1 and r^-4;
// t starts as r.
template <class E>
int masked_setup(const E& eng, exp_state& x, const bignum& base, const bignum& m, random_state& rs) {
  bignum r, rinv;
  int rc = draw_mask(r, rinv, m, rs);
  if (rc == 0) {
    const int w = eng.words();
    uint64_t* bm = x.sel;  // b in the domain; sel is free until the loop
    eng.to(x.tab[0], r);
    eng.to(x.rinv, rinv);
    eng.to(bm, base);
    eng.mul(x.tab[1], x.tab[0], bm);
    eng.mul(x.tab[2], x.tab[1], bm);
    eng.mul(x.tab[3], x.tab[2], bm);
    eng.sqr(x.rinv4, x.rinv);
    eng.sqr(x.rinv4, x.rinv4);
    std::memcpy(x.t, x.tab[0], size_t(w) * 8);
  }
  bn_wipe(r);
  bn_wipe(rinv);
  return rc;
}

// t = r * b^(exponent so far) after every window; each window costs two
// squarings and two multiplications whatever its bits.
template <class E>
void masked_window(const E& eng, exp_state& x, unsigned s) {
  eng.sqr(x.t, x.t);
  eng.sqr(x.t, x.t);
  select_entry(x.sel, x.tab, s, eng.words());
  eng.mul(x.t, x.t, x.sel);
  eng.mul(x.t, x.t, x.rinv4);
}

template <class E>
int run_single(E& eng, bignum& out, const bignum& base, const bignum& e, const bignum& m, random_state* rs) {
  exp_state x;
  int rc = 0;
  const int windows = window_count(e);
  if (!rs) {
    // Public data only: the exponent may steer branches.
    eng.to(x.tab[1], base);
    eng.sqr(x.tab[2], x.tab[1]);
    eng.mul(x.tab[3], x.tab[2], x.tab[1]);
    eng.one(x.t);
    for (int w = windows - 1; w >= 0; w--) {
      unsigned s = window_at(e, w);
      eng.sqr(x.t, x.t);
      eng.sqr(x.t, x.t);
      if (s) eng.mul(x.t, x.t, x.tab[s]);
    }
  } else {
    rc = masked_setup(eng, x, base, m, *rs);
    if (rc == 0) {
      for (int w = windows - 1; w >= 0; w--) masked_window(eng, x, window_at(e, w));
      eng.mul(x.t, x.t, x.rinv);
    }
  }
  if (rc == 0) eng.from(out, x.t);
  x.wipe(eng.words());
  return rc;
}

bool use_ifma(mod_exp_kernel kernel) { return kernel != mod_exp_kernel::limbs64 && ifma_available(); }

bool modulus_usable(const bignum& m) { return bn_bits(m) <= int(RSA_MAX_BITS) && bn_is_odd(m) && !bn_is_one(m); }

}  // namespace

int mod_exp_using(mod_exp_kernel kernel, bignum& out, const bignum& b, const bignum& e, const bignum& m,
                  random_state* rs) {
  if (!modulus_usable(m)) return RSA_ERR_DATA;
  bignum base;
  if (!bn_mod(base, b, m)) return RSA_ERR_DATA;
  int rc = RSA_ERR_DATA;
  if (use_ifma(kernel)) {
    ifma_engine eng;
    if (eng.init(m)) rc = run_single(eng, out, base, e, m, rs);
  } else {
    limbs64_engine eng;
    if (eng.init(m)) rc = run_single(eng, out, base, e, m, rs);
  }
  bn_wipe(base);
  return rc;
}

int mod_exp(bignum& out, const bignum& b, const bignum& e, const bignum& m, random_state* rs) {
  return mod_exp_using(mod_exp_kernel::automatic, out, b, e, m, rs);
}

int mod_exp_masked_pair(mod_exp_kernel kernel, bignum& out1, const bignum& b1, const bignum& e1,
                        const bignum& m1, bignum& out2, const bignum& b2, const bignum& e2, const bignum& m2,
                        random_state& rs) {
  ifma_engine eng1, eng2;
  const bool paired = use_ifma(kernel) && modulus_usable(m1) && modulus_usable(m2) && eng1.init(m1) &&
                      eng2.init(m2) && eng1.ctx.L == eng2.ctx.L;
  if (!paired) {
    int rc = mod_exp_using(kernel, out1, b1, e1, m1, &rs);
    return rc ? rc : mod_exp_using(kernel, out2, b2, e2, m2, &rs);
  }
  bignum base1, base2;
  exp_state x1, x2;
  int rc = bn_mod(base1, b1, m1) && bn_mod(base2, b2, m2) ? 0 : RSA_ERR_DATA;
  if (rc == 0) rc = masked_setup(eng1, x1, base1, m1, rs);
  if (rc == 0) rc = masked_setup(eng2, x2, base2, m2, rs);
  if (rc == 0) {
    // The shorter exponent runs extra leading zero windows; each keeps
    // t = r * b^(exponent so far), so its result does not change.
    const int windows = std::max(window_count(e1), window_count(e2));
    const int words = eng1.words();
    for (int w = windows - 1; w >= 0; w--) {
      ifma_mul2(x1.t, x1.t, x1.t, eng1.ctx, x2.t, x2.t, x2.t, eng2.ctx);
      ifma_mul2(x1.t, x1.t, x1.t, eng1.ctx, x2.t, x2.t, x2.t, eng2.ctx);
      select_entry(x1.sel, x1.tab, window_at(e1, w), words);
      select_entry(x2.sel, x2.tab, window_at(e2, w), words);
      ifma_mul2(x1.t, x1.t, x1.sel, eng1.ctx, x2.t, x2.t, x2.sel, eng2.ctx);
      ifma_mul2(x1.t, x1.t, x1.rinv4, eng1.ctx, x2.t, x2.t, x2.rinv4, eng2.ctx);
    }
    ifma_mul2(x1.t, x1.t, x1.rinv, eng1.ctx, x2.t, x2.t, x2.rinv, eng2.ctx);
    eng1.from(out1, x1.t);
    eng2.from(out2, x2.t);
  }
  x1.wipe(eng1.words());
  x2.wipe(eng2.words());
  bn_wipe(base1);
  bn_wipe(base2);
  return rc;
}
