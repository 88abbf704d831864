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
