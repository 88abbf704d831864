#include "msg/search_reply.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"

namespace {

size_t cut_length(const char* s, size_t max) {
  if (!s) return 0;
  const void* z = std::memchr(s, 0, max);
  return z ? size_t(static_cast<const char*>(z) - s) : max;
}

// Copies at most max characters of s into out (max + 1 bytes) and
// terminates it; returns the length copied.
size_t copy_cut(char* out, const char* s, size_t max) {
  size_t n = cut_length(s, max);
  if (n) std::memcpy(out, s, n);
  out[n] = 0;
  return n;
}

// Looks for the terminator of a text within the first window bytes of p;
// its length, or -1 when there is none.
long text_in(const uint8_t* p, size_t window) {
  const void* z = window ? std::memchr(p, 0, window) : nullptr;
  return z ? long(static_cast<const uint8_t*>(z) - p) : -1;
}

}  // namespace

searchreply::searchreply() = default;

bool searchreply::fits(const char* name, const char* meta) const {
  if (numitems >= SEARCHREPLY_MAX_ITEMS || numitems < 0) return false;
  const size_t add =
      SEARCHREPLY_ITEM_FIXED + cut_length(name, SEARCHREPLY_NAME_MAX) + cut_length(meta, SEARCHREPLY_META_MAX);
  return length + add <= SEARCHREPLY_MAX_LENGTH;
}

bool searchreply::add_item(uint32_t id, const char* name, const char* meta, uint32_t size_low, uint32_t size_high,
                           uint32_t mtime) {
  // The table has 255 slots and a routed payload 32,768 bytes; an item past
  // either would overrun the table or make a reply no peer accepts.
  if (!fits(name, meta)) return false;
  searchreply_item& it = items[numitems];
  it.id = id;
  it.size_low = size_low;
  it.size_high = size_high;
  it.mtime = mtime;
  size_t n = copy_cut(it.name, name, SEARCHREPLY_NAME_MAX);
  size_t m = copy_cut(it.meta, meta, SEARCHREPLY_META_MAX);
  length += SEARCHREPLY_ITEM_FIXED + n + m;
  numitems++;
  return true;
}

void searchreply::merge_last(uint32_t add_low, uint32_t add_high, uint32_t mtime) {
  if (numitems <= 0) return;
  searchreply_item& it = items[std::min(numitems, SEARCHREPLY_MAX_ITEMS) - 1];
  it.size_low += add_low;
  it.size_high += add_high;
  // Share times are signed seconds; compare them as such.
  if (int32_t(mtime) > int32_t(it.mtime)) it.mtime = mtime;
}

void searchreply::clear() {
  numitems = 0;
  length = SEARCHREPLY_EMPTY_LENGTH;
}

size_t searchreply::encoded_size() const {
  const int n = std::min(numitems, SEARCHREPLY_MAX_ITEMS);
  if (n <= 0) return 0;
  size_t total = SEARCHREPLY_EMPTY_LENGTH;
  // Measured from the items rather than taken from `length`, so a reply
  // whose count was set by hand still encodes exactly what it holds.
  for (int i = 0; i < n; i++)
    total += SEARCHREPLY_ITEM_FIXED + cut_length(items[i].name, SEARCHREPLY_NAME_MAX) +
             cut_length(items[i].meta, SEARCHREPLY_META_MAX);
  return total;
}

size_t searchreply::encode(uint8_t* out, size_t cap, C_Log& log) const {
  if (numitems <= 0) return 0;
  int n = numitems;
  if (n > SEARCHREPLY_MAX_ITEMS) {
    log.write(LOG_INFORM, "searchreply::make(): numitems=%d", n);
    n = SEARCHREPLY_MAX_ITEMS;
  }
  const size_t total = encoded_size();
  if (cap < total) return 0;
  byte_writer w(out, cap);
  w.u8(uint8_t(n));
  w.le32(speed);
  for (int i = 0; i < n; i++) {
    const searchreply_item& it = items[i];
    w.le32(it.id);
    w.le32(it.size_low);
    w.le32(it.size_high);
    w.le32(it.mtime);
    w.bytes(it.name, cut_length(it.name, SEARCHREPLY_NAME_MAX));
    w.u8(0);
    w.bytes(it.meta, cut_length(it.meta, SEARCHREPLY_META_MAX));
    w.u8(0);
  }
  w.bytes(client_id, sizeof client_id);
  return w.ok() ? w.size() : 0;
}

payload_ref searchreply::make(C_Log& log) const {
  const size_t total = encoded_size();
  if (total == 0) return payload_ref();
  payload_ref p = payload_ref::create(int(total));
  if (!p) return p;
  if (encode(p->data, total, log) != total) return payload_ref();
  return p;
}

void searchreply::parse(C_Log& log, const uint8_t* data, size_t len) {
  clear();
  if (!data || len < SEARCHREPLY_MIN_PARSE) return;
  const int n = data[0];
  if (n == 0) {
    log.write(LOG_WARNING, "searchreply: invalid message (0 items)!");
    return;
  }
  const uint32_t got_speed = get_le32(data + 1);
  size_t pos = 5;
  size_t total = SEARCHREPLY_EMPTY_LENGTH;
  for (int i = 0; i < n; i++) {
    if (len - pos < 16) {
      log.write(LOG_WARNING, "searchreply: invalid message (length error)!");
      return;
    }
    searchreply_item& it = items[i];
    it.id = get_le32(data + pos);
    it.size_low = get_le32(data + pos + 4);
    it.size_high = get_le32(data + pos + 8);
    it.mtime = get_le32(data + pos + 12);
    pos += 16;
    size_t left = len - pos;
    long name_len = text_in(data + pos, std::min<size_t>(left, SEARCHREPLY_NAME_MAX + 1));
    if (name_len < 0) {
      log.write(LOG_WARNING, "searchreply: invalid message (filename error)!");
      return;
    }
    std::memcpy(it.name, data + pos, size_t(name_len) + 1);
    pos += size_t(name_len) + 1;
    left = len - pos;
    long meta_len = text_in(data + pos, std::min<size_t>(left, SEARCHREPLY_META_MAX + 1));
    if (meta_len < 0) {
      log.write(LOG_WARNING, "searchreply: invalid message (meta error)!");
      return;
    }
    std::memcpy(it.meta, data + pos, size_t(meta_len) + 1);
    pos += size_t(meta_len) + 1;
    total += SEARCHREPLY_ITEM_FIXED + size_t(name_len) + size_t(meta_len);
  }
  if (len - pos < 16) {
    log.write(LOG_WARNING, "searchreply: invalid message (no guid)!");
    return;
  }
  // The client_id closes the payload; bytes between the last item and it
  // (from a sloppy sender) are ignored.
  std::memcpy(client_id, data + len - 16, 16);
  speed = got_speed;
  length = total;
  numitems = n;
}
