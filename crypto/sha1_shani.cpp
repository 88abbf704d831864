// SHA-1 compression with the x86 SHA extensions. Only this file's functions
// carry the target attribute, so the rest of the build needs no -msha and
// runs on CPUs without it; sha1_best_blocks() picks this path at run time.
#include "crypto/sha1_blocks.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#define KESTA_SHA_TARGET __attribute__((target("sha,sse4.1")))

namespace {

// One group of four rounds, g = 0..19. The message schedule runs three
// groups ahead: W[g+3] is begun with msg1, W[g+2] gets its XOR and W[g+1] is
// finished with msg2, all from W[g], which is the word this group consumes.
template <int G>
KESTA_SHA_TARGET inline void sha1_group(__m128i& abcd, __m128i& e, __m128i& e_next, __m128i (&w)[4]) {
  if constexpr (G == 0) {
    e = _mm_add_epi32(e, w[0]);
  } else {
    e = _mm_sha1nexte_epu32(e_next, w[G % 4]);
  }
  e_next = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
  if constexpr (G >= 1 && G <= 16) w[(G + 3) % 4] = _mm_sha1msg1_epu32(w[(G + 3) % 4], w[G % 4]);
  if constexpr (G >= 2 && G <= 17) w[(G + 2) % 4] = _mm_xor_si128(w[(G + 2) % 4], w[G % 4]);
  if constexpr (G >= 3 && G <= 18) w[(G + 1) % 4] = _mm_sha1msg2_epu32(w[(G + 1) % 4], w[G % 4]);
}

template <int... G>
KESTA_SHA_TARGET inline void sha1_groups(std::integer_sequence<int, G...>, __m128i& abcd, __m128i& e,
                                         __m128i& e_next, __m128i (&w)[4]) {
  (sha1_group<G>(abcd, e, e_next, w), ...);
}

}  // namespace

KESTA_SHA_TARGET void sha1_blocks_shani(uint32_t state[5], const uint8_t* p, size_t nblocks) {
  // Reverses all 16 bytes: big-endian words, and W[0] in the top lane as the
  // instructions expect.
  const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
  __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
  for (; nblocks; --nblocks, p += 64) {
    const __m128i abcd_save = abcd, e_save = e0;
    __m128i w[4];
    for (int i = 0; i < 4; i++)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
    __m128i e = e0, e_next;
    sha1_groups(std::make_integer_sequence<int, 20>{}, abcd, e, e_next, w);
    e0 = _mm_sha1nexte_epu32(e_next, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

bool sha1_shani_available() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse41 = (c & bit_SSE4_1) != 0, ssse3 = (c & bit_SSSE3) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return sse41 && ssse3 && (b & bit_SHA) != 0;
}

#else

bool sha1_shani_available() { return false; }
void sha1_blocks_shani(uint32_t state[5], const uint8_t* p, size_t nblocks) {
  sha1_blocks_portable(state, p, nblocks);
}

#endif
