// The 40-byte message header: decode, encode back, same bytes; the digest
// check never reads past the payload a header claims.
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "msg/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < MSG_HEADER_SIZE) return 0;
  msg_header h;
  msg_header_decode(data, h);
  uint8_t again[MSG_HEADER_SIZE];
  msg_header_encode(h, again);
  FUZZ_CHECK(std::memcmp(again, data, MSG_HEADER_SIZE) == 0);
  // The rest of the input is the payload, shorter or longer than announced.
  const size_t rest = size - MSG_HEADER_SIZE;
  h.payload = payload_ref::create(int(rest > 65535 ? 65535 : rest));
  if (h.payload && rest) std::memcpy(h.payload->data, data + MSG_HEADER_SIZE, size_t(h.payload->length));
  (void)msg_md5_ok(h);
  (void)route_class(h.type);
  (void)msg_priority(h.type);
  return 0;
}
