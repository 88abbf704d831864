/*
 * Keeps a 32-byte state that output is hashed from and input is mixed into. A draw runs MD5 over
 * the whole state into a 16-byte buffer, which later calls go on using up; mixing adds an MD5
 * digest to the first half of the state. Draws fail until bytes_needed reaches zero, so seeding
 * must come first.
 */
#include "crypto/random.h"

#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/blowfish.h"
#include "crypto/md5.h"

namespace {

uint32_t current_tick(const random_state& rs) { return rs.clock ? rs.clock->tick_ms() : 0; }

// Steps the state as a counter from byte 31 upwards: a byte that was
// non-zero before its increment ends the carry chain.
void step_state(random_state& rs) {
  // Ending bytes 03 00 become 04 01, while 03 FF becomes 03 00 and stops there.
  for (int i = 31; i >= 0; i--) {
    uint8_t before = rs.state[i]++;
    if (before != 0) break;
  }
}

}  // namespace

void random_update(random_state& rs, const void* block, size_t len) {
  uint8_t d[16];
  md5(block, len, d);
  unsigned carry = 0;
  for (int i = 15; i >= 0; i--) {
    unsigned s = unsigned(rs.state[i]) + d[i] + carry;
    rs.state[i] = uint8_t(s);
    carry = s >> 8;
  }
  secure_wipe(d, sizeof d);
  // Counts the input length, not the 16 digest bytes, and stops at zero instead of wrapping: 100
  // bytes against 256 leave 156.
  rs.bytes_needed = len >= rs.bytes_needed ? 0 : rs.bytes_needed - uint32_t(len);
}

int random_generate(random_state& rs, void* out, size_t len) {
  if (rs.bytes_needed != 0) return RANDOM_ERR_UNSEEDED;
  uint8_t* o = static_cast<uint8_t*>(out);
  // With 5 bytes left, a request for 20 copies those 5, refills, then takes 15 and leaves 1. An
  // exact fit hashes nothing.
  while (len > rs.output_available) {
    size_t avail = rs.output_available;
    if (avail) std::memcpy(o, rs.output + 16 - avail, avail);
    o += avail;
    len -= avail;
    md5(rs.state, sizeof rs.state, rs.output);
    rs.output_available = 16;
    // Without this step the next refill would hash the same state and repeat the block.
    step_state(rs);
  }
  if (len) std::memcpy(o, rs.output + 16 - rs.output_available, len);
  rs.output_available -= uint32_t(len);
  return 0;
}

void random_stir(random_state& rs, const void* data, size_t len) {
  uint32_t tick = current_tick(rs);
  uint32_t d = tick - rs.last_stir_tick;  // wrapping difference
  rs.last_stir_tick = tick;
  if (data && len > 0) random_update(rs, data, len);
  uint8_t le[4];
  put_le32(le, d);
  // Mixed in even when there is no data, so a bare stir still changes the state.
  random_update(rs, le, sizeof le);
}

int random_guid(random_state& rs, uint8_t out[16]) { return random_generate(rs, out, 16); }

int random_whitened(random_state& rs, uint8_t* out, size_t len) {
  return random_whitened_keying(rs, out, len, nullptr, nullptr, 0);
}

int random_whitened_keying(random_state& rs, uint8_t* out, size_t len, C_Blowfish* other, const uint8_t* key,
                           size_t key_len) {
  uint8_t k[8];
  int rc = random_generate(rs, out, len);
  if (rc == 0) rc = random_generate(rs, k, sizeof k);
  C_Blowfish bf;
  C_Blowfish* ctx[2] = {other, &bf};
  const uint8_t* keys[2] = {key, k};
  const size_t lens[2] = {key_len, sizeof k};
  if (rc != 0) {
    // The other context is keyed all the same, as its caller expects.
    if (other) other->set_key(key, key_len);
    return rc;
  }
  if (other)
    blowfish_set_keys(ctx, keys, lens, 2);
  else
    bf.set_key(k, sizeof k);
  uint8_t iv[8];
  put_le32(iv, rs.clock ? rs.clock->now_seconds() : 0);
  put_le32(iv + 4, current_tick(rs));
  // bf must be keyed by now, in either branch above, since it encrypts its own starting chain
  // value.
  bf.encrypt_ecb(iv, sizeof iv);
  std::memcpy(bf.send_chain, iv, sizeof iv);
  secure_wipe(iv, sizeof iv);
  bf.encrypt_cbc(out, len);
  bf.wipe();
  secure_wipe(k, sizeof k);
  return 0;
}

void random_fill_tail(random_state& rs, size_t total, size_t used, uint8_t* buf) {
  if (total <= used) return;
  if (random_generate(rs, buf + used, total - used) != 0) std::memset(buf + used, 0, total - used);
}
