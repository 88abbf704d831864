// The private key file under the password "fuzz": decode, and a key that
// decodes is used (a block encrypted with its public half is decrypted
// with it) and written back to a file that decodes to the same key.
#include <cstring>
#include <string>

#include "crypto/keystore.h"
#include "crypto/private_key_file.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static random_state rs = [] {
    random_state r;
    r.bytes_needed = 0;
    random_stir(r, "fuzz", 4);
    return r;
  }();
  static rsa_private_key key, again;
  const char* reason = nullptr;
  if (decode_private_key(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", key, &reason) !=
      PK_READ_OK) {
    FUZZ_CHECK(key.bits == 0 && reason != nullptr);
    return 0;
  }
  const uint8_t msg[4] = {'k', 'e', 's', 't'};
  uint8_t enc[512], dec[512];
  int enc_len = 0, dec_len = 0;
  if (rsa_public_encrypt(enc, &enc_len, msg, sizeof msg, rsa_public_part(key), rs) == 0) {
    // A damaged key may refuse or give other bytes; it must not fault.
    if (rsa_private_decrypt(dec, &dec_len, enc, enc_len, key, rs) == 0) FUZZ_CHECK(dec_len >= 0 && dec_len <= 501);
  }
  if (key.bits < 1024 || key.bits > 4096) return 0;
  const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string text = encode_private_key(key, "fuzz", iv);
  FUZZ_CHECK(decode_private_key(text, "fuzz", again, &reason) == PK_READ_OK);
  FUZZ_CHECK(std::memcmp(&again, &key, sizeof key) == 0);
  return 0;
}
