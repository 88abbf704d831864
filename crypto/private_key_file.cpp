/*
 * Turns an RSA private key into password-encrypted text and back. Decoding finds the header line,
 * checks version and size, keys the cipher from the password, then decrypts the check text and the
 * fields; encoding lays out the same bytes in one buffer and encrypts them in a single run. Both
 * directions walk one shared field list, so their layouts cannot drift apart. The cipher object
 * carries the CBC chain between calls, so it must be keyed, given its start value and fed blocks
 * in file order.
 */
#include "crypto/private_key_file.h"

#include <cstring>

#include "common/hex.h"
#include "common/wipe.h"
#include "crypto/blowfish.h"
#include "crypto/key_text.h"
#include "crypto/keystore.h"
#include "crypto/sha1.h"

namespace {

// The trailing space keeps the closing KESTA_PRIVATE_KEY_END line from being taken for a header.
constexpr std::string_view kMarker = "KESTA_PRIVATE_KEY ";
constexpr std::string_view kOldMarker = "ZUL_PRIVATE_KEY ";

// Calls fn(field, width) for the encrypted fields in file order, each at its
// full width; Key is the key or the const key.
template <class Key, class Fn>
void for_each_field(Key& k, Fn fn) {
  // Order and widths are the file format: 3 * 512 + 5 * 256 = 2816 bytes, which must stay equal to
  // PK_ENCRYPTED_LEN - 8, or the copies below no longer match their buffers.
  fn(k.modulus, 512);
  fn(k.public_exponent, 512);
  fn(k.exponent, 512);
  fn(k.prime[0], 256);
  fn(k.prime[1], 256);
  fn(k.prime_exponent[0], 256);
  fn(k.prime_exponent[1], 256);
  fn(k.coefficient, 256);
}

void copy_fields_out(const uint8_t* plain, rsa_private_key& k) {
  size_t o = 0;
  for_each_field(k, [&](uint8_t* dst, size_t n) {
    std::memcpy(dst, plain + o, n);
    o += n;
  });
}

void copy_fields_in(const rsa_private_key& k, uint8_t* plain) {
  size_t o = 0;
  for_each_field(k, [&](const uint8_t* src, size_t n) {
    std::memcpy(plain + o, src, n);
    o += n;
  });
}

void key_cipher(const char* password, C_Blowfish& bf) {
  uint8_t digest[20];
  sha1(password, std::strlen(password), digest);
  bf.set_key(digest, sizeof digest);
  secure_wipe(digest, sizeof digest);
}

int fail(rsa_private_key& out, const char** reason, const char* text, int code) {
  secure_wipe(&out, sizeof out);
  if (reason) *reason = text;
  return code;
}

}  // namespace

int decode_private_key(std::string_view text, const char* password, rsa_private_key& out,
                       const char** reason) {
  secure_wipe(&out, sizeof out);
  key_text_stream in(text);
  std::string_view line;
  for (;;) {
    if (!in.next_line(line)) return fail(out, reason, PK_ERR_NOT_FOUND, PK_READ_ERROR);
    if (line.starts_with(kMarker) || line.starts_with(kOldMarker)) break;
  }
  size_t p = key_text_after_blank(line, 0);
  int version = p == std::string_view::npos ? 0 : key_text_decimal(line.substr(p));
  if (version < 10 || version > 19) return fail(out, reason, PK_ERR_VERSION, PK_READ_ERROR);
  // p is a real position here, since npos gave version 0 and returned above.
  size_t q = key_text_after_blank(line, p);
  int bits = q == std::string_view::npos ? 0 : key_text_decimal(line.substr(q));
  if (bits < 1024 || bits > 4096) return fail(out, reason, PK_ERR_SIZE, PK_READ_ERROR);

  C_Blowfish bf;
  key_cipher(password ? password : "", bf);
  uint8_t block[8];
  if (!in.read_hex_bytes(bf.recv_chain, 8) || !in.read_hex_bytes(block, 8)) {
    bf.wipe();
    return fail(out, reason, PK_ERR_CORRUPT, PK_READ_ERROR);
  }
  bf.decrypt_cbc(block, 8);
  // Damage to the start value or to this block also shows up here, and is reported as a wrong
  // password.
  bool check_ok = equal_ct(block, PK_CHECK_TEXT, 8);
  secure_wipe(block, sizeof block);
  if (!check_ok) {
    bf.wipe();
    return fail(out, reason, PK_ERR_PASSWORD, PK_READ_WRONG_PASSWORD);
  }

  // The fields continue the same CBC chain as the check text.
  uint8_t plain[PK_ENCRYPTED_LEN - 8];
  bool read_ok = in.read_hex_bytes(plain, sizeof plain);
  if (read_ok) {
    bf.decrypt_cbc(plain, sizeof plain);
    copy_fields_out(plain, out);
    out.bits = uint32_t(bits);
  }
  secure_wipe(plain, sizeof plain);
  bf.wipe();
  if (!read_ok) return fail(out, reason, PK_ERR_CORRUPT, PK_READ_ERROR);
  if (reason) *reason = nullptr;
  return PK_READ_OK;
}

std::string encode_private_key(const rsa_private_key& key, const char* password, const uint8_t iv[8]) {
  std::string out = "KESTA_PRIVATE_KEY 10 " + std::to_string(key.bits) + "\n";
  uint8_t data[8 + PK_ENCRYPTED_LEN];
  std::memcpy(data, iv, 8);
  std::memcpy(data + 8, PK_CHECK_TEXT, 8);
  copy_fields_in(key, data + 16);
  C_Blowfish bf;
  key_cipher(password ? password : "", bf);
  std::memcpy(bf.send_chain, iv, 8);
  // The start value in data[0..8) stays in clear because the reader needs it to decrypt; the 2824
  // bytes after it are 353 whole cipher blocks.
  bf.encrypt_cbc(data + 8, PK_ENCRYPTED_LEN);
  bf.wipe();
  int count = 0;
  hex_encode_lines(data, sizeof data, out, 32, count);
  out += "\nKESTA_PRIVATE_KEY_END\n";
  secure_wipe(data, sizeof data);
  return out;
}
