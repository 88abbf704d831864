// A set of the `size` most recently inserted GUIDs in constant memory: a
// ring of the GUIDs in insertion order, which says which GUID the next
// insertion replaces, and the same GUIDs in ascending order for lookup by
// binary search. Nothing is allocated after construction.
//
// Beside each GUID, in its ring slot, one byte holds the highest
// time-to-live its owner has noted for that broadcast, for the rule that
// relays a later copy with more hops left.
//
// The ascending array holds, for each GUID, its first two bytes and its
// ring slot (4 bytes) rather than the GUID itself: an insertion moves up to
// the whole array by one place, and moving 4-byte entries costs a quarter
// of moving 16-byte ones, while the two bytes settle nearly every
// comparison of a search without touching the ring.
#pragma once
#include <cstdint>
#include <memory>

class routetable {
 public:
  // Both arrays start full: entry i is the 4-byte big-endian value of i
  // followed by 12 zero bytes, so the ascending array is ordered and free
  // of duplicates from the start. REQUIRES: 1 <= size <= 65536.
  explicit routetable(int size);
  routetable(const routetable&) = delete;
  routetable& operator=(const routetable&) = delete;

  // Lower bound: position of the first GUID in ascending order that is not
  // less than guid (plain unsigned byte comparison), or size() when all are
  // less.
  int find(const uint8_t guid[16]) const;
  bool contains(const uint8_t guid[16]) const;
  // Replaces the oldest GUID with guid in both arrays, with ttl as its
  // highest time-to-live so far; a GUID is forgotten size() insertions
  // after it was inserted.
  void insert(const uint8_t guid[16], uint8_t ttl = 0);
  // When guid is held and ttl is above its highest time-to-live so far,
  // keeps ttl as the new highest and returns true; otherwise changes
  // nothing and returns false.
  bool raise_ttl(const uint8_t guid[16], uint8_t ttl);
  // The highest time-to-live kept for guid, or -1 when it is not held.
  int ttl_of(const uint8_t guid[16]) const;

  int size() const { return size_; }
  // The GUID at a position of the ascending order (0 <= pos < size()).
  void sorted_at(int pos, uint8_t out[16]) const;

 private:
  // A GUID as two big-endian 64-bit halves: comparing (hi, lo) as unsigned
  // integers is the same order as comparing the 16 bytes one by one.
  struct key {
    uint64_t hi, lo;
  };
  struct entry {
    uint16_t prefix;  // the GUID's first two bytes, big-endian
    uint16_t slot;    // where the GUID is in ring_
  };
  static key make_key(const uint8_t guid[16]);
  static uint16_t prefix_of(const key& k) { return uint16_t(k.hi >> 48); }
  // Whether the GUID of e sorts before k.
  bool less(const entry& e, const key& k) const;
  bool equal(const entry& e, const key& k) const;
  int lower_bound(const key& k) const;
  // The ring slot of the GUID k, or -1 when it is not held.
  int slot_of(const key& k) const;

  std::unique_ptr<entry[]> sorted_;
  std::unique_ptr<key[]> ring_;
  std::unique_ptr<uint8_t[]> ttl_;  // by ring slot, like ring_
  int size_;
  int ring_pos_ = 0;  // slot of the oldest GUID in ring_
};
