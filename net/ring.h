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

// Applies f(data, n) -- a whole-block transform such as a chained cipher
// pass -- to the first (len & ~7) bytes of the ring range at pos, in stream
// order. The stream's start need not be 8-aligned (handshake lengths are
// arbitrary), so a block may straddle the ring's end: that one block is
// gathered into a scratch block, transformed and scattered back. Chained
// modes split at 8-byte boundaries give the same result as one call, so the
// outcome equals f over the linear bytes.
template <class F>
void ring_blocks(uint8_t* ring, int pos, int len, F&& f) {
  const int whole = len & ~7;
  if (whole <= 0) return;
  const int before_end = whole < RING_SIZE - pos ? whole : RING_SIZE - pos;
  const int head = before_end & ~7;
  if (head > 0) f(ring + pos, head);
  int done = head;
  if (done == whole) return;
  int next = 0;  // where the rest continues after the wrap
  const int split = before_end - head;  // 1..7 bytes of a block before the end, or 0
  if (split > 0) {
    uint8_t block[8];
    std::memcpy(block, ring + pos + head, size_t(split));
    std::memcpy(block + split, ring, size_t(8 - split));
    f(block, 8);
    std::memcpy(ring + pos + head, block, size_t(split));
    std::memcpy(ring, block + split, size_t(8 - split));
    secure_wipe(block, sizeof block);
    done += 8;
    next = 8 - split;
  }
  if (whole > done) f(ring + next, whole - done);
}

// The out-of-place forms of ring_blocks: f(in, out, n) reads whole blocks
// and writes them elsewhere, so bytes move between ring and caller in the
// same pass that transforms them. A trailing 1..7 bytes are copied as they
// are, as ring_read and ring_write would.

// From the ring range at pos into the linear out[0 .. len).
template <class F>
void ring_blocks_from(const uint8_t* ring, int pos, uint8_t* out, int len, F&& f) {
  const int whole = len & ~7;
  int done = 0;
  if (whole > 0) {
    const int before_end = whole < RING_SIZE - pos ? whole : RING_SIZE - pos;
    const int head = before_end & ~7;
    if (head > 0) f(ring + pos, out, head);
    done = head;
    int next = 0;
    const int split = before_end - head;
    if (done < whole && split > 0) {
      uint8_t block[8];
      std::memcpy(block, ring + pos + head, size_t(split));
      std::memcpy(block + split, ring, size_t(8 - split));
      f(block, out + done, 8);
      secure_wipe(block, sizeof block);
      done += 8;
      next = 8 - split;
    }
    if (whole > done) f(ring + next, out + done, whole - done);
  }
  if (len > whole) ring_read(ring, ring_advance(pos, whole), out + whole, len - whole);
}

// From the linear in[0 .. len) into the ring range at pos.
template <class F>
void ring_blocks_into(uint8_t* ring, int pos, const uint8_t* in, int len, F&& f) {
  const int whole = len & ~7;
  int done = 0;
  if (whole > 0) {
    const int before_end = whole < RING_SIZE - pos ? whole : RING_SIZE - pos;
    const int head = before_end & ~7;
    if (head > 0) f(in, ring + pos, head);
    done = head;
    int next = 0;
    const int split = before_end - head;
    if (done < whole && split > 0) {
      uint8_t block[8];
      f(in + done, block, 8);
      std::memcpy(ring + pos + head, block, size_t(split));
      std::memcpy(ring, block + split, size_t(8 - split));
      secure_wipe(block, sizeof block);
      done += 8;
      next = 8 - split;
    }
    if (whole > done) f(in + done, ring + next, whole - done);
  }
  if (len > whole) ring_write(ring, ring_advance(pos, whole), in + whole, len - whole);
}
