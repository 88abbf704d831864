// Hex text for tests: lower-case digits out, as published digests and the
// Python oracles print them, and digits of either case in. Header-only so
// the tests of every layer can use it.
#pragma once
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/hex.h"

namespace test_hex {

inline std::string hex(const uint8_t* p, size_t n) {
  std::string s = hex_string(p, n);
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Two digits per byte; a trailing odd digit is ignored.
inline std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace test_hex
