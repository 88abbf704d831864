/*
 * Computes MD5 digests, either for one message fed in pieces or for several independent messages
 * at once. The streaming path keeps a chaining state, a byte count and a partial block in md5_ctx,
 * and hands whole blocks to md5_blocks. The batch path splits the messages into small groups, runs
 * the blocks they all have through md5_lanes in step, then moves each state into an md5_ctx so the
 * streaming code finishes the tail and padding. Both paths must therefore apply identical steps
 * and start from the same state. A context goes through init, any number of updates, then final,
 * which wipes it.
 */
#include "crypto/md5.h"

#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/md_block.h"

namespace {

// n must lie between 1 and 31, since n = 0 would shift a 32-bit value by 32, which is undefined.
// The steps below use 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Keeps `v` as a value of its own, so compilers cannot move the step
// constant behind f (clang does, adding a cycle to every step).
inline uint32_t early(uint32_t v) {
  // The empty asm emits no instruction, but "+r" declares v both read and modified in a register,
  // so the compiler must finish the early sum before using it and cannot regroup the additions
  // across this point.
  asm("" : "+r"(v));
  return v;
}

// Each step is a = b + rotl(a + f(b, c, d) + x + t, s). The sums are ordered
// so that everything not depending on b (the previous step's result) is added
// first and only the shortest tail waits on b. In G the two terms have no bits
// in common, so '|' can be '+' and c & ~d joins the early part.
#define MD5_F(a, b, c, d, x, t, s) a = b + rotl(early(a + x + t) + (d ^ (b & (c ^ d))), s)
#define MD5_G(a, b, c, d, x, t, s) a = b + rotl(early(a + x + t + (c & ~d)) + (b & d), s)
#define MD5_H(a, b, c, d, x, t, s) a = b + rotl(early(a + x + t) + (b ^ c ^ d), s)
#define MD5_I(a, b, c, d, x, t, s) a = b + rotl(early(a + x + t) + (c ^ (b | ~d)), s)

// Folds nblocks consecutive 64-byte blocks into h. The state stays in locals between blocks and is
// stored back once at the end; with nblocks = 0, h keeps its value.
void md5_blocks(uint32_t h[4], const uint8_t* p, size_t nblocks) {
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (; nblocks; --nblocks, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = get_le32(p + 4 * i);
    // The state before this block, added back after the 64 steps.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // Instead of moving values between variables after each step, the argument order rotates: the
    // step's target is a, then d, c, b, and after four steps the roles are back where they began.
    MD5_F(a, b, c, d, x[0], 0xd76aa478, 7);   MD5_F(d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_F(c, d, a, b, x[2], 0x242070db, 17);  MD5_F(b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_F(a, b, c, d, x[4], 0xf57c0faf, 7);   MD5_F(d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_F(c, d, a, b, x[6], 0xa8304613, 17);  MD5_F(b, c, d, a, x[7], 0xfd469501, 22);
    MD5_F(a, b, c, d, x[8], 0x698098d8, 7);   MD5_F(d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_F(c, d, a, b, x[10], 0xffff5bb1, 17); MD5_F(b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_F(a, b, c, d, x[12], 0x6b901122, 7);  MD5_F(d, a, b, c, x[13], 0xfd987193, 12);
    MD5_F(c, d, a, b, x[14], 0xa679438e, 17); MD5_F(b, c, d, a, x[15], 0x49b40821, 22);

    // Step i of this round takes word (5i + 1) mod 16, giving 1, 6, 11, 0, 5 and so on.
    MD5_G(a, b, c, d, x[1], 0xf61e2562, 5);   MD5_G(d, a, b, c, x[6], 0xc040b340, 9);
    MD5_G(c, d, a, b, x[11], 0x265e5a51, 14); MD5_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_G(a, b, c, d, x[5], 0xd62f105d, 5);   MD5_G(d, a, b, c, x[10], 0x02441453, 9);
    MD5_G(c, d, a, b, x[15], 0xd8a1e681, 14); MD5_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_G(a, b, c, d, x[9], 0x21e1cde6, 5);   MD5_G(d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_G(c, d, a, b, x[3], 0xf4d50d87, 14);  MD5_G(b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_G(a, b, c, d, x[13], 0xa9e3e905, 5);  MD5_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_G(c, d, a, b, x[7], 0x676f02d9, 14);  MD5_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Here step i takes word (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
    MD5_H(a, b, c, d, x[5], 0xfffa3942, 4);   MD5_H(d, a, b, c, x[8], 0x8771f681, 11);
    MD5_H(c, d, a, b, x[11], 0x6d9d6122, 16); MD5_H(b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_H(a, b, c, d, x[1], 0xa4beea44, 4);   MD5_H(d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_H(c, d, a, b, x[7], 0xf6bb4b60, 16);  MD5_H(b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_H(a, b, c, d, x[13], 0x289b7ec6, 4);  MD5_H(d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_H(c, d, a, b, x[3], 0xd4ef3085, 16);  MD5_H(b, c, d, a, x[6], 0x04881d05, 23);
    MD5_H(a, b, c, d, x[9], 0xd9d4d039, 4);   MD5_H(d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_H(c, d, a, b, x[15], 0x1fa27cf8, 16); MD5_H(b, c, d, a, x[2], 0xc4ac5665, 23);

    // Here step i takes word 7i mod 16: 0, 7, 14, 5, 12 and so on.
    MD5_I(a, b, c, d, x[0], 0xf4292244, 6);   MD5_I(d, a, b, c, x[7], 0x432aff97, 10);
    MD5_I(c, d, a, b, x[14], 0xab9423a7, 15); MD5_I(b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_I(a, b, c, d, x[12], 0x655b59c3, 6);  MD5_I(d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_I(c, d, a, b, x[10], 0xffeff47d, 15); MD5_I(b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_I(a, b, c, d, x[8], 0x6fa87e4f, 6);   MD5_I(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_I(c, d, a, b, x[6], 0xa3014314, 15);  MD5_I(b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_I(a, b, c, d, x[4], 0xf7537e82, 6);   MD5_I(d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_I(c, d, a, b, x[2], 0x2ad7d2bb, 15);  MD5_I(b, c, d, a, x[9], 0xeb86d391, 21);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  h[0] = a;
  h[1] = b;
  h[2] = c;
  h[3] = d;
}

// One block of each of N independent messages, step by step: a single MD5
// block is a chain of 64 dependent steps, and N chains side by side keep
// the core's units busy where one leaves most of them idle.
#define LANES(OP, a, b, c, d, k, t, s) \
  _Pragma("GCC unroll 4") for (int j = 0; j < N; j++) OP(a[j], b[j], c[j], d[j], get_le32(blk[j] + 4 * (k)), t, s)

// Advances N states by one block each. h[j] belongs to the 64 bytes at blk[j]. The step order,
// constants and rotations must match md5_blocks exactly, because md5_group continues these states
// with it.
template <int N>
void md5_lanes(uint32_t (*h)[4], const uint8_t* const* blk) {
  // One array per state variable, so each LANES loop applies the same step to element j of all
  // lanes before the next step begins.
  uint32_t a[N], b[N], c[N], d[N];
  for (int j = 0; j < N; j++) {
    a[j] = h[j][0];
    b[j] = h[j][1];
    c[j] = h[j][2];
    d[j] = h[j][3];
  }
  // The fifth argument is a word number, not a value: LANES loads that word from each lane's own
  // block.
  LANES(MD5_F, a, b, c, d, 0, 0xd76aa478, 7);  LANES(MD5_F, d, a, b, c, 1, 0xe8c7b756, 12);
  LANES(MD5_F, c, d, a, b, 2, 0x242070db, 17);  LANES(MD5_F, b, c, d, a, 3, 0xc1bdceee, 22);
  LANES(MD5_F, a, b, c, d, 4, 0xf57c0faf, 7);  LANES(MD5_F, d, a, b, c, 5, 0x4787c62a, 12);
  LANES(MD5_F, c, d, a, b, 6, 0xa8304613, 17);  LANES(MD5_F, b, c, d, a, 7, 0xfd469501, 22);
  LANES(MD5_F, a, b, c, d, 8, 0x698098d8, 7);  LANES(MD5_F, d, a, b, c, 9, 0x8b44f7af, 12);
  LANES(MD5_F, c, d, a, b, 10, 0xffff5bb1, 17);  LANES(MD5_F, b, c, d, a, 11, 0x895cd7be, 22);
  LANES(MD5_F, a, b, c, d, 12, 0x6b901122, 7);  LANES(MD5_F, d, a, b, c, 13, 0xfd987193, 12);
  LANES(MD5_F, c, d, a, b, 14, 0xa679438e, 17);  LANES(MD5_F, b, c, d, a, 15, 0x49b40821, 22);
  LANES(MD5_G, a, b, c, d, 1, 0xf61e2562, 5);  LANES(MD5_G, d, a, b, c, 6, 0xc040b340, 9);
  LANES(MD5_G, c, d, a, b, 11, 0x265e5a51, 14);  LANES(MD5_G, b, c, d, a, 0, 0xe9b6c7aa, 20);
  LANES(MD5_G, a, b, c, d, 5, 0xd62f105d, 5);  LANES(MD5_G, d, a, b, c, 10, 0x02441453, 9);
  LANES(MD5_G, c, d, a, b, 15, 0xd8a1e681, 14);  LANES(MD5_G, b, c, d, a, 4, 0xe7d3fbc8, 20);
  LANES(MD5_G, a, b, c, d, 9, 0x21e1cde6, 5);  LANES(MD5_G, d, a, b, c, 14, 0xc33707d6, 9);
  LANES(MD5_G, c, d, a, b, 3, 0xf4d50d87, 14);  LANES(MD5_G, b, c, d, a, 8, 0x455a14ed, 20);
  LANES(MD5_G, a, b, c, d, 13, 0xa9e3e905, 5);  LANES(MD5_G, d, a, b, c, 2, 0xfcefa3f8, 9);
  LANES(MD5_G, c, d, a, b, 7, 0x676f02d9, 14);  LANES(MD5_G, b, c, d, a, 12, 0x8d2a4c8a, 20);
  LANES(MD5_H, a, b, c, d, 5, 0xfffa3942, 4);  LANES(MD5_H, d, a, b, c, 8, 0x8771f681, 11);
  LANES(MD5_H, c, d, a, b, 11, 0x6d9d6122, 16);  LANES(MD5_H, b, c, d, a, 14, 0xfde5380c, 23);
  LANES(MD5_H, a, b, c, d, 1, 0xa4beea44, 4);  LANES(MD5_H, d, a, b, c, 4, 0x4bdecfa9, 11);
  LANES(MD5_H, c, d, a, b, 7, 0xf6bb4b60, 16);  LANES(MD5_H, b, c, d, a, 10, 0xbebfbc70, 23);
  LANES(MD5_H, a, b, c, d, 13, 0x289b7ec6, 4);  LANES(MD5_H, d, a, b, c, 0, 0xeaa127fa, 11);
  LANES(MD5_H, c, d, a, b, 3, 0xd4ef3085, 16);  LANES(MD5_H, b, c, d, a, 6, 0x04881d05, 23);
  LANES(MD5_H, a, b, c, d, 9, 0xd9d4d039, 4);  LANES(MD5_H, d, a, b, c, 12, 0xe6db99e5, 11);
  LANES(MD5_H, c, d, a, b, 15, 0x1fa27cf8, 16);  LANES(MD5_H, b, c, d, a, 2, 0xc4ac5665, 23);
  LANES(MD5_I, a, b, c, d, 0, 0xf4292244, 6);  LANES(MD5_I, d, a, b, c, 7, 0x432aff97, 10);
  LANES(MD5_I, c, d, a, b, 14, 0xab9423a7, 15);  LANES(MD5_I, b, c, d, a, 5, 0xfc93a039, 21);
  LANES(MD5_I, a, b, c, d, 12, 0x655b59c3, 6);  LANES(MD5_I, d, a, b, c, 3, 0x8f0ccc92, 10);
  LANES(MD5_I, c, d, a, b, 10, 0xffeff47d, 15);  LANES(MD5_I, b, c, d, a, 1, 0x85845dd1, 21);
  LANES(MD5_I, a, b, c, d, 8, 0x6fa87e4f, 6);  LANES(MD5_I, d, a, b, c, 15, 0xfe2ce6e0, 10);
  LANES(MD5_I, c, d, a, b, 6, 0xa3014314, 15);  LANES(MD5_I, b, c, d, a, 13, 0x4e0811a1, 21);
  LANES(MD5_I, a, b, c, d, 4, 0xf7537e82, 6);  LANES(MD5_I, d, a, b, c, 11, 0xbd3af235, 10);
  LANES(MD5_I, c, d, a, b, 2, 0x2ad7d2bb, 15);  LANES(MD5_I, b, c, d, a, 9, 0xeb86d391, 21);
  // h was not touched during the steps, so it still holds the state before the block and no saved
  // copy is needed.
  for (int j = 0; j < N; j++) {
    h[j][0] += a[j];
    h[j][1] += b[j];
    h[j][2] += c[j];
    h[j][3] += d[j];
  }
}

#undef LANES

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// One message of a group: its stream is prefix || data.
struct md5_lane {
  // May be null when prefix_len is 0, since block() then goes straight to data.
  const uint8_t* prefix;
  size_t prefix_len;
  const uint8_t* data;
  size_t len;
  uint8_t buf[64];  // a block that holds prefix bytes
  // Block i of the stream, which must be a whole one.
  const uint8_t* block(size_t i) {
    // With prefix_len 100, block 1 has off = 64 and joins the last 36 prefix bytes to the first 28
    // of data; block 2 has off = 128 and points directly at data + 28. A result in buf lasts until
    // the next call that fills the same lane's buf.
    const size_t off = i * 64;
    if (off >= prefix_len) return data + (off - prefix_len);
    const size_t from_prefix = prefix_len - off < 64 ? prefix_len - off : 64;
    std::memcpy(buf, prefix + off, from_prefix);
    if (from_prefix < 64) std::memcpy(buf + from_prefix, data, 64 - from_prefix);
    return buf;
  }
};

// The whole blocks all N messages have run side by side; each message's
// remaining bytes and padding then run alone.
template <int N>
void md5_group(md5_lane* lanes, uint8_t (*out)[16]) {
  // Ends as the smallest whole-block count in the group: streams of 200 and 130 bytes have 3 and 2
  // blocks, so 2 are run together.
  size_t common = SIZE_MAX;
  for (int j = 0; j < N; j++) {
    const size_t blocks = (lanes[j].prefix_len + lanes[j].len) / 64;
    if (blocks < common) common = blocks;
  }
  uint32_t h[N][4];
  for (int j = 0; j < N; j++) {
    // Must equal the values md5_init sets.
    h[j][0] = 0x67452301;
    h[j][1] = 0xefcdab89;
    h[j][2] = 0x98badcfe;
    h[j][3] = 0x10325476;
  }
  for (size_t i = 0; i < common; i++) {
    const uint8_t* blk[N];
    // Each lane assembles into its own buf, so all N pointers stay valid together.
    for (int j = 0; j < N; j++) blk[j] = lanes[j].block(i);
    md5_lanes<N>(h, blk);
  }
  const size_t done = common * 64;
  for (int j = 0; j < N; j++) {
    md5_lane& l = lanes[j];
    md5_ctx c;
    // The context is built by hand in place of md5_init. done is a multiple of 64, so no partial
    // block is pending and c.buf can stay unset; the count must include the blocks already run
    // because MD5 padding encodes the total length.
    std::memcpy(c.h, h[j], sizeof c.h);
    c.bytes = done;
    // A short message in the group can stop the shared run inside a long prefix: with prefix_len
    // 100 and done 64, 36 prefix bytes remain and then all of data.
    if (done < l.prefix_len) {
      md5_update(c, l.prefix + done, l.prefix_len - done);
      md5_update(c, l.data, l.len);
    } else {
      // The prefix is used up and part of data too: with prefix_len 20 and done 64, the first 44
      // data bytes are skipped.
      md5_update(c, l.data + (done - l.prefix_len), l.len - (done - l.prefix_len));
    }
    md5_final(c, out[j]);
  }
  secure_wipe(h, sizeof h);
}

}  // namespace

// c.buf is left unset, as a zero count means it holds no message bytes yet.
void md5_init(md5_ctx& c) {
  c.h[0] = 0x67452301;
  c.h[1] = 0xefcdab89;
  c.h[2] = 0x98badcfe;
  c.h[3] = 0x10325476;
  c.bytes = 0;
}

// May be called repeatedly; splitting a message differently between calls does not change its
// digest.
void md5_update(md5_ctx& c, const void* data, size_t len) {
  md_block_update(c.buf, c.bytes, data, len, [&c](const uint8_t* b, size_t n) { md5_blocks(c.h, b, n); });
}

void md5_final(md5_ctx& c, uint8_t out[16]) {
  md_block_final(c.buf, c.bytes, false, [&c](const uint8_t* b, size_t n) { md5_blocks(c.h, b, n); });
  // MD5 defines the digest as the four state words in little-endian order. They must be written
  // out before the wipe below clears them.
  for (int i = 0; i < 4; i++) put_le32(out + 4 * i, c.h[i]);
  // The context needs md5_init before it can be used again.
  secure_wipe(&c, sizeof c);
}

void md5(const void* data, size_t len, uint8_t out[16]) {
  md5_ctx c;
  md5_init(c);
  md5_update(c, data, len);
  md5_final(c, out);
}

// Writes the digest of prefix[i] || data[i] to out[i]. Prefixes are separate pointers but share
// one length; a null prefix array means none, whatever prefix_len says.
void md5_many(const uint8_t* const* prefix, size_t prefix_len, const uint8_t* const* data, const size_t* lens,
              int count, uint8_t (*out)[16]) {
  for (int first = 0, n = 0; first < count; first += n) {
    // Four chains need more registers than x86-64 has and run slower than
    // two pairs; three is the widest group that gains.
    const int left = count - first;
    // With a width of 3, seven messages run as 3 + 2 + 2, since the four left after the first
    // group are split into pairs rather than 3 + 1.
    n = left == 4 ? 2 : left < MD5_MANY_LANES ? left : MD5_MANY_LANES;
    md5_lane lanes[MD5_MANY_LANES];
    for (int j = 0; j < n; j++) {
      lanes[j].prefix = prefix ? prefix[first + j] : nullptr;
      lanes[j].prefix_len = prefix ? prefix_len : 0;
      lanes[j].data = data[first + j];
      lanes[j].len = lens[first + j];
    }
    // The lane count is a template argument, so each width needs its own case. A wider
    // MD5_MANY_LANES without a matching case would reach the default, which hashes one message
    // while the loop skips n.
    switch (n) {
      case 3: md5_group<3>(lanes, out + first); break;
      case 2: md5_group<2>(lanes, out + first); break;
      default: md5_group<1>(lanes, out + first); break;
    }
    // The lane buffers may hold copies of prefix and message bytes.
    secure_wipe(lanes, sizeof lanes);
  }
}

void md5_many(const uint8_t* const* data, const size_t* lens, int count, uint8_t (*out)[16]) {
  md5_many(nullptr, 0, data, lens, count, out);
}
