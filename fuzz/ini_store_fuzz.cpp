// The INI store: the input is an existing file. Whatever it holds, a value
// written reads back, and writing a second key keeps the first.
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/file.h"
#include "platform/ini_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::write_scratch("kestasrv.ini", data, size);
  uint8_t v[16], w[16], got[16];
  (void)ini_read_struct16(path, "config", "rngseedn", got);
  for (int i = 0; i < 16; i++) {
    v[i] = uint8_t(size * 31 + i * 7);
    w[i] = uint8_t(i * 13 + 5);
  }
  FUZZ_CHECK(ini_write_struct16(path, "config", "rngseedn", v));
  FUZZ_CHECK(ini_read_struct16(path, "config", "rngseedn", got) && std::memcmp(got, v, 16) == 0);
  FUZZ_CHECK(ini_write_struct16(path, "other", "k", w));
  FUZZ_CHECK(ini_read_struct16(path, "other", "k", got) && std::memcmp(got, w, 16) == 0);
  FUZZ_CHECK(ini_read_struct16(path, "config", "rngseedn", got) && std::memcmp(got, v, 16) == 0);
  return 0;
}
