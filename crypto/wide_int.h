// The 128-bit integers that the bignum kernels take their 64x64-bit
// products, carries and 128/64-bit divisions in, named in one place.
// GCC and Clang have them natively on 64-bit targets (MinGW-w64 for x86-64
// too), and the kernels are hot, so the native type is the default; where
// there is none, or with KESTA_PORTABLE_WIDE_INT, a two-halves type of our
// own stands in.
#pragma once
#include <cstdint>

#if defined(__SIZEOF_INT128__) && !defined(KESTA_PORTABLE_WIDE_INT)
using u128 = unsigned __int128;
using s128 = __int128;
#else
#include "crypto/portable_wide_int.h"
using u128 = portable_u128;
using s128 = portable_s128;
#endif
