// Ping payloads: decode, encode, decode again to the same fields.
#include "fuzz/fuzz_util.h"
#include "msg/ping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ping_info p;
  if (!ping_decode(data, size, p)) return 0;
  FUZZ_CHECK(p.nick.size() <= size_t(PING_NICK_MAX));
  payload_ref enc = ping_encode(p);
  FUZZ_CHECK(enc);
  ping_info again;
  FUZZ_CHECK(ping_decode(enc->data, size_t(enc->length), again));
  FUZZ_CHECK(again.port == p.port && again.ip == p.ip && again.nick == p.nick);
  return 0;
}
