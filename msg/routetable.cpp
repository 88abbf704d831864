#include "msg/routetable.h"

#include <cstring>

#include "common/bytes.h"

namespace {
uint64_t be64(const uint8_t* p) { return (uint64_t(get_be32(p)) << 32) | get_be32(p + 4); }
void put_be64(uint8_t* p, uint64_t v) {
  put_be32(p, uint32_t(v >> 32));
  put_be32(p + 4, uint32_t(v));
}
}  // namespace

routetable::key routetable::make_key(const uint8_t guid[16]) { return key{be64(guid), be64(guid + 8)}; }

routetable::routetable(int size)
    : sorted_(new key[size_t(size)]), ring_(new key[size_t(size)]), size_(size) {
  for (int i = 0; i < size; i++) {
    // Bytes 0..3 big-endian i, bytes 4..15 zero.
    sorted_[i] = key{uint64_t(uint32_t(i)) << 32, 0};
    ring_[i] = sorted_[i];
  }
}

int routetable::lower_bound(const key& k) const {
  int lo = 0, n = size_;
  // Branch-light halving: the invariant is that the answer lies in lo..lo+n.
  while (n > 0) {
    int half = n / 2;
    if (less(sorted_[lo + half], k)) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

int routetable::find(const uint8_t guid[16]) const { return lower_bound(make_key(guid)); }

bool routetable::contains(const uint8_t guid[16]) const {
  key k = make_key(guid);
  int pos = lower_bound(k);
  return pos < size_ && sorted_[pos].hi == k.hi && sorted_[pos].lo == k.lo;
}

void routetable::insert(const uint8_t guid[16]) {
  key k = make_key(guid);
  // The oldest entry is always present in sorted_, so its lower bound is an
  // entry equal to it (any of them, should the same GUID be held twice).
  int p = lower_bound(ring_[ring_pos_]);
  int n = lower_bound(k);
  if (p > n) {
    std::memmove(&sorted_[n + 1], &sorted_[n], size_t(p - n) * sizeof(key));
    sorted_[n] = k;
  } else if (p < n) {
    // Removing the oldest at p moves everything after it down one place, so
    // the new GUID's place becomes n - 1.
    std::memmove(&sorted_[p], &sorted_[p + 1], size_t(n - 1 - p) * sizeof(key));
    sorted_[n - 1] = k;
  } else {
    sorted_[n] = k;
  }
  ring_[ring_pos_] = k;
  if (++ring_pos_ == size_) ring_pos_ = 0;
}

void routetable::sorted_at(int pos, uint8_t out[16]) const {
  put_be64(out, sorted_[pos].hi);
  put_be64(out + 8, sorted_[pos].lo);
}
