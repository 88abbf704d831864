#include "crypto/blowfish.h"

#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/blowfish_paths.h"
#include "crypto/blowfish_tables.h"

namespace {

using sboxes = const uint32_t (*)[256];

// The block functions must inline into the mode loops: a call per block
// passes the halves through memory and costs more than a round.
#define BF_INLINE inline __attribute__((always_inline))

#if defined(__x86_64__) || defined(__i386__)
#define BF_HAVE_BEXTR 1
#else
#define BF_HAVE_BEXTR 0
#endif

// Blocks interleaved by the parallel paths (ECB, CBC and cumulative
// decryption). One block's rounds are a chain of dependent S-box loads; four
// independent chains keep the load ports busy instead of waiting on latency.
constexpr int LANES = 4;

// Bits 16..23 of x. The S-box index that is needed first otherwise takes a
// shift and a zero-extension; BMI1's bextr does it in one instruction, which
// shortens every round of the serial modes (one cycle of about ten on AMD
// cores, break-even on Intel). Written as asm so the rest of the file needs
// no -mbmi; used only after the run-time check in have_bextr().
template <bool Bextr>
BF_INLINE size_t byte2(uint32_t x) {
#if BF_HAVE_BEXTR
  if constexpr (Bextr) {
    // Full-width result: a 32-bit one would cost a zero-extending move
    // before it can index, giving the cycle back.
    size_t r;
    asm("bextr %2, %1, %0" : "=r"(r) : "r"(size_t(x)), "r"(size_t(0x0810)));
    return r;
  }
#endif
  return (x >> 16) & 0xff;
}

bool have_bextr() {
#if BF_HAVE_BEXTR
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("bmi"));
  return yes;
#else
  return false;
#endif
}

blowfish_path best_path() { return have_bextr() ? blowfish_path::bextr : blowfish_path::portable; }

template <bool Bextr>
BF_INLINE uint32_t bf_f(sboxes S, uint32_t x) {
  return ((S[0][x >> 24] + S[1][byte2<Bextr>(x)]) ^ S[2][(x >> 8) & 0xff]) + S[3][x & 0xff];
}

// Keeps `v` as a value of its own. Without it compilers reassociate
// (R ^ P[i]) ^ F into (F ^ P[i]) ^ R and put the P word on the chain of
// dependent S-box loads, which costs about a tenth of serial throughput.
BF_INLINE uint32_t early(uint32_t v) {
  asm("" : "+r"(v));
  return v;
}

template <bool Bextr>
struct bf_impl {
  // Sixteen rounds. `l` arrives already XORed with the first P word (callers
  // fold it into their own early XORs); each line finishes one round's F and
  // applies the next round's P word, off the dependency chain.
  template <bool Encrypt>
  static BF_INLINE void rounds(const uint32_t* P, sboxes S, uint32_t& l, uint32_t& r) {
    auto pw = [P](int i) { return Encrypt ? P[i] : P[17 - i]; };
    uint32_t L = l, R = r;
#pragma GCC unroll 16
    for (int i = 1; i < 17; i += 2) {
      R = early(R ^ pw(i)) ^ bf_f<Bextr>(S, L);
      L = early(L ^ pw(i + 1)) ^ bf_f<Bextr>(S, R);
    }
    l = R ^ pw(17);
    r = L;
  }

  // LANES blocks at once, round by round. `pw` walks P forwards for
  // encryption and backwards for decryption.
  template <bool Encrypt>
  static BF_INLINE void lanes(const uint32_t* P, sboxes S, uint32_t (&l)[LANES], uint32_t (&r)[LANES]) {
    auto pw = [P](int i) { return Encrypt ? P[i] : P[17 - i]; };
    uint32_t L[LANES], R[LANES];
#pragma GCC unroll 8
    for (int k = 0; k < LANES; k++) { L[k] = l[k] ^ pw(0); R[k] = r[k]; }
#pragma GCC unroll 16
    for (int i = 1; i < 17; i += 2) {
      const uint32_t p1 = pw(i), p2 = pw(i + 1);
#pragma GCC unroll 8
      for (int k = 0; k < LANES; k++) R[k] ^= p1 ^ bf_f<Bextr>(S, L[k]);
#pragma GCC unroll 8
      for (int k = 0; k < LANES; k++) L[k] ^= p2 ^ bf_f<Bextr>(S, R[k]);
    }
#pragma GCC unroll 8
    for (int k = 0; k < LANES; k++) { l[k] = R[k] ^ pw(17); r[k] = L[k]; }
  }

  template <bool Encrypt>
  static void ecb(const uint32_t* P, sboxes S, uint8_t* p, size_t blocks) {
    for (; blocks >= LANES; blocks -= LANES, p += 8 * LANES) {
      uint32_t l[LANES], r[LANES];
      for (int k = 0; k < LANES; k++) { l[k] = get_le32(p + 8 * k); r[k] = get_le32(p + 8 * k + 4); }
      lanes<Encrypt>(P, S, l, r);
      for (int k = 0; k < LANES; k++) { put_le32(p + 8 * k, l[k]); put_le32(p + 8 * k + 4, r[k]); }
    }
    for (; blocks; --blocks, p += 8) {
      uint32_t l = get_le32(p) ^ (Encrypt ? P[0] : P[17]), r = get_le32(p + 4);
      rounds<Encrypt>(P, S, l, r);
      put_le32(p, l);
      put_le32(p + 4, r);
    }
  }

  // Encryption is serial in both chained modes: each block's input needs the
  // previous ciphertext. Everything else that enters a block (plaintext,
  // first P word, and for cumulative chaining the chain before the last
  // block) is combined early, so one XOR sits between a ciphertext and the
  // next rounds. The chain lives in two words; XOR of little-endian words is
  // the same as XOR byte for byte.
  // `in` and `out` are the same buffer or do not overlap: each block is
  // read before it is written.
  template <bool Cumulative>
  static void encrypt_chained(const uint32_t* P, sboxes S, uint8_t chain[8], const uint8_t* in, uint8_t* p,
                              size_t blocks) {
    // chain value = base ^ last (cumulative), = last (CBC)
    uint32_t base_l = 0, base_r = 0;
    uint32_t last_l = get_le32(chain), last_r = get_le32(chain + 4);
    for (; blocks; --blocks, p += 8, in += 8) {
      uint32_t l = early(get_le32(in) ^ P[0] ^ base_l) ^ last_l;
      uint32_t r = early(get_le32(in + 4) ^ base_r) ^ last_r;
      if (Cumulative) { base_l ^= last_l; base_r ^= last_r; }
      rounds<true>(P, S, l, r);
      put_le32(p, l);
      put_le32(p + 4, r);
      last_l = l;
      last_r = r;
    }
    put_le32(chain, base_l ^ last_l);
    put_le32(chain + 4, base_r ^ last_r);
  }

  // Decryption of either chained mode depends only on ciphertext, so blocks
  // are decrypted LANES at a time and the chain is applied afterwards.
  template <bool Cumulative>
  static void decrypt_chained(const uint32_t* P, sboxes S, uint8_t chain[8], const uint8_t* in, uint8_t* p,
                              size_t blocks) {
    uint32_t vl = get_le32(chain), vr = get_le32(chain + 4);
    auto advance = [&vl, &vr](uint32_t cl, uint32_t cr) {
      if (Cumulative) { vl ^= cl; vr ^= cr; } else { vl = cl; vr = cr; }
    };
    for (; blocks >= LANES; blocks -= LANES, p += 8 * LANES, in += 8 * LANES) {
      uint32_t l[LANES], r[LANES], cl[LANES], cr[LANES];
      for (int k = 0; k < LANES; k++) {
        l[k] = cl[k] = get_le32(in + 8 * k);
        r[k] = cr[k] = get_le32(in + 8 * k + 4);
      }
      lanes<false>(P, S, l, r);
      for (int k = 0; k < LANES; k++) {
        put_le32(p + 8 * k, l[k] ^ vl);
        put_le32(p + 8 * k + 4, r[k] ^ vr);
        advance(cl[k], cr[k]);
      }
    }
    for (; blocks; --blocks, p += 8, in += 8) {
      const uint32_t cl = get_le32(in), cr = get_le32(in + 4);
      uint32_t l = cl ^ P[17], r = cr;
      rounds<false>(P, S, l, r);
      put_le32(p, l ^ vl);
      put_le32(p + 4, r ^ vr);
      advance(cl, cr);
    }
    put_le32(chain, vl);
    put_le32(chain + 4, vr);
  }
};

}  // namespace

namespace {

// Replaces P and then the S-boxes by the chain of encryptions of the
// all-zero block, two words at a time, for N contexts at once. Each chain is
// 521 dependent encryptions that leave most of the core idle; interleaving
// independent chains round by round fills it.
template <bool Bextr, int N>
void run_schedules(uint32_t* const* P, uint32_t (*const* S)[256]) {
  uint32_t l[N] = {}, r[N] = {};
  auto encrypt = [&]() {
    uint32_t L[N], R[N];
#pragma GCC unroll 4
    for (int k = 0; k < N; k++) { L[k] = l[k] ^ P[k][0]; R[k] = r[k]; }
#pragma GCC unroll 16
    for (int i = 1; i < 17; i += 2) {
#pragma GCC unroll 4
      for (int k = 0; k < N; k++) R[k] = early(R[k] ^ P[k][i]) ^ bf_f<Bextr>(S[k], L[k]);
#pragma GCC unroll 4
      for (int k = 0; k < N; k++) L[k] = early(L[k] ^ P[k][i + 1]) ^ bf_f<Bextr>(S[k], R[k]);
    }
#pragma GCC unroll 4
    for (int k = 0; k < N; k++) { l[k] = R[k] ^ P[k][17]; r[k] = L[k]; }
  };
  for (int i = 0; i < 18; i += 2) {
    encrypt();
    for (int k = 0; k < N; k++) { P[k][i] = l[k]; P[k][i + 1] = r[k]; }
  }
  for (int b = 0; b < 4; b++) {
    for (int i = 0; i < 256; i += 2) {
      encrypt();
      for (int k = 0; k < N; k++) { S[k][b][i] = l[k]; S[k][b][i + 1] = r[k]; }
    }
  }
  // The schedule's last words are as secret as the tables they produced.
  secure_wipe(l, sizeof l);
  secure_wipe(r, sizeof r);
}

template <int N>
void run_schedules_best(uint32_t* const* P, uint32_t (*const* S)[256]) {
  if (have_bextr())
    run_schedules<true, N>(P, S);
  else
    run_schedules<false, N>(P, S);
}

// The initial tables with the key XORed into P, as the schedule starts.
void mix_key(C_Blowfish& bf, const uint8_t* key, size_t len) {
  static const uint8_t zero_key[4] = {};
  if (len < 4) {
    key = zero_key;
    len = 4;
  } else if (len > 56) {
    len = 56;
  }
  std::memcpy(bf.P, blowfish_init_p, sizeof bf.P);
  std::memcpy(bf.S, blowfish_init_s, sizeof bf.S);
  size_t j = 0;
  for (uint32_t& w : bf.P) {
    uint32_t k = 0;
    for (int b = 0; b < 4; b++) {
      k = (k << 8) | key[j];
      j = (j + 1 == len) ? 0 : j + 1;
    }
    w ^= k;
  }
}

}  // namespace

void blowfish_set_keys(C_Blowfish* const* ctx, const uint8_t* const* keys, const size_t* lens, int count) {
  for (int first = 0; first < count; first += BLOWFISH_MAX_SCHEDULES) {
    const int n = count - first < BLOWFISH_MAX_SCHEDULES ? count - first : BLOWFISH_MAX_SCHEDULES;
    uint32_t* P[BLOWFISH_MAX_SCHEDULES];
    uint32_t (*S[BLOWFISH_MAX_SCHEDULES])[256];
    for (int k = 0; k < n; k++) {
      C_Blowfish& bf = *ctx[first + k];
      mix_key(bf, keys[first + k], lens[first + k]);
      P[k] = bf.P;
      S[k] = bf.S;
    }
    switch (n) {
      case 1: run_schedules_best<1>(P, S); break;
      case 2: run_schedules_best<2>(P, S); break;
      case 3: run_schedules_best<3>(P, S); break;
      default: run_schedules_best<4>(P, S); break;
    }
    for (int k = 0; k < n; k++) {
      C_Blowfish& bf = *ctx[first + k];
      std::memset(bf.send_chain, 0, sizeof bf.send_chain);
      std::memset(bf.recv_chain, 0, sizeof bf.recv_chain);
      bf.keyed = true;
    }
  }
}

void C_Blowfish::set_key(const uint8_t* key, size_t len) {
  C_Blowfish* self = this;
  blowfish_set_keys(&self, &key, &len, 1);
}

void C_Blowfish::wipe() {
  if (!keyed) return;
  secure_wipe(P, sizeof P);
  secure_wipe(S, sizeof S);
  secure_wipe(send_chain, sizeof send_chain);
  secure_wipe(recv_chain, sizeof recv_chain);
  keyed = false;
}

// The members take the bextr path whenever the CPU has it; the choice is
// made once per process.
void C_Blowfish::encrypt_ecb(uint8_t* data, size_t len) {
  blowfish_apply(*this, blowfish_op::encrypt_ecb, best_path(), data, len);
}

void C_Blowfish::decrypt_ecb(uint8_t* data, size_t len) {
  blowfish_apply(*this, blowfish_op::decrypt_ecb, best_path(), data, len);
}

void C_Blowfish::encrypt_cbc(uint8_t* data, size_t len) {
  blowfish_apply(*this, blowfish_op::encrypt_cbc, best_path(), data, len);
}

void C_Blowfish::decrypt_cbc(uint8_t* data, size_t len) {
  blowfish_apply(*this, blowfish_op::decrypt_cbc, best_path(), data, len);
}

void C_Blowfish::encrypt_cumulative(uint8_t* data, size_t len) {
  blowfish_apply(*this, blowfish_op::encrypt_cumulative, best_path(), data, len);
}

void C_Blowfish::decrypt_cumulative(uint8_t* data, size_t len) {
  blowfish_apply(*this, blowfish_op::decrypt_cumulative, best_path(), data, len);
}

bool blowfish_bextr_available() { return have_bextr(); }

void C_Blowfish::encrypt_cumulative_to(const uint8_t* in, uint8_t* out, size_t len) {
  blowfish_apply(*this, blowfish_op::encrypt_cumulative, best_path(), in, out, len);
}

void C_Blowfish::decrypt_cumulative_to(const uint8_t* in, uint8_t* out, size_t len) {
  blowfish_apply(*this, blowfish_op::decrypt_cumulative, best_path(), in, out, len);
}

void blowfish_apply(C_Blowfish& bf, blowfish_op op, blowfish_path path, uint8_t* data, size_t len) {
  blowfish_apply(bf, op, path, data, data, len);
}

void blowfish_apply(C_Blowfish& bf, blowfish_op op, blowfish_path path, const uint8_t* in, uint8_t* out,
                    size_t len) {
  const size_t n = len >> 3;
  if (!bf.keyed) {
    // An unkeyed context passes blocks through, out of place as in place.
    if (in != out && n) std::memcpy(out, in, n * 8);
    return;
  }
  auto run = [&](auto impl) {
    using I = decltype(impl);
    switch (op) {
      case blowfish_op::encrypt_ecb:
      case blowfish_op::decrypt_ecb:
        // ECB has no out-of-place callers; it works on `out` once `in` is there.
        if (in != out) std::memcpy(out, in, n * 8);
        if (op == blowfish_op::encrypt_ecb) I::template ecb<true>(bf.P, bf.S, out, n);
        else I::template ecb<false>(bf.P, bf.S, out, n);
        break;
      case blowfish_op::encrypt_cbc: I::template encrypt_chained<false>(bf.P, bf.S, bf.send_chain, in, out, n); break;
      case blowfish_op::decrypt_cbc: I::template decrypt_chained<false>(bf.P, bf.S, bf.recv_chain, in, out, n); break;
      case blowfish_op::encrypt_cumulative:
        I::template encrypt_chained<true>(bf.P, bf.S, bf.send_chain, in, out, n);
        break;
      case blowfish_op::decrypt_cumulative:
        I::template decrypt_chained<true>(bf.P, bf.S, bf.recv_chain, in, out, n);
        break;
    }
  };
  if (path == blowfish_path::bextr) run(bf_impl<true>{}); else run(bf_impl<false>{});
}
