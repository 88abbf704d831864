// Link settings payloads: decode, encode, decode again to the same items.
#include "fuzz/fuzz_util.h"
#include "msg/link_caps.h"

// No input is turned away early: whatever the bytes, the decoded count must stay within
// LINKCAP_MAX_ITEMS, and even a list of zero items must encode to a payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const linkcap_list l = linkcaps_decode(data, size);
  FUZZ_CHECK(l.count >= 0 && l.count <= LINKCAP_MAX_ITEMS);
  payload_ref p = linkcaps_encode(l.items, l.count);
  FUZZ_CHECK(p);
  const linkcap_list again = linkcaps_decode(p->data, size_t(p->length));
  FUZZ_CHECK(again.count == l.count);
  for (int i = 0; i < l.count; i++)
    FUZZ_CHECK(again.items[i].id == l.items[i].id && again.items[i].value == l.items[i].value);
  return 0;
}
