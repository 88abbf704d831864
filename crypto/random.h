// The node's random generator: an MD5-based state seeded from a value kept
// in the INI file between runs, stirred with tick differences at run time.
// One instance lives in the node context; everything runs on the main thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"

class C_Blowfish;
class C_Log;
class file_system;

enum { RANDOM_ERR_UNSEEDED = 1032 };

struct random_state {
  // While non-zero no output is produced: 256 until the stored seed is read.
  uint32_t bytes_needed = 256;
  uint8_t state[32] = {};
  // Unread bytes are always the last `output_available` bytes of `output`.
  uint32_t output_available = 0;
  uint8_t output[16] = {};
  // Millisecond tick of the last stir.
  uint32_t last_stir_tick = 0;
  // Source of the tick (and of the wall time for random_whitened); not owned,
  // must outlive the state. Without one the tick reads as 0.
  clock_source* clock = nullptr;
};

// Adds MD5(block) to state bytes 0..15 (a 128-bit big-endian sum, carry out
// dropped) and counts len against bytes_needed.
void random_update(random_state& rs, const void* block, size_t len);

// Fills out with len bytes: 0, or RANDOM_ERR_UNSEEDED with out untouched.
[[nodiscard]] int random_generate(random_state& rs, void* out, size_t len);

// Mixes the tick difference since the last stir and, when given (data
// non-null and len > 0), the data.
void random_stir(random_state& rs, const void* data, size_t len);

// 16 random bytes (message GUIDs, client id): 0 or RANDOM_ERR_UNSEEDED.
[[nodiscard]] int random_guid(random_state& rs, uint8_t out[16]);

// Random bytes passed through a one-off Blowfish CBC keyed by 8 further
// random bytes and chained from the encrypted time and tick. Whole 8-byte
// blocks are whitened; a shorter tail stays as drawn. 0 or RANDOM_ERR_UNSEEDED.
[[nodiscard]] int random_whitened(random_state& rs, uint8_t* out, size_t len);
// random_whitened, and other->set_key(key, key_len) with the two key
// schedules interleaved (other may be null). other is keyed also when the
// generator is not seeded.
[[nodiscard]] int random_whitened_keying(random_state& rs, uint8_t* out, size_t len, C_Blowfish* other,
                                         const uint8_t* key, size_t key_len);

// When total > used, fills buf[used .. total-1] with random bytes (zeros if
// the generator is unseeded, so the tail never carries stale memory).
void random_fill_tail(random_state& rs, size_t total, size_t used, uint8_t* buf);

// Start-up seeding: resets rs, reads `rngseedn` of section `config` from the
// INI file at ini_path into state bytes 0..15, stirs, and writes a freshly
// generated value back so the stored seed changes at every start. When the
// value is missing or damaged, logs the critical warning at level 1 and
// returns false; the generator then stays unseeded and the caller must stop.
[[nodiscard]] bool random_seed_load(random_state& rs, const std::string& ini_path, C_Log& log);
// The same, writing the new value through fs. A failed write is logged at
// level 3 and leaves the old file whole; seeding still succeeds.
[[nodiscard]] bool random_seed_load(random_state& rs, const std::string& ini_path, C_Log& log, file_system& fs);
