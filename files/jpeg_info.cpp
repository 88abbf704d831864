#include "files/jpeg_info.h"

#include <cstdio>
#include <memory>
#include <new>

#include "common/bytes.h"

bool jpeg_find_size(const uint8_t* data, size_t n, uint32_t& width, uint32_t& height) {
  if (n < 10 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t pos = 2;
  // Every segment we step over needs its marker and length, and the
  // start-of-frame needs 7 bytes after its marker, so the walk stops once 8
  // or fewer bytes are left. pos may run past n after a long segment.
  while (pos < n && n - pos > 8) {
    while (pos < n && data[pos] != 0xFF) ++pos;
    while (pos < n && data[pos] == 0xFF) ++pos;  // fill bytes before the marker
    if (pos >= n || n - pos < 8) return false;
    uint8_t marker = data[pos++];
    if (marker >= 0xC0 && marker <= 0xC3) {
      // Length (2), sample precision (1), then height and width.
      height = get_be16(data + pos + 3);
      width = get_be16(data + pos + 5);
      return width != 0 && height != 0;
    }
    // The length counts its own two bytes; a bogus one below 2 still moves
    // the walk forward, since the marker byte has been passed.
    pos += get_be16(data + pos);
  }
  return false;
}

void jpeg_read_info(media_source& f, char* text, size_t text_size) {
  if (text_size == 0) return;
  text[0] = 0;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[MEDIA_READ_LIMIT]);
  if (!buf) return;
  size_t n = media_read_full(f, 0, buf.get(), MEDIA_READ_LIMIT);
  uint32_t width = 0, height = 0;
  if (jpeg_find_size(buf.get(), n, width, height))
    std::snprintf(text, text_size, "JPEG %ux%u", unsigned(width), unsigned(height));
}
