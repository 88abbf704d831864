// The MPEG audio reader over a byte array standing for a file.
#include <cstring>

#include "files/mp3_info.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memory_media_source src(data, size);
  char text[128];
  std::memset(text, 'x', sizeof text);
  mp3_read_info(src, text, sizeof text, uint32_t(size));
  FUZZ_CHECK(std::memchr(text, 0, sizeof text) != nullptr);
  char small[8];
  mp3_describe(data, size, uint32_t(size), small, sizeof small);
  FUZZ_CHECK(std::memchr(small, 0, sizeof small) != nullptr);
  return 0;
}
