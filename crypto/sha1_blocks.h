// Internal: the SHA-1 compression paths and their run-time selection.
// sha1_init picks sha1_best_blocks(); tests and benchmarks set
// sha1_ctx::compress to one path after sha1_init to compare the two
// (sha1_final re-initialises, which brings the best path back).
#pragma once
#include "crypto/sha1.h"

void sha1_blocks_portable(uint32_t state[5], const uint8_t* blocks, size_t nblocks);

// True when this CPU has the SHA extensions (and SSE4.1) the fast path needs.
bool sha1_shani_available();
// Only valid when sha1_shani_available(); a no-op stub off x86.
void sha1_blocks_shani(uint32_t state[5], const uint8_t* blocks, size_t nblocks);

sha1_block_fn sha1_best_blocks();
