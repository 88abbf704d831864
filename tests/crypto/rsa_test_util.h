// Helpers shared by the bignum, RSA and key generation tests: hex text to
// numbers and key fields, a deterministic byte source, a seeded generator,
// and the Python oracle runner.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/keygen.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "tests/common/hex_text.h"
#include "tests/crypto/splitmix_source.h"

namespace rsa_test {

inline bignum bn_hex(const std::string& hex) {
  const std::vector<uint8_t> bytes = test_hex::unhex(hex.size() % 2 ? "0" + hex : hex);
  bignum b;
  if (!bn_from_bytes(b, bytes.data(), bytes.size())) std::abort();
  return b;
}

inline std::string hex_of_bytes(const uint8_t* p, size_t len) { return test_hex::hex(p, len); }

// Lower-case hex without leading zeros ("0" for zero).
inline std::string to_hex(const bignum& b) {
  uint8_t buf[BN_MAX_LIMBS * 8];
  size_t len = bn_byte_len(b);
  if (!bn_to_bytes(b, buf, len)) std::abort();
  std::string s = hex_of_bytes(buf, len);
  size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

inline bignum field(const uint8_t* p, size_t len) {
  bignum b;
  if (!bn_from_bytes(b, p, len)) std::abort();
  return b;
}

inline void set_field(uint8_t* p, size_t len, const bignum& v) {
  if (!bn_to_bytes(v, p, len)) std::abort();
}

using ::splitmix_source;

inline rsa_private_key make_key(unsigned bits, uint64_t seed) {
  rsa_private_key key;
  if (!rsa_generate_key(key, bits, 65537, keygen_random_source(splitmix_source{seed}))) std::abort();
  return key;
}

// A generator seeded without the INI file: 256 bytes mixed in.
inline void seed_generator(random_state& rs, uint8_t salt = 0) {
  uint8_t block[256];
  for (int i = 0; i < 256; i++) block[i] = uint8_t(i * 13 + salt);
  random_update(rs, block, sizeof block);
}

struct oracle_result {
  bool ran = false;  // the script ran and exited 0
  std::vector<std::string> lines;
};

inline std::string oracle_path() { return std::string(KESTA_SOURCE_DIR) + "/tests/crypto/rsa_oracle.py"; }

// Runs the oracle with the given arguments (hex numbers only, so no quoting
// issues) and collects its output lines.
inline oracle_result run_oracle(const std::vector<std::string>& args) {
  std::string cmd = "python3 '" + oracle_path() + "'";
  for (const std::string& a : args) cmd += " " + a;
  cmd += " 2>/dev/null";
  oracle_result r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  std::string cur;
  int c;
  while ((c = fgetc(f)) != EOF) {
    if (c == '\n') {
      r.lines.push_back(cur);
      cur.clear();
    } else {
      cur += char(c);
    }
  }
  if (!cur.empty()) r.lines.push_back(cur);
  r.ran = pclose(f) == 0;
  return r;
}

// Empty when the oracle can be used, else the reason to skip.
inline std::string oracle_unavailable() {
  oracle_result r = run_oracle({"probe"});
  if (r.ran && !r.lines.empty() && r.lines[0] == "ok") return "";
  return "python3 with the `cryptography` package is not available; RSA oracle checks skipped";
}

// The eight key numbers in oracle order: n e d p q dp dq qinv.
inline std::vector<std::string> key_args(const rsa_private_key& k) {
  return {to_hex(field(k.modulus, 512)),           to_hex(field(k.public_exponent, 512)),
          to_hex(field(k.exponent, 512)),          to_hex(field(k.prime[0], 256)),
          to_hex(field(k.prime[1], 256)),          to_hex(field(k.prime_exponent[0], 256)),
          to_hex(field(k.prime_exponent[1], 256)), to_hex(field(k.coefficient, 256))};
}

}  // namespace rsa_test
