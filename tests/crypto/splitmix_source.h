// A deterministic byte source (splitmix64) for key generation, so tests and
// benchmarks make the same keys on every run without touching the OS.
// Header-only: benchmarks include it too.
#pragma once
#include <cstddef>
#include <cstdint>

struct splitmix_source {
  uint64_t s;
  bool operator()(uint8_t* out, size_t len) {
    for (size_t i = 0; i < len; i++) {
      if (i % 8 == 0) s += 0x9E3779B97F4A7C15ull;
      uint64_t z = s;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      out[i] = uint8_t(z >> (8 * (i % 8)));
    }
    return true;
  }
};
