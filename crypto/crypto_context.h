// The cryptographic state of a node: its random generator, its own key,
// the trusted and pending public keys and the network cipher.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base_context.h"
#include "crypto/blowfish.h"
#include "crypto/keystore.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "crypto/rsa_private_cache.h"
#include "platform/file_stamp.h"

struct crypto_context : base_context {
  explicit crypto_context(clock_source& c);
  ~crypto_context() override;

  random_state rng;

  rsa_private_key own_private_key{};  // bits == 0: no key loaded
  rsa_private_cache own_key_cache;     // set-up and masks for own_private_key
  uint8_t own_key_hash[20] = {};      // all zero while no key is loaded

  // Owned entries, in load or arrival order.
  std::vector<std::unique_ptr<public_key_entry>> trusted_keys;
  std::vector<std::unique_ptr<public_key_entry>> pending_keys;
  // The public key file as the lists last matched it (loaded or saved), so
  // a change made on the disk by someone else can be noticed.
  file_stamp public_keys_stamp;
  // Blocks of the profile's public key file that did not load. While there
  // are any the file is never rewritten: a rewrite would drop them for good.
  size_t public_keys_damaged = 0;

  // Keyed with the SHA-1 of the network name; used by the link handshake.
  C_Blowfish network_cipher;
  bool network_name_set = false;
  int32_t presharedkey = 0;           // non-zero with a network name: stealth mode
  uint8_t network_digest[20] = {};
  bool stealth() const { return network_name_set && presharedkey != 0; }

  // Reads one password line for the private key prompt; the default reads
  // standard input (echo off on a terminal). Tests replace it.
  std::function<bool(std::string& out)> read_password;
};
