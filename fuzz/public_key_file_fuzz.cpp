// The public key file: parse, and every block the writer keeps encodes to
// a block that parses to the same key.
#include <cstring>
#include <string>
#include <vector>

#include "crypto/public_key_file.h"
#include "fuzz/fuzz_util.h"

// The result of the first parse is discarded, so the blocks it left are checked even if it stopped
// early. The second parse reads text the writer made and must reach PK_PARSE_END.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<public_key_block> blocks;
  (void)parse_public_keys(std::string_view(reinterpret_cast<const char*>(data), size), blocks);
  std::string text;
  std::vector<const public_key_block*> kept;
  for (const public_key_block& b : blocks) {
    FUZZ_CHECK(std::memchr(b.entry.name, 0, sizeof b.entry.name) != nullptr);
    uint8_t h[20];
    key_hash(b.entry.key, h);
    FUZZ_CHECK(std::memcmp(h, b.entry.key_hash, 20) == 0);
    if (!public_key_is_writable(b.entry.key)) continue;
    encode_public_key_block(b.entry, b.pending, text);
    // The pointers stay valid because blocks no longer changes. Skipped blocks shift the
    // numbering: if the second of three is not writable, again[1] is compared with the third.
    kept.push_back(&b);
  }
  std::vector<public_key_block> again;
  FUZZ_CHECK(parse_public_keys(text, again) == PK_PARSE_END);
  FUZZ_CHECK(again.size() == kept.size());
  for (size_t i = 0; i < kept.size(); i++) {
    const public_key_entry &a = again[i].entry, &b = kept[i]->entry;
    FUZZ_CHECK(again[i].pending == kept[i]->pending);
    FUZZ_CHECK(a.key.bits == b.key.bits && std::memcmp(a.key_hash, b.key_hash, 20) == 0);
  }
  return 0;
}
