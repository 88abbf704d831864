// The address book file and the node entry of a search reply: decode,
// encode, decode again to the same entries; the bound always holds.
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "msg/ping.h"
#include "net/address_book.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string nick;
  uint8_t id[16];
  if (decode_node_entry(data, size, nick, id)) FUZZ_CHECK(nick.size() < size);

  static fuzz::quiet_log quiet;
  address_book b;
  address_book_decode(std::string(reinterpret_cast<const char*>(data), size), b, quiet.log, "fuzz");
  FUZZ_CHECK(b.entries.size() <= ADDRESS_BOOK_MAX);
  const std::string text = address_book_encode(b);
  address_book again;
  address_book_decode(text, again, quiet.log, "fuzz");
  FUZZ_CHECK(again.entries.size() == b.entries.size());
  for (size_t i = 0; i < b.entries.size(); i++) {
    const book_entry &x = b.entries[i], &y = again.entries[i];
    FUZZ_CHECK(x.ip == y.ip && x.port == y.port && x.heard == y.heard && x.linked == y.linked &&
               x.failures == y.failures && x.result == y.result && x.has_key == y.has_key &&
               x.has_client_id == y.has_client_id && std::strcmp(x.nick, y.nick) == 0);
  }
  FUZZ_CHECK(address_book_encode(again) == text);
  return 0;
}
