/*
 * Gathers a message into 64-byte blocks and folds them into five chaining words. Init sets the
 * starting words and stores a compression function in the context; update and final hand blocks to
 * it through the shared md_block helpers. Init must therefore run before the first update.
 */
#include "crypto/sha1.h"

#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/md_block.h"
#include "crypto/sha1_blocks.h"

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

const uint32_t sha1_iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

}  // namespace

void sha1_blocks_portable(uint32_t state[5], const uint8_t* p, size_t nblocks) {
  for (; nblocks; --nblocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = get_be32(p + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // The schedule is kept as a 16-word ring and expanded as rounds consume it.
    auto next = [&w](int i) {
      // Modulo 16 the offsets 13, 8, 2 and 0 mean 3, 8, 14 and 16 words back; round 16 reads words
      // 13, 8, 2 and 0. The oldest word is then overwritten, as no later round needs it.
      const uint32_t v = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
      w[i & 15] = v;
      return v;
    };
    auto round = [&](uint32_t f, uint32_t k, uint32_t x) {
      // Computed before the shift because it needs the old a and e; the assignments then run from
      // e back to a so that no value is lost.
      const uint32_t t = rotl(a, 5) + f + e + k + x;
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    };
    // Takes c's bit where b has a 1 and d's where it has a 0. These rounds use the loaded words
    // directly.
    for (int i = 0; i < 16; i++) round(d ^ (b & (c ^ d)), 0x5a827999, w[i]);
    for (int i = 16; i < 20; i++) round(d ^ (b & (c ^ d)), 0x5a827999, next(i));
    for (int i = 20; i < 40; i++) round(b ^ c ^ d, 0x6ed9eba1, next(i));
    for (int i = 40; i < 60; i++) round((b & c) | (d & (b | c)), 0x8f1bbcdc, next(i));
    for (int i = 60; i < 80; i++) round(b ^ c ^ d, 0xca62c1d6, next(i));
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

sha1_block_fn sha1_best_blocks() {
  // Decided once per process; the CPU does not change under us.
  static const sha1_block_fn best = sha1_shani_available() ? sha1_blocks_shani : sha1_blocks_portable;
  return best;
}

void sha1_init(sha1_ctx& c) {
  std::memcpy(c.h, sha1_iv, sizeof c.h);
  c.bytes = 0;
  c.compress = sha1_best_blocks();
}

void sha1_update(sha1_ctx& c, const void* data, size_t len) {
  md_block_update(c.buf, c.bytes, data, len, [&c](const uint8_t* b, size_t n) { c.compress(c.h, b, n); });
}

void sha1_final(sha1_ctx& c, uint8_t out[20]) {
  md_block_final(c.buf, c.bytes, true, [&c](const uint8_t* b, size_t n) { c.compress(c.h, b, n); });
  for (int i = 0; i < 5; i++) put_be32(out + 4 * i, c.h[i]);
  // Hashed passwords pass through here: leave nothing of the message behind.
  secure_wipe(&c, sizeof c);
  // The wipe also cleared the compression pointer, so the context is unusable until this restores
  // it.
  sha1_init(c);
}

void sha1(const void* data, size_t len, uint8_t out[20]) {
  sha1_ctx c;
  sha1_init(c);
  sha1_update(c, data, len);
  sha1_final(c, out);
}
