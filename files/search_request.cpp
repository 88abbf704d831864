/*
 * Converts search requests between payload bytes and fields, checking length and terminator before
 * any text is copied.
 */
#include "files/search_request.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

bool searchrequest_decode(const uint8_t* data, size_t len, searchrequest& out) {
  // Cleared first, so each failing return leaves an empty query.
  out.flags = 0;
  out.query[0] = 0;
  if (!data || len < SEARCHREQUEST_FIXED) return false;
  out.flags = get_le16(data);
  const uint8_t* text = data + SEARCHREQUEST_FIXED;
  // One byte past the longest query leaves room for its terminator; a len of 10 gives a window of
  // 8.
  const size_t window = std::min(len - SEARCHREQUEST_FIXED, SEARCHREQUEST_QUERY_MAX + 1);
  const void* z = window ? std::memchr(text, 0, window) : nullptr;
  if (!z) return false;
  const size_t n = size_t(static_cast<const uint8_t*>(z) - text);
  std::memcpy(out.query, text, n);
  out.query[n] = 0;
  return true;
}

payload_ref searchrequest_make(uint16_t flags, const char* query) {
  const char* q = query ? query : "";
  const void* z = std::memchr(q, 0, SEARCHREQUEST_QUERY_MAX);
  // No zero among the first 255 bytes means 255 or more characters, so n is 255 either way.
  const size_t n = z ? size_t(static_cast<const char*>(z) - q) : SEARCHREQUEST_QUERY_MAX;
  payload_ref p = payload_ref::create(int(SEARCHREQUEST_FIXED + n + 1));
  if (!p) return p;
  byte_writer w(p->data, SEARCHREQUEST_FIXED + n + 1);
  w.le16(flags);
  w.bytes(q, n);
  w.u8(0);
  return p;
}
