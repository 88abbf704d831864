// Byte operations on a link's fixed 32 KB rings: copies that wrap at the
// ring's end, and whole-block cipher passes applied in place across the
// wrap. Positions are 0 .. RING_SIZE-1; lengths never exceed RING_SIZE.
#pragma once
#include <cstdint>
#include <cstring>

#include "common/wipe.h"

constexpr int RING_SIZE = 32768;

// pos + n reduced into the ring (pos and n within 0 .. RING_SIZE).
inline int ring_advance(int pos, int n) {
  pos += n;
  return pos >= RING_SIZE ? pos - RING_SIZE : pos;
}

// Copies len bytes from src into ring starting at pos, continuing at 0.
inline void ring_write(uint8_t* ring, int pos, const uint8_t* src, int len) {
  int first = len < RING_SIZE - pos ? len : RING_SIZE - pos;
  std::memcpy(ring + pos, src, size_t(first));
  if (len > first) std::memcpy(ring, src + first, size_t(len - first));
}

// Copies len bytes out of ring starting at pos, continuing at 0.
inline void ring_read(const uint8_t* ring, int pos, uint8_t* dst, int len) {
  int first = len < RING_SIZE - pos ? len : RING_SIZE - pos;
  std::memcpy(dst, ring + pos, size_t(first));
  if (len > first) std::memcpy(dst + first, ring, size_t(len - first));
}

// Walks the first (len & ~7) bytes of the ring range at pos as whole
// 8-byte blocks in stream order. The stream's start need not be 8-aligned
// (handshake lengths are arbitrary), so one block may straddle the ring's
// end. piece(ring_pos, offset, n) gets each run of blocks that lies in one
// piece, straddle(offset, split) the block split there, with split (1..7)
// of its bytes before the end; offset counts from the range's start.
template <class Piece, class Straddle>
void ring_walk_blocks(int pos, int len, Piece&& piece, Straddle&& straddle) {
  const int whole = len & ~7;
  if (whole <= 0) return;
  const int before_end = whole < RING_SIZE - pos ? whole : RING_SIZE - pos;
  const int head = before_end & ~7;
  if (head > 0) piece(pos, 0, head);
  int done = head;
  int next = 0;  // where the rest continues after the wrap
  const int split = before_end - head;
  if (split > 0) {
    straddle(done, split);
    done += 8;
    next = 8 - split;
  }
  if (whole > done) piece(next, done, whole - done);
}

// The block that straddles the ring's end at at, split bytes before it.
inline void ring_gather8(const uint8_t* ring, int at, int split, uint8_t block[8]) {
  std::memcpy(block, ring + at, size_t(split));
  std::memcpy(block + split, ring, size_t(8 - split));
}
inline void ring_scatter8(uint8_t* ring, int at, int split, const uint8_t block[8]) {
  std::memcpy(ring + at, block, size_t(split));
  std::memcpy(ring, block + split, size_t(8 - split));
}

// Applies f(data, n) -- a whole-block transform such as a chained cipher
// pass -- to the first (len & ~7) bytes of the ring range at pos, in stream
// order; a block across the ring's end is gathered into a scratch block,
// transformed and scattered back. Chained modes split at 8-byte boundaries
// give the same result as one call, so the outcome equals f over the
// linear bytes.
template <class F>
void ring_blocks(uint8_t* ring, int pos, int len, F&& f) {
  ring_walk_blocks(
      pos, len, [&](int at, int, int n) { f(ring + at, n); },
      [&](int offset, int split) {
        uint8_t block[8];
        ring_gather8(ring, pos + offset, split, block);
        f(block, 8);
        ring_scatter8(ring, pos + offset, split, block);
        secure_wipe(block, sizeof block);
      });
}

// The out-of-place forms of ring_blocks: f(in, out, n) reads whole blocks
// and writes them elsewhere, so bytes move between ring and caller in the
// same pass that transforms them. A trailing 1..7 bytes are copied as they
// are, as ring_read and ring_write would.

// From the ring range at pos into the linear out[0 .. len).
template <class F>
void ring_blocks_from(const uint8_t* ring, int pos, uint8_t* out, int len, F&& f) {
  ring_walk_blocks(
      pos, len, [&](int at, int offset, int n) { f(ring + at, out + offset, n); },
      [&](int offset, int split) {
        uint8_t block[8];
        ring_gather8(ring, pos + offset, split, block);
        f(block, out + offset, 8);
        secure_wipe(block, sizeof block);
      });
  const int whole = len & ~7;
  if (len > whole) ring_read(ring, ring_advance(pos, whole), out + whole, len - whole);
}

// From the linear in[0 .. len) into the ring range at pos.
template <class F>
void ring_blocks_into(uint8_t* ring, int pos, const uint8_t* in, int len, F&& f) {
  ring_walk_blocks(
      pos, len, [&](int at, int offset, int n) { f(in + offset, ring + at, n); },
      [&](int offset, int split) {
        uint8_t block[8];
        f(in + offset, block, 8);
        ring_scatter8(ring, pos + offset, split, block);
        secure_wipe(block, sizeof block);
      });
  const int whole = len & ~7;
  if (len > whole) ring_write(ring, ring_advance(pos, whole), in + whole, len - whole);
}
