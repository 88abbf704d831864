// The 128-bit integers that the bignum kernels take their 64x64-bit
// products, carries and 128/64-bit divisions in, named in one place. GCC
// and Clang have them on 64-bit targets (MinGW-w64 for x86-64 too).
#pragma once
#include <cstdint>

#if !defined(__SIZEOF_INT128__)
#error "the bignum kernels need a 128-bit integer type: build with GCC or Clang for a 64-bit target"
#endif

using u128 = unsigned __int128;
using s128 = __int128;
