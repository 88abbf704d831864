// The 64-byte block framing MD5 and SHA-1 share: partial blocks wait in the
// context's buffer, whole blocks are hashed straight from the input, and the
// last block is padded with 0x80, zeros and the message length in bits.
// `compress(blocks, n)` hashes n whole blocks into the chaining words.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

// Adds len bytes; `bytes` is the message length so far (buf holds bytes % 64).
template <class Compress>
inline void md_block_update(uint8_t (&buf)[64], uint64_t& bytes, const void* data, size_t len,
                            Compress compress) {
  // Nothing to add: data may then be null, which memcpy must never see.
  if (len == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t have = size_t(bytes & 63);
  bytes += len;
  if (have) {
    const size_t take = len < 64 - have ? len : 64 - have;
    std::memcpy(buf + have, p, take);
    p += take;
    len -= take;
    if (have + take < 64) return;
    compress(buf, 1);
  }
  if (len >= 64) {
    compress(p, len / 64);
    p += len & ~size_t(63);
    len &= 63;
  }
  if (len) std::memcpy(buf, p, len);
}

// Pads and hashes the last block(s); the bit length is little-endian for
// MD5 and big-endian for SHA-1.
template <class Compress>
inline void md_block_final(uint8_t (&buf)[64], uint64_t bytes, bool big_endian_length, Compress compress) {
  const uint64_t bits = bytes << 3;
  size_t have = size_t(bytes & 63);
  buf[have++] = 0x80;
  if (have > 56) {
    std::memset(buf + have, 0, 64 - have);
    compress(buf, 1);
    have = 0;
  }
  std::memset(buf + have, 0, 56 - have);
  if (big_endian_length) {
    put_be32(buf + 56, uint32_t(bits >> 32));
    put_be32(buf + 60, uint32_t(bits));
  } else {
    put_le64(buf + 56, bits);
  }
  compress(buf, 1);
}
