// One decoded key distribution payload: who sent it, whether the sender
// accepts links, and its public key (bits 0 when it carries none).
#pragma once
#include <cstdint>

#include "crypto/rsa.h"

// keydist_record::flags: the sender accepts incoming links.
constexpr uint8_t KEYDIST_LISTENING = 0x01;

struct keydist_record {
  uint8_t flags = 0;
  char name[32] = {};  // the sender's nick, zero-terminated, at most 31 characters
  rsa_public_key key;  // bits 0: no usable key
};
