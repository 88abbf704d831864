/*
 * Accepts two proofs built on one token: the token itself in a header, or an HMAC over a file name
 * and expiry time. file_link_valid recomputes the signature file_link_signature would issue, so it
 * needs no record of issued links. Both checks end in same_secret.
 */
#include "console/auth.h"

#include <cctype>
#include <cstddef>
#include <cstring>

#include "common/hex.h"
#include "common/wipe.h"
#include "crypto/sha1.h"

namespace {

bool same_secret(const std::string& a, const std::string& b) {
  // An empty first argument never matches, not even another empty string, so an unset token admits
  // nobody.
  if (a.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// HMAC (RFC 2104) over SHA-1.
void hmac_sha1(const std::string& key, const std::string& message, uint8_t out[20]) {
  uint8_t k[64] = {};
  if (key.size() > sizeof k) {
    // A key longer than the 64-byte block is replaced by its 20-byte digest; the zeros already in
    // k pad either form.
    sha1(key.data(), key.size(), k);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  sha1_ctx c;
  sha1_init(c);
  for (size_t i = 0; i < sizeof pad; i++) pad[i] = uint8_t(k[i] ^ 0x36);
  sha1_update(c, pad, sizeof pad);
  sha1_update(c, message.data(), message.size());
  uint8_t inner[20];
  sha1_final(c, inner);
  for (size_t i = 0; i < sizeof pad; i++) pad[i] = uint8_t(k[i] ^ 0x5c);
  sha1_update(c, pad, sizeof pad);
  sha1_update(c, inner, sizeof inner);
  sha1_final(c, out);
  secure_wipe(k, sizeof k);
  secure_wipe(pad, sizeof pad);
}

}  // namespace

bool request_auth(const std::string& token, const std::string& authorization) {
  static const std::string bearer = "Bearer ";
  // At least one character must follow the prefix; if there are only blanks, trimmed gives an
  // empty string and the match fails.
  return authorization.size() > bearer.size() && authorization.compare(0, bearer.size(), bearer) == 0 &&
         same_secret(token, trimmed(authorization.substr(bearer.size())));
}

std::string file_link_signature(const std::string& token, const std::string& what, uint32_t expires) {
  uint8_t mac[20];
  // The purpose leads the message, so a signature can never pass for
  // anything else made from the same key.
  hmac_sha1(token, "kesta file link\n" + what + "\n" + std::to_string(expires), mac);
  return hex_string(mac, sizeof mac);
}

bool file_link_valid(const std::string& token, const std::string& what, uint32_t expires, const std::string& sig,
                     uint32_t now) {
  // Once now < expires is known, the unsigned subtraction cannot wrap. At now 1000 an expiry of
  // 4600 passes this line, while 4601 is refused even if correctly signed.
  if (token.empty() || now >= expires || expires - now > FILE_LINK_SECONDS) return false;
  std::string want = file_link_signature(token, what, expires);
  std::string given = sig;
  // Folding both sides to upper case lets a link with lower-case digits match.
  for (char& ch : given) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  for (char& ch : want) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return same_secret(want, given);
}
