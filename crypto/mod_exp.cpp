// Modular exponentiation with windows taken from the top of the exponent
// down, over either Montgomery kernel (64-bit limbs or IFMA): 2-bit windows
// for public data, MASK_WINDOW_BITS-bit windows under the mask.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "common/wipe.h"
#include "crypto/bignum_ifma.h"
#include "crypto/bignum_ifma_pair.h"
#include "crypto/mod_exp_internal.h"
#include "crypto/rsa_private_cache.h"
#include "crypto/rsa.h"

namespace {

// Bytes of the masking draw beyond the modulus: 128 bits more keep r mod m
// within 2^-128 of uniform.
constexpr size_t MASK_DRAW_EXTRA = 16;
constexpr size_t MASK_DRAW_BYTES = RSA_MAX_BYTES + MASK_DRAW_EXTRA;
// A prime modulus rejects a draw only when it is 0 mod m, so a few attempts
// suffice; the bound only stops a pathological modulus from spinning.
constexpr int MASK_ATTEMPTS = 64;
// Words of a number in either domain.
constexpr int MAX_WORDS = IFMA_MAX_DIGITS > BN_MONT_MAX_LIMBS ? IFMA_MAX_DIGITS : BN_MONT_MAX_LIMBS;
// Bits per window of a masked exponentiation. Each window costs W
// squarings and one multiplication by a table entry whatever its bits; 4
// bits halve the work of 2-bit windows with a table still cheap to scan.
constexpr int MASK_WINDOW_BITS = 4;
constexpr int MASK_TABLE = 1 << MASK_WINDOW_BITS;

// dst = tab[s] in constant time (below).
void select_entry(uint64_t* dst, const uint64_t (*tab)[MAX_WORDS], unsigned s, int words);

struct limbs64_engine {
  mont_ctx ctx;
  bool init(const bignum& m) { return mont_init(ctx, m); }
  int words() const { return ctx.n; }
  void to(uint64_t* o, const bignum& a) const { mont_to(o, a, ctx); }
  void from(bignum& o, const uint64_t* a) const { mont_from(o, a, ctx); }
  void mul(uint64_t* r, const uint64_t* a, const uint64_t* b) const { mont_mul(r, a, b, ctx); }
  void sqr(uint64_t* r, const uint64_t* a) const { mont_sqr(r, a, ctx); }
  void one(uint64_t* o) const { std::memcpy(o, ctx.one, size_t(ctx.n) * 8); }
  void select(uint64_t* dst, const uint64_t (*tab)[MAX_WORDS], unsigned s) const {
    select_entry(dst, tab, s, ctx.n);
  }
};

struct ifma_engine {
  ifma_ctx ctx;
  bool init(const bignum& m) { return ifma_init(ctx, m); }
  int words() const { return ctx.lanes(); }
  void to(uint64_t* o, const bignum& a) const { ifma_to(o, a, ctx); }
  void from(bignum& o, const uint64_t* a) const { ifma_from(o, a, ctx); }
  void mul(uint64_t* r, const uint64_t* a, const uint64_t* b) const { ifma_mul(r, a, b, ctx); }
  void sqr(uint64_t* r, const uint64_t* a) const { ifma_mul(r, a, a, ctx); }
  void select(uint64_t* dst, const uint64_t (*tab)[MAX_WORDS], unsigned s) const {
    ifma_select(dst, tab[0], MAX_WORDS, MASK_TABLE, s, ctx.lanes());
  }
  void one(uint64_t* o) const {
    bignum v;
    bn_set_u64(v, 1);
    ifma_to(o, v, ctx);
  }
};

// The working set of one exponentiation, in the engine's domain.
struct exp_state {
  // masked: r^(1-2^W) * b^s for every s; plain: b^s for s = 1..3.
  alignas(64) uint64_t tab[MASK_TABLE][MAX_WORDS];
  alignas(64) uint64_t t[MAX_WORDS];
  alignas(64) uint64_t rinv[MAX_WORDS];
  alignas(64) uint64_t sel[MAX_WORDS];

  // Every array is written before it is read, so only the words in use
  // ever hold anything to wipe.
  void wipe(int words) {
    for (uint64_t* p : tab) bn_wipe_limbs(p, size_t(words));
    for (uint64_t* p : {t, rinv, sel}) bn_wipe_limbs(p, size_t(words));
  }
};

// Windows of `bits` bits of the exponent from the most significant one
// down; leading zero windows are skipped. Only the position steers
// branches here, never the exponent's bits.
int window_count(const bignum& e, int bits) { return (bn_bits(e) + bits - 1) / bits; }
inline unsigned window_at(const bignum& e, int w, int bits) {
  const int pos = w * bits;
  const int limb = pos / 64, off = pos % 64;
  uint64_t v = e.d[limb] >> off;
  if (off + bits > 64 && limb + 1 < BN_MAX_LIMBS) v |= e.d[limb + 1] << (64 - off);
  return unsigned(v) & ((1u << bits) - 1u);
}

// dst = tab[s], reading every entry so the access pattern hides s.
void select_entry(uint64_t* dst, const uint64_t (*tab)[MAX_WORDS], unsigned s, int words) {
  uint64_t mask[MASK_TABLE];
  for (unsigned k = 0; k < MASK_TABLE; k++) mask[k] = uint64_t(0) - uint64_t((unsigned(k ^ s) - 1u) >> 31);
  for (int i = 0; i < words; i++) {
    uint64_t v = 0;
    for (int k = 0; k < MASK_TABLE; k++) v |= tab[k][i] & mask[k];
    dst[i] = v;
  }
}

// Draws r in [1, m), with its inverse mod m into *rinv unless rinv is
// null (a prime modulus has one for any r). A zero r, or one sharing a
// factor with m, could not be undone at the end, so it is drawn again.
int draw_mask(bignum& r, bignum* rinv, const bignum& m, random_state& rs) {
  uint8_t raw[MASK_DRAW_BYTES];
  const size_t len = bn_byte_len(m) + MASK_DRAW_EXTRA;
  bignum wide;
  int rc = RSA_ERR_DATA;
  for (int attempt = 0; attempt < MASK_ATTEMPTS; attempt++) {
    if (random_generate(rs, raw, len) != 0) {
      rc = RANDOM_ERR_UNSEEDED;
      break;
    }
    if (!bn_from_bytes(wide, raw, len) || !bn_mod(r, wide, m)) break;
    if (bn_is_zero(r) || (rinv && !bn_mod_inverse(*rinv, r, m))) continue;
    rc = 0;
    break;
  }
  secure_wipe(raw, sizeof raw);
  bn_wipe(wide);
  return rc;
}

// Masked set-up, first half: draws r and brings r (into t), r^-1 (into
// rinv and tab[0]) and b (into sel, free until the loop) into the domain.
template <class E>
int masked_draw(const E& eng, exp_state& x, const bignum& base, const bignum& m, random_state& rs) {
  bignum r, rinv;
  int rc = draw_mask(r, &rinv, m, rs);
  if (rc == 0) {
    eng.to(x.t, r);
    eng.to(x.rinv, rinv);
    eng.to(x.sel, base);
    std::memcpy(x.tab[0], x.rinv, size_t(eng.words()) * 8);
  }
  bn_wipe(r);
  bn_wipe(rinv);
  return rc;
}

// Second half: tab[s] = r^(1-2^W) * b^s; t stays r. The entries carry the
// r^-(2^W) that undoes the window's squarings of the mask, so one
// multiplication per window restores t = r * b^(exponent so far).
template <class E>
void masked_table(const E& eng, exp_state& x) {
  for (int k = 0; k < MASK_WINDOW_BITS; k++) eng.sqr(x.tab[0], x.tab[0]);
  eng.mul(x.tab[0], x.tab[0], x.t);
  for (int k = 1; k < MASK_TABLE; k++) eng.mul(x.tab[k], x.tab[k - 1], x.sel);
}

template <class E>
int masked_setup(const E& eng, exp_state& x, const bignum& base, const bignum& m, random_state& rs) {
  const int rc = masked_draw(eng, x, base, m, rs);
  if (rc == 0) masked_table(eng, x);
  return rc;
}

// t = r * b^(exponent so far) after every window, and every value between
// is masked by a power of r; each window costs W squarings and one
// multiplication whatever its bits.
template <class E>
void masked_window(const E& eng, exp_state& x, unsigned s) {
  for (int k = 0; k < MASK_WINDOW_BITS; k++) eng.sqr(x.t, x.t);
  eng.select(x.sel, x.tab, s);
  eng.mul(x.t, x.t, x.sel);
}

template <class E>
int run_single(E& eng, bignum& out, const bignum& base, const bignum& e, const bignum& m, random_state* rs) {
  exp_state x;
  int rc = 0;
  if (!rs) {
    const int windows = window_count(e, 2);
    // Public data only: the exponent may steer branches.
    eng.to(x.tab[1], base);
    eng.sqr(x.tab[2], x.tab[1]);
    eng.mul(x.tab[3], x.tab[2], x.tab[1]);
    eng.one(x.t);
    for (int w = windows - 1; w >= 0; w--) {
      unsigned s = window_at(e, w, 2);
      eng.sqr(x.t, x.t);
      eng.sqr(x.t, x.t);
      if (s) eng.mul(x.t, x.t, x.tab[s]);
    }
  } else {
    rc = masked_setup(eng, x, base, m, *rs);
    if (rc == 0) {
      for (int w = window_count(e, MASK_WINDOW_BITS) - 1; w >= 0; w--)
        masked_window(eng, x, window_at(e, w, MASK_WINDOW_BITS));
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

namespace {

// Both halves in one set of vectors (bignum_ifma_pair.h), x.t and x.rinv
// holding the masks and their inverses in the domain.
void pair_interleaved_run(const ifma_pair_ctx& pc, exp_state& x, bignum& out1, const bignum& base1,
                          const bignum& e1, bignum& out2, const bignum& base2, const bignum& e2) {
  const int words = pc.words();
  // As masked_setup and masked_window, on both numbers of the pair.
  ifma_pair_to(x.sel, base1, base2, pc);
  std::memcpy(x.tab[0], x.rinv, size_t(words) * 8);
  for (int k = 0; k < MASK_WINDOW_BITS; k++) ifma_pair_mul(x.tab[0], x.tab[0], x.tab[0], pc);
  ifma_pair_mul(x.tab[0], x.tab[0], x.t, pc);
  for (int k = 1; k < MASK_TABLE; k++) ifma_pair_mul(x.tab[k], x.tab[k - 1], x.sel, pc);
  // The shorter exponent runs extra leading zero windows; each keeps
  // t = r * b^(exponent so far), so its result does not change.
  constexpr int W = MASK_WINDOW_BITS;
  const int windows = std::max(window_count(e1, W), window_count(e2, W));
  for (int w = windows - 1; w >= 0; w--) {
    for (int k = 0; k < W; k++) ifma_pair_mul(x.t, x.t, x.t, pc);
    ifma_pair_select(x.sel, x.tab[0], MAX_WORDS, MASK_TABLE, window_at(e1, w, W), window_at(e2, w, W), words);
    ifma_pair_mul(x.t, x.t, x.sel, pc);
  }
  ifma_pair_mul(x.t, x.t, x.rinv, pc);
  ifma_pair_from(out1, out2, x.t, pc);
}

int pair_interleaved(const ifma_pair_ctx& pc, bignum& out1, const bignum& b1, const bignum& e1, const bignum& m1,
                     bignum& out2, const bignum& b2, const bignum& e2, const bignum& m2, random_state& rs) {
  bignum base1, base2, r1, r1inv, r2, r2inv;
  exp_state x;
  int rc = bn_mod(base1, b1, m1) && bn_mod(base2, b2, m2) ? 0 : RSA_ERR_DATA;
  if (rc == 0) rc = draw_mask(r1, &r1inv, m1, rs);
  if (rc == 0) rc = draw_mask(r2, &r2inv, m2, rs);
  if (rc == 0) {
    ifma_pair_to(x.t, r1, r2, pc);
    ifma_pair_to(x.rinv, r1inv, r2inv, pc);
    pair_interleaved_run(pc, x, out1, base1, e1, out2, base2, e2);
  }
  x.wipe(pc.words());
  for (bignum* v : {&base1, &base2, &r1, &r1inv, &r2, &r2inv}) bn_wipe(*v);
  return rc;
}

// A fresh batch of masks for both halves with their inverses: the prefix
// products p_j = r_0 ... r_j, one inversion of p_n-1 per prime, then
// r_j^-1 = p_j-1 (r_j+1 ... r_n-1 / p_n-1) from the top down.
int refill_masks(rsa_private_cache& c, const bignum& m1, const bignum& m2, random_state& rs) {
  const ifma_pair_ctx& pc = c.pc;
  const int words = pc.words();
  bignum r1, r2, i1, i2;
  alignas(64) uint64_t acc[IFMA_PAIR_MAX_WORDS];
  int rc = 0;
  for (int j = 0; j < RSA_MASK_BATCH && rc == 0; j++) {
    rc = draw_mask(r1, nullptr, m1, rs);
    if (rc == 0) rc = draw_mask(r2, nullptr, m2, rs);
    if (rc != 0) break;
    ifma_pair_to(c.r[j], r1, r2, pc);
    // rinv[j] holds the prefix product until the inverses replace it.
    if (j == 0)
      std::memcpy(c.rinv[0], c.r[0], size_t(words) * 8);
    else
      ifma_pair_mul(c.rinv[j], c.rinv[j - 1], c.r[j], pc);
  }
  if (rc == 0) {
    ifma_pair_from(r1, r2, c.rinv[RSA_MASK_BATCH - 1], pc);
    if (bn_mod_inverse(i1, r1, m1) && bn_mod_inverse(i2, r2, m2)) {
      ifma_pair_to(acc, i1, i2, pc);  // (r_0 ... r_j)^-1, j from the top
      for (int j = RSA_MASK_BATCH - 1; j > 0; j--) {
        ifma_pair_mul(c.rinv[j], c.rinv[j - 1], acc, pc);
        ifma_pair_mul(acc, acc, c.r[j], pc);
      }
      std::memcpy(c.rinv[0], acc, size_t(words) * 8);
      c.left = RSA_MASK_BATCH;
    } else {
      rc = RSA_ERR_DATA;  // a modulus that is not prime
    }
  }
  if (rc != 0) c.left = 0;
  bn_wipe_limbs(acc, size_t(words));
  for (bignum* v : {&r1, &r2, &i1, &i2}) bn_wipe(*v);
  return rc;
}

// The halves as two streams of ifma_mul2, each in its own vectors.
int pair_streams(const ifma_engine& eng1, const ifma_engine& eng2, bignum& out1, const bignum& b1,
                 const bignum& e1, const bignum& m1, bignum& out2, const bignum& b2, const bignum& e2,
                 const bignum& m2, random_state& rs) {
  bignum base1, base2;
  exp_state x1, x2;
  int rc = bn_mod(base1, b1, m1) && bn_mod(base2, b2, m2) ? 0 : RSA_ERR_DATA;
  if (rc == 0) rc = masked_draw(eng1, x1, base1, m1, rs);
  if (rc == 0) rc = masked_draw(eng2, x2, base2, m2, rs);
  if (rc == 0) {
    // masked_table for both at once.
    const ifma_ctx &c1 = eng1.ctx, &c2 = eng2.ctx;
    for (int k = 0; k < MASK_WINDOW_BITS; k++) ifma_mul2(x1.tab[0], x1.tab[0], x1.tab[0], c1, x2.tab[0], x2.tab[0], x2.tab[0], c2);
    ifma_mul2(x1.tab[0], x1.tab[0], x1.t, c1, x2.tab[0], x2.tab[0], x2.t, c2);
    for (int k = 1; k < MASK_TABLE; k++)
      ifma_mul2(x1.tab[k], x1.tab[k - 1], x1.sel, c1, x2.tab[k], x2.tab[k - 1], x2.sel, c2);
    // The shorter exponent runs extra leading zero windows; each keeps
    // t = r * b^(exponent so far), so its result does not change.
    constexpr int W = MASK_WINDOW_BITS;
    const int windows = std::max(window_count(e1, W), window_count(e2, W));
    const int words = eng1.words();
    for (int w = windows - 1; w >= 0; w--) {
      for (int k = 0; k < W; k++) ifma_mul2(x1.t, x1.t, x1.t, eng1.ctx, x2.t, x2.t, x2.t, eng2.ctx);
      ifma_select(x1.sel, x1.tab[0], MAX_WORDS, MASK_TABLE, window_at(e1, w, W), words);
      ifma_select(x2.sel, x2.tab[0], MAX_WORDS, MASK_TABLE, window_at(e2, w, W), words);
      ifma_mul2(x1.t, x1.t, x1.sel, eng1.ctx, x2.t, x2.t, x2.sel, eng2.ctx);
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

}  // namespace

int mod_exp_masked_pair(mod_exp_kernel kernel, bignum& out1, const bignum& b1, const bignum& e1,
                        const bignum& m1, bignum& out2, const bignum& b2, const bignum& e2, const bignum& m2,
                        random_state& rs) {
  if (use_ifma(kernel) && modulus_usable(m1) && modulus_usable(m2)) {
    // Interleaving pays where it packs the digits into fewer vectors than
    // two separate numbers take (20-digit halves: 5 vectors against 6).
    ifma_pair_ctx pc;
    if (mod_exp_pair_interleaves(m1, m2) && ifma_pair_init(pc, m1, m2))
      return pair_interleaved(pc, out1, b1, e1, m1, out2, b2, e2, m2, rs);
    ifma_engine eng1, eng2;
    if (ifma_digits_for(m1) == ifma_digits_for(m2) && eng1.init(m1) && eng2.init(m2))
      return pair_streams(eng1, eng2, out1, b1, e1, m1, out2, b2, e2, m2, rs);
  }
  int rc = mod_exp_using(kernel, out1, b1, e1, m1, &rs);
  return rc ? rc : mod_exp_using(kernel, out2, b2, e2, m2, &rs);
}

bool mod_exp_pair_interleaves(const bignum& m1, const bignum& m2) {
  if (!use_ifma(mod_exp_kernel::automatic) || !modulus_usable(m1) || !modulus_usable(m2)) return false;
  const int L1 = ifma_digits_for(m1), L2 = ifma_digits_for(m2);
  return (std::max(L1, L2) + 3) / 4 < (L1 + 7) / 8 + (L2 + 7) / 8 && bn_bits(m1) <= 2048 && bn_bits(m2) <= 2048;
}

int mod_exp_masked_pair_cached(rsa_private_cache& cache, bignum& out1, const bignum& b1, const bignum& e1,
                               const bignum& m1, bignum& out2, const bignum& b2, const bignum& e2,
                               const bignum& m2, random_state& rs) {
  int rc = cache.left > 0 ? 0 : refill_masks(cache, m1, m2, rs);
  if (rc != 0) return rc;
  const int j = --cache.left;
  const int words = cache.pc.words();
  bignum base1, base2;
  exp_state x;
  if (bn_mod(base1, b1, m1) && bn_mod(base2, b2, m2)) {
    std::memcpy(x.t, cache.r[j], size_t(words) * 8);
    std::memcpy(x.rinv, cache.rinv[j], size_t(words) * 8);
    pair_interleaved_run(cache.pc, x, out1, base1, e1, out2, base2, e2);
  } else {
    rc = RSA_ERR_DATA;
  }
  // Each mask serves one operation.
  bn_wipe_limbs(cache.r[j], size_t(words));
  bn_wipe_limbs(cache.rinv[j], size_t(words));
  x.wipe(words);
  bn_wipe(base1);
  bn_wipe(base2);
  return rc;
}
