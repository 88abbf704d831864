// RSA keys for simulated nodes, made once and kept in a file so a run of
// thousands of nodes does not start with minutes of key generation. Key i
// of a size is always the same key (its generator is seeded from the size
// and i). Simulations use short keys: the handshake's work is real, only
// cheaper than with the keys a node should use.
#pragma once
#include <string>
#include <vector>

#include "crypto/rsa.h"

// Fills keys with count keys of bits bits: those the file at path holds,
// and any missing made on `threads` threads and the file written again
// (whole, through a temporary file). A file that cannot be read is made
// again; false only when keys could not be made.
bool load_or_make_keys(const std::string& path, unsigned bits, size_t count, int threads,
                       std::vector<rsa_private_key>& keys);

// The file's bytes: "KSIMKEY1", bits and count (little-endian 32-bit),
// then per key its bits (32-bit) and its fields in declaration order.
std::string encode_key_file(unsigned bits, const std::vector<rsa_private_key>& keys);
// False for a file of another size of key, or one cut short.
bool decode_key_file(const std::string& bytes, unsigned bits, std::vector<rsa_private_key>& keys);
