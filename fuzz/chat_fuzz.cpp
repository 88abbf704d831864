// Chat payloads: decode, and a decoded message encodes to one that decodes
// the same.
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "msg/chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const chat_message m = chat_decode(data, size);
  FUZZ_CHECK(std::strlen(m.from) <= CHAT_FROM_MAX && std::strlen(m.to) <= CHAT_TO_MAX);
  payload_ref p = chat_encode(m);
  if (!p) return 0;  // over the broadcast limit
  const chat_message again = chat_decode(p->data, size_t(p->length));
  FUZZ_CHECK(std::strcmp(again.from, m.from) == 0);
  FUZZ_CHECK(std::strcmp(again.to, m.to) == 0);
  // A text with a zero byte inside is cut there on the wire.
  const std::string text = m.text ? std::string(m.text->c_str()) : std::string();
  FUZZ_CHECK(again.text.value_or("") == text);
  return 0;
}
