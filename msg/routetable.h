// A set of the `size` most recently inserted GUIDs in constant memory: one
// array kept sorted for lookup by binary search and one ring in insertion
// order that says which GUID the next insertion replaces. Nothing is
// allocated after construction.
#pragma once
#include <cstdint>
#include <memory>

class routetable {
 public:
  // Both arrays start full: entry i is the 4-byte big-endian value of i
  // followed by 12 zero bytes, so the sorted array is ordered and free of
  // duplicates from the start. REQUIRES: size >= 1.
  explicit routetable(int size);
  routetable(const routetable&) = delete;
  routetable& operator=(const routetable&) = delete;

  // Lower bound: position of the first GUID in sorted order that is not less
  // than guid (plain unsigned byte comparison), or size() when all are less.
  int find(const uint8_t guid[16]) const;
  bool contains(const uint8_t guid[16]) const;
  // Replaces the oldest GUID with guid in both arrays; a GUID is forgotten
  // size() insertions after it was inserted.
  void insert(const uint8_t guid[16]);

  int size() const { return size_; }
  // The GUID at a position of the sorted array (0 <= pos < size()).
  void sorted_at(int pos, uint8_t out[16]) const;

 private:
  // A GUID as two big-endian 64-bit halves: comparing (hi, lo) as unsigned
  // integers is the same order as comparing the 16 bytes one by one.
  struct key {
    uint64_t hi, lo;
  };
  static key make_key(const uint8_t guid[16]);
  static bool less(const key& a, const key& b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
  int lower_bound(const key& k) const;

  std::unique_ptr<key[]> sorted_;
  std::unique_ptr<key[]> ring_;
  int size_;
  int ring_pos_ = 0;  // slot of the oldest GUID in ring_
};
