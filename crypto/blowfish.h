// Blowfish (16 rounds) with the block layout and chaining modes of the node.
//
// Block layout: an 8-byte block is two 32-bit halves, each read
// little-endian (bytes 0-3 the left half, byte 0 least significant; bytes
// 4-7 the right half). Published big-endian vectors match once every 4-byte
// half is byte-reversed. Chain values are XORed onto blocks byte for byte.
//
// Every data operation works on the first `len & ~7` bytes (in place, or
// into another buffer for the _to forms) and leaves a trailing 1..7 bytes
// untouched; on a context that is not keyed it passes the blocks through.
// One context carries two independent chains so a link can encrypt with
// `send_chain` and decrypt with `recv_chain`.
//
// A plain value: owners embed it and call wipe() when the key has served.
#pragma once
#include <cstddef>
#include <cstdint>

class C_Blowfish {
 public:
  // Runs the key schedule. Keys shorter than 4 bytes become four zero bytes,
  // keys longer than 56 bytes are cut to their first 56; the key bytes enter
  // the schedule big-endian and are reused cyclically. Zeroes both chains and
  // sets `keyed`. REQUIRES: `key` points at `len` bytes (may be null if 0).
  void set_key(const uint8_t* key, size_t len);

  // When keyed: zeroes P, S and both chains (not removable by the compiler)
  // and clears `keyed`. When not keyed: does nothing.
  void wipe();

  // Electronic code book; neither chain is used or changed.
  void encrypt_ecb(uint8_t* data, size_t len);
  void decrypt_ecb(uint8_t* data, size_t len);

  // Standard CBC. Encryption starts from `send_chain`, decryption from
  // `recv_chain`; the last ciphertext block is stored back, so consecutive
  // calls continue one chain.
  void encrypt_cbc(uint8_t* data, size_t len);
  void decrypt_cbc(uint8_t* data, size_t len);

  // Cumulative chaining, V the chain value:
  //   encrypt: C = E(P ^ V), V ^= C      decrypt: P = D(C) ^ V, V ^= C
  // so V is the XOR of its start value and every ciphertext block so far.
  // Encryption uses `send_chain`, decryption `recv_chain`; both are stored
  // back, so splitting at 8-byte boundaries equals one call.
  void encrypt_cumulative(uint8_t* data, size_t len);
  void decrypt_cumulative(uint8_t* data, size_t len);
  // The same, reading `in` and writing the first `len & ~7` bytes of `out`
  // (which may be `in`, but must not overlap it otherwise); saves a copy
  // where the result belongs elsewhere. Unkeyed, the blocks are copied.
  void encrypt_cumulative_to(const uint8_t* in, uint8_t* out, size_t len);
  void decrypt_cumulative_to(const uint8_t* in, uint8_t* out, size_t len);

  // Public on purpose: owners set chain values directly after set_key.
  bool keyed = false;
  uint8_t send_chain[8] = {};
  uint8_t recv_chain[8] = {};
  uint32_t P[18];
  uint32_t S[4][256];
};

// Keys count contexts, each as ctx[i]->set_key(keys[i], lens[i]) would. A
// schedule is one long chain of dependent encryptions; up to
// BLOWFISH_MAX_SCHEDULES of them run interleaved, at little more than the
// time of one. The contexts must be distinct.
inline constexpr int BLOWFISH_MAX_SCHEDULES = 4;
void blowfish_set_keys(C_Blowfish* const* ctx, const uint8_t* const* keys, const size_t* lens, int count);
