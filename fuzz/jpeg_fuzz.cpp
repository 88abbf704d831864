// The JPEG reader over a byte array standing for a file.
#include <cstring>

#include "files/jpeg_info.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memory_media_source src(data, size);
  char text[64];
  std::memset(text, 'x', sizeof text);
  jpeg_read_info(src, text, sizeof text);
  FUZZ_CHECK(std::memchr(text, 0, sizeof text) != nullptr);
  uint32_t w = 0, h = 0;
  if (jpeg_find_size(data, size, w, h)) FUZZ_CHECK(w > 0 && h > 0);
  return 0;
}
