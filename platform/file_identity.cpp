#include "platform/file.h"

uint64_t file_identity_key(uint64_t dev, uint64_t ino) {
  // Inode numbers fill the low bits; the device is spread over the high
  // ones. The value only has to tell two files apart, and 0 stays free.
  const uint64_t k = ino ^ (dev * 0x9E3779B97F4A7C15ull);
  return k ? k : 1;
}
