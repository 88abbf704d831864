// MD5 (RFC 1321): incremental context plus a one-shot helper.
#pragma once
#include <cstddef>
#include <cstdint>

struct md5_ctx {
  uint32_t h[4];    // chaining words
  uint64_t bytes;   // message length so far, in bytes
  uint8_t buf[64];  // pending partial block (bytes % 64 of them)
};

void md5_init(md5_ctx& c);
void md5_update(md5_ctx& c, const void* data, size_t len);
// Writes the digest and then zeroes the whole context (the random generator
// feeds its secret state through here); md5_init is needed before reuse.
void md5_final(md5_ctx& c, uint8_t out[16]);

void md5(const void* data, size_t len, uint8_t out[16]);

// Messages md5_many hashes side by side at most; more are taken in groups.
inline constexpr int MD5_MANY_LANES = 3;
// out[i] = md5 of data[i][0 .. lens[i]), for count independent messages,
// several at a time (any lengths; equal ones gain the most).
void md5_many(const uint8_t* const* data, const size_t* lens, int count, uint8_t (*out)[16]);
// The same over prefix[i][0 .. prefix_len) followed by data[i][0 .. lens[i]),
// so a caller need not join a short header and its payload first.
void md5_many(const uint8_t* const* prefix, size_t prefix_len, const uint8_t* const* data, const size_t* lens,
              int count, uint8_t (*out)[16]);
