// SHA-1 (FIPS 180-1): incremental context plus a one-shot helper.
#pragma once
#include <cstddef>
#include <cstdint>

// Compresses `nblocks` whole 64-byte blocks into the five chaining words.
using sha1_block_fn = void (*)(uint32_t state[5], const uint8_t* blocks, size_t nblocks);

struct sha1_ctx {
  uint32_t h[5];          // chaining words
  uint64_t bytes;         // message length so far, in bytes
  uint8_t buf[64];        // pending partial block (bytes % 64 of them)
  sha1_block_fn compress; // chosen by sha1_init: SHA-NI when the CPU has it
};

void sha1_init(sha1_ctx& c);
void sha1_update(sha1_ctx& c, const void* data, size_t len);
// Writes the digest (chaining words big-endian), clears the pending block and
// re-initialises `c`, so it can hash the next message at once.
void sha1_final(sha1_ctx& c, uint8_t out[20]);

void sha1(const void* data, size_t len, uint8_t out[20]);
