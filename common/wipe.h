// Wiping of key material in a way the compiler cannot drop as a dead store.
#pragma once
#include <cstddef>
#include <cstring>

inline void secure_wipe(void* p, size_t n) {
  if (n == 0) return;
#if defined(__GNUC__) || defined(__clang__)
  // A plain memset, word-wide, then a barrier that tells the compiler the
  // zeroed memory is used: the stores cannot be dropped. Byte-wise volatile
  // stores cost a cycle a byte, which showed in handshakes and RSA.
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
#endif
}

// Compare two buffers without an early exit (for secret-derived values).
inline bool equal_ct(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  unsigned char d = 0;
  for (size_t i = 0; i < n; i++) d |= static_cast<unsigned char>(x[i] ^ y[i]);
  return d == 0;
}
