// Search reply payloads: parse, and what parsed encodes to a payload that
// parses to the same items.
#include <cstring>
#include <memory>

#include "fuzz/fuzz_util.h"
#include "msg/search_reply.h"

// The reply objects and the buffer are static and reused from run to run, so clear() comes before
// each parse to keep items of an earlier input out of the comparison.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::quiet_log q;
  static auto r = std::make_unique<searchreply>();
  static auto again = std::make_unique<searchreply>();
  r->clear();
  r->parse(q.log, data, size);
  if (r->numitems == 0) return 0;
  static uint8_t buf[SEARCHREPLY_MAX_LENGTH];
  const size_t n = r->encode(buf, sizeof buf, q.log);
  // The second parse gets n, not the buffer size, because buf may still hold bytes of an earlier,
  // longer reply behind the new one.
  FUZZ_CHECK(n == r->encoded_size() && n > 0 && n <= SEARCHREPLY_MAX_LENGTH);
  again->clear();
  again->parse(q.log, buf, n);
  FUZZ_CHECK(again->numitems == r->numitems && again->speed == r->speed);
  FUZZ_CHECK(std::memcmp(again->client_id, r->client_id, 16) == 0);
  for (int i = 0; i < r->numitems; i++) {
    const searchreply_item &a = again->items[i], &b = r->items[i];
    FUZZ_CHECK(a.id == b.id && a.size_low == b.size_low && a.size_high == b.size_high && a.mtime == b.mtime);
    FUZZ_CHECK(std::strcmp(a.name, b.name) == 0 && std::strcmp(a.meta, b.meta) == 0);
  }
  return 0;
}
