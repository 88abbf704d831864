// The public key file (".pr3"): one block per key, a header line
// "[KESTA_PENDING ]KESTA_PUBLIC_KEY <version> <bits> <name>", a hex stream
// of the modulus, (version 20) a 2-byte exponent length, the exponent, and
// a closing line that readers skip.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keystore.h"

struct public_key_block {
  public_key_entry entry;  // key_hash computed
  bool pending = false;
};

// How a parse ended.
enum : int {
  PK_PARSE_END = 0,      // every block read up to the end of the text
  PK_PARSE_DAMAGED = 1,  // at least one block failed and was skipped
};

// Where a block that did not load stands in the file.
struct public_key_damage {
  size_t block = 0;  // its place among the file's header lines, from 1
  size_t line = 0;   // the line of its header, from 1
};

// Appends the blocks of a public key file's text to out. A damaged block
// is skipped (and listed in damaged when given); the search for the next
// header starts again on the line after its header, so no block behind the
// damage is lost.
int parse_public_keys(std::string_view text, std::vector<public_key_block>& out,
                      std::vector<public_key_damage>* damaged = nullptr);

// Whether save would write the entry in a form the reader takes back:
// bits 1024..4096 and a non-zero exponent within the modulus length.
bool public_key_is_writable(const rsa_public_key& key);

// Appends the version-20 block of one key to out (the name, or "unknown"
// when empty; control characters in it written as '?').
void encode_public_key_block(const public_key_entry& entry, bool pending, std::string& out);
