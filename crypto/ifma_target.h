// What a file of AVX-512 IFMA kernels starts with: the intrinsics, and the
// attribute that lets one function use them in a build for any x86-64.
// Include it only from such kernel files, first after their own header.
#pragma once

// GCC 12's AVX-512 headers pass _mm512_undefined_* values as masked-off
// operands, which its own flow analysis then reports as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#define IFMA_TARGET __attribute__((target("avx512f,avx512ifma")))
