// Key distribution payloads: parse, and a record with a key makes a
// payload that parses to the same record.
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "msg/keydist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::quiet_log q;
  const keydist_record r = keydistrequest::parse(data, size);
  FUZZ_CHECK(std::memchr(r.name, 0, sizeof r.name) != nullptr);
  if (r.key.bits == 0) return 0;
  payload_ref p = keydistrequest::make(q.log, r);
  FUZZ_CHECK(p);
  const keydist_record again = keydistrequest::parse(p->data, size_t(p->length));
  FUZZ_CHECK(again.flags == r.flags);
  FUZZ_CHECK(std::strcmp(again.name, r.name) == 0);
  FUZZ_CHECK(again.key.bits == r.key.bits);
  FUZZ_CHECK(std::memcmp(again.key.modulus, r.key.modulus, sizeof r.key.modulus) == 0);
  FUZZ_CHECK(std::memcmp(again.key.exponent, r.key.exponent, sizeof r.key.exponent) == 0);
  return 0;
}
