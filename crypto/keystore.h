// The key store: the node's own private key, the trusted and pending public
// keys of other nodes, and the identity hash that names a key in the mesh.
// The lists live in crypto_context; these functions operate on it.
#pragma once
#include <cstdint>
#include <string>

#include "crypto/rsa.h"

struct crypto_context;
class C_Log;

// One known public key. Owned by trusted_keys or pending_keys.
struct public_key_entry {
  uint8_t key_hash[20];  // key_hash() of key
  char name[16];         // zero-terminated, at most 15 characters; "" when unknown
  rsa_public_key key;
};

// Results of read_private_key.
enum : int {
  PK_READ_OK = 0,
  PK_READ_ERROR = 1,           // missing, unreadable or damaged file
  PK_READ_WRONG_PASSWORD = 2,  // the check text did not decrypt
};

// SHA-1 over the 512-byte modulus field followed by the 512-byte exponent
// field (both full width), the identity of a key.
void key_hash(const rsa_public_key& key, uint8_t out[20]);
// The same identity for a private key: its modulus and public exponent.
void private_key_hash(const rsa_private_key& key, uint8_t out[20]);

// Reads the private key file at path with the password (may be "" but not
// null) into out. Every failure logs "KESTA Error: <reason>" at level 1 and
// leaves out all zero (bits 0). Returns a PK_READ_ value.
[[nodiscard]] int read_private_key(const char* password, const std::string& path, rsa_private_key& out,
                                   C_Log& log);

// Loads profile_base + ".pr4" into ctx.own_private_key and sets
// ctx.own_key_hash. Without a password (null) it prompts through the log
// and ctx.read_password; a wrong password is asked again up to 10 more
// times. On failure the key stays unloaded (bits 0, hash zero). Returns the
// last PK_READ_ value.
int load_private_key(crypto_context& ctx, const char* password);

// Appends the keys of a public key file (path, or profile_base + ".pr3"
// when null) to ctx.trusted_keys / ctx.pending_keys. A damaged block is
// skipped with a level-2 line naming the file and the block; loading goes
// on after it. For the profile's own file the damaged blocks are counted in
// ctx.public_keys_damaged. Returns the number loaded.
int PkLoad(crypto_context& ctx, const char* path);

// The public key file's text for both lists, as save_public_keys writes it:
// trusted entries, then pending ones, leaving out entries without a key or
// that the reader would refuse (see public_key_is_writable).
std::string encode_public_key_file(const crypto_context& ctx);

// Rewrites profile_base + ".pr3" from both lists, replacing the old file in
// one step. On failure the old file is kept and a level-3 line names the
// file and the reason. While the file holds blocks that did not load it is
// left alone (a level-2 line says so). Returns true when written.
bool save_public_keys(crypto_context& ctx);

// Frees every entry of both lists and forgets the damaged-block count.
void clear_public_keys(crypto_context& ctx);

// True when a trusted or pending entry, or the loaded own key, has the same
// bits, modulus and exponent.
[[nodiscard]] bool is_key_known(const crypto_context& ctx, const rsa_public_key& key);

// The name (possibly "") of the trusted entry with this hash, copying its
// key into out when given; "(local)" for the loaded own key, copying its
// public part; nullptr otherwise. Pending entries are never found. The name
// stays valid while the entry is in the list.
const char* find_key_by_hash(const crypto_context& ctx, const uint8_t hash[20], rsa_public_key* out);

// Printable names of a key for log lines. With a non-empty name from
// find_key_by_hash: short "name (XXXXXXXX...)", long "name (<40 digits>)";
// without one: "XXXXXXXX..." and the 40 digits. Either output may be null.
void key_display_names(const crypto_context& ctx, const uint8_t hash[20], std::string* short_out,
                       std::string* long_out);
