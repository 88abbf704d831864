// Search request payloads: decode, make, decode again to the same query.
#include <cstring>

#include "files/search_request.h"
#include "fuzz/fuzz_util.h"

// A refused payload is checked too: its query must be empty, so a caller that looks at it after a
// failure finds no leftover text. The length check needs a terminator on both paths.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  searchrequest r;
  const bool ok = searchrequest_decode(data, size, r);
  FUZZ_CHECK(std::strlen(r.query) <= SEARCHREQUEST_QUERY_MAX);
  if (!ok) {
    FUZZ_CHECK(r.query[0] == 0);
    return 0;
  }
  payload_ref p = searchrequest_make(r.flags, r.query);
  FUZZ_CHECK(p);
  searchrequest again;
  FUZZ_CHECK(searchrequest_decode(p->data, size_t(p->length), again));
  FUZZ_CHECK(again.flags == r.flags && std::strcmp(again.query, r.query) == 0);
  return 0;
}
