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
    : sorted_(new entry[size_t(size)]),
      ring_(new key[size_t(size)]),
      ttl_(new uint8_t[size_t(size)]()),
      size_(size) {
  for (int i = 0; i < size; i++) {
    // Bytes 0..3 big-endian i, bytes 4..15 zero.
    ring_[i] = key{uint64_t(uint32_t(i)) << 32, 0};
    sorted_[i] = entry{prefix_of(ring_[i]), uint16_t(i)};
  }
}

bool routetable::less(const entry& e, const key& k) const {
  const uint16_t kp = prefix_of(k);
  if (e.prefix != kp) return e.prefix < kp;
  const key& g = ring_[e.slot];
  return g.hi < k.hi || (g.hi == k.hi && g.lo < k.lo);
}

bool routetable::equal(const entry& e, const key& k) const {
  const key& g = ring_[e.slot];
  return g.hi == k.hi && g.lo == k.lo;
}

int routetable::lower_bound(const key& k) const {
  // Halving with the step chosen arithmetically: random GUIDs would
  // mispredict half of the branches of a plain search. Only a tie on the
  // two prefix bytes, rare with random GUIDs, looks at the ring.
  const uint16_t kp = prefix_of(k);
  const entry* base = sorted_.get();
  int n = size_;
  while (n > 1) {
    const int half = n / 2;
    const entry& e = base[half - 1];
    int step = half & -int(e.prefix < kp);
    if (e.prefix == kp) [[unlikely]]
      step = less(e, k) ? half : 0;
    base += step;
    n -= half;
  }
  return int(base - sorted_.get()) + (less(*base, k) ? 1 : 0);
}

int routetable::find(const uint8_t guid[16]) const { return lower_bound(make_key(guid)); }

bool routetable::contains(const uint8_t guid[16]) const { return slot_of(make_key(guid)) >= 0; }

int routetable::slot_of(const key& k) const {
  const int pos = lower_bound(k);
  return pos < size_ && equal(sorted_[pos], k) ? int(sorted_[pos].slot) : -1;
}

bool routetable::raise_ttl(const uint8_t guid[16], uint8_t ttl) {
  const int slot = slot_of(make_key(guid));
  if (slot < 0 || ttl <= ttl_[slot]) return false;
  ttl_[slot] = ttl;
  return true;
}

int routetable::ttl_of(const uint8_t guid[16]) const {
  const int slot = slot_of(make_key(guid));
  return slot < 0 ? -1 : int(ttl_[slot]);
}

void routetable::insert(const uint8_t guid[16], uint8_t ttl) {
  const key k = make_key(guid);
  // The oldest GUID's entry: its lower bound, then onward past any equal
  // GUIDs held in other slots, to the entry of this very slot.
  int p = lower_bound(ring_[ring_pos_]);
  while (sorted_[p].slot != ring_pos_) p++;
  const int n = lower_bound(k);
  const entry e{prefix_of(k), uint16_t(ring_pos_)};
  if (p > n) {
    std::memmove(&sorted_[n + 1], &sorted_[n], size_t(p - n) * sizeof(entry));
    sorted_[n] = e;
  } else if (p < n) {
    // Removing the oldest at p moves everything after it down one place, so
    // the new GUID's place becomes n - 1.
    std::memmove(&sorted_[p], &sorted_[p + 1], size_t(n - 1 - p) * sizeof(entry));
    sorted_[n - 1] = e;
  } else {
    sorted_[n] = e;
  }
  // Only now may the slot take the new GUID: the searches above compared
  // against the old one still in it.
  ring_[ring_pos_] = k;
  ttl_[ring_pos_] = ttl;
  if (++ring_pos_ == size_) ring_pos_ = 0;
}

void routetable::sorted_at(int pos, uint8_t out[16]) const {
  const key& g = ring_[sorted_[pos].slot];
  put_be64(out, g.hi);
  put_be64(out + 8, g.lo);
}
