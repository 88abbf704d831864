// The portable 128-bit integers against the compiler's own, operation by
// operation, over edge values (carries, borrows, signs, the extremes) and
// random ones of every length.
#include "crypto/portable_wide_int.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Usable at compile time, as the native type is.
static_assert(portable_u128(~uint64_t(0)) * ~uint64_t(0) == (portable_u128(~uint64_t(0) - 1) << 64) + 1);
static_assert(portable_s128(-7) / 2 == -3 && portable_s128(-7) % 2 == -1);

struct halves {
  uint64_t hi, lo;
  bool operator==(const halves&) const = default;
};

template <class T>
T make(halves h) {
  return (T(h.hi) << 64) | T(h.lo);
}
template <class T>
halves split(T x) {
  return {uint64_t(x >> 64), uint64_t(x)};
}

std::string hex(halves h) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx:%016llx", (unsigned long long)h.hi, (unsigned long long)h.lo);
  return buf;
}

// Against the native type where the compiler has one; the tests after
// this block need none.
#if defined(__SIZEOF_INT128__)
const halves EDGE_VALUES[] = {
    {0, 0},
    {0, 1},
    {0, 2},
    {0, 0xFFFFFFFFu},
    {0, 0x100000000u},
    {0, 0x7FFFFFFFFFFFFFFFu},
    {0, 0x8000000000000000u},
    {0, ~uint64_t(0)},
    {1, 0},
    {1, 1},
    {1, ~uint64_t(0)},
    {0xFFFFFFFFu, 0xFFFFFFFF00000000u},
    {0x7FFFFFFFFFFFFFFFu, ~uint64_t(0)},  // the largest signed value
    {0x8000000000000000u, 0},             // the smallest signed value
    {0x8000000000000000u, 1},
    {~uint64_t(0) - 1, 0},
    {~uint64_t(0), 0},
    {~uint64_t(0), 1},
    {~uint64_t(0), ~uint64_t(0) - 1},
    {~uint64_t(0), ~uint64_t(0)},  // the largest unsigned value, -1 signed
};

// Edge values plus random ones whose lengths spread over 1..128 bits, so
// divisions meet every relation of dividend and divisor length.
std::vector<halves> test_values() {
  std::vector<halves> v(std::begin(EDGE_VALUES), std::end(EDGE_VALUES));
  std::mt19937_64 rng(0x5EEDu);
  for (int i = 0; i < 60; i++) {
    const int bits = 1 + int(rng() % 128);
    uint64_t hi = rng(), lo = rng();
    if (bits <= 64) {
      hi = 0;
      lo = bits == 64 ? lo : lo & ((uint64_t(1) << bits) - 1);
    } else if (bits < 128) {
      hi &= (uint64_t(1) << (bits - 64)) - 1;
    }
    // Sometimes with the top bit of the length set, sometimes a negated one.
    if (i % 3 == 0) {
      if (bits > 64) {
        hi |= uint64_t(1) << (bits - 65);
      } else {
        lo |= uint64_t(1) << (bits - 1);
      }
    }
    if (i % 4 == 1) {
      hi = ~hi + (lo == 0);
      lo = ~lo + 1;
    }
    v.push_back({hi, lo});
  }
  return v;
}

using native_u = unsigned __int128;

template <bool Signed>
struct types {
  using portable = wide_int<Signed>;
  using native = std::conditional_t<Signed, __int128, unsigned __int128>;
};

template <bool Signed>
void check_binary_ops(const std::vector<halves>& values) {
  using P = typename types<Signed>::portable;
  using N = typename types<Signed>::native;
  // Signed overflow is undefined natively, so wrapping results come from
  // the unsigned native type; the portable one wraps by design.
  auto native_signed = [](native_u x) { return N(x); };
  for (const halves& ha : values) {
    for (const halves& hb : values) {
      const P pa = make<P>(ha), pb = make<P>(hb);
      const N na = N(make<native_u>(ha)), nb = N(make<native_u>(hb));
      const std::string what = hex(ha) + " and " + hex(hb);
      EXPECT_EQ(split(pa + pb), split(native_signed(native_u(na) + native_u(nb)))) << what;
      EXPECT_EQ(split(pa - pb), split(native_signed(native_u(na) - native_u(nb)))) << what;
      EXPECT_EQ(split(pa * pb), split(native_signed(native_u(na) * native_u(nb)))) << what;
      EXPECT_EQ(split(pa & pb), split(na & nb)) << what;
      EXPECT_EQ(split(pa | pb), split(na | nb)) << what;
      EXPECT_EQ(split(pa ^ pb), split(na ^ nb)) << what;
      EXPECT_EQ(pa < pb, na < nb) << what;
      EXPECT_EQ(pa > pb, na > nb) << what;
      EXPECT_EQ(pa <= pb, na <= nb) << what;
      EXPECT_EQ(pa >= pb, na >= nb) << what;
      EXPECT_EQ(pa == pb, na == nb) << what;
      EXPECT_EQ(pa != pb, na != nb) << what;
      // Division by zero is undefined for both, and so is the one signed
      // quotient that overflows.
      const bool overflows = Signed && ha == halves{0x8000000000000000u, 0} &&
                             hb == halves{~uint64_t(0), ~uint64_t(0)};
      if (nb != 0 && !overflows) {
        EXPECT_EQ(split(pa / pb), split(na / nb)) << what;
        EXPECT_EQ(split(pa % pb), split(na % nb)) << what;
      }
    }
  }
}

TEST(PortableWideInt, BinaryOperationsMatchTheNativeType) {
  const std::vector<halves> values = test_values();
  check_binary_ops<false>(values);
  check_binary_ops<true>(values);
}

template <bool Signed>
void check_unary_ops(const std::vector<halves>& values) {
  using P = typename types<Signed>::portable;
  using N = typename types<Signed>::native;
  for (const halves& h : values) {
    const P p = make<P>(h);
    const N n = N(make<native_u>(h));
    EXPECT_EQ(split(~p), split(~n)) << hex(h);
    EXPECT_EQ(split(-p), split(N(-native_u(n)))) << hex(h);
    for (int s = 0; s < 128; s++) {
      EXPECT_EQ(split(p << s), split(N(native_u(n) << s))) << hex(h) << " << " << s;
      EXPECT_EQ(split(p >> s), split(n >> s)) << hex(h) << " >> " << s;
    }
    EXPECT_EQ(uint64_t(p), uint64_t(n)) << hex(h);
    EXPECT_EQ(int64_t(p), int64_t(n)) << hex(h);
    EXPECT_EQ(unsigned(p), unsigned(n)) << hex(h);
    EXPECT_EQ(bool(p), bool(n)) << hex(h);
    EXPECT_EQ(!p, !n) << hex(h);
  }
}

TEST(PortableWideInt, ShiftsNegationAndCastsMatchTheNativeType) {
  const std::vector<halves> values = test_values();
  check_unary_ops<false>(values);
  check_unary_ops<true>(values);
}
#endif

TEST(PortableWideInt, ConstructionExtendsBySourceSign) {
  const struct {
    portable_u128 u;
    portable_s128 s;
    halves want;
  } cases[] = {
      {portable_u128(int64_t(-1)), portable_s128(int64_t(-1)), {~uint64_t(0), ~uint64_t(0)}},
      {portable_u128(INT64_MIN), portable_s128(INT64_MIN), {~uint64_t(0), 0x8000000000000000u}},
      {portable_u128(-5), portable_s128(-5), {~uint64_t(0), uint64_t(-5)}},
      {portable_u128(~uint64_t(0)), portable_s128(~uint64_t(0)), {0, ~uint64_t(0)}},
      {portable_u128(0xFFFFFFFFu), portable_s128(0xFFFFFFFFu), {0, 0xFFFFFFFFu}},
      {portable_u128(true), portable_s128(true), {0, 1}},
      {portable_u128(0), portable_s128(0), {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.u), c.want) << hex(c.want);
    EXPECT_EQ(split(c.s), c.want) << hex(c.want);
  }
}

// The compound forms the kernels write: a quotient estimate stepped down
// across the 64-bit boundary, carries added in limb by limb.
TEST(PortableWideInt, CompoundAssignmentsCarryAcrossHalves) {
  portable_u128 q = portable_u128(1) << 64;
  EXPECT_EQ(split(q--), (halves{1, 0}));
  EXPECT_EQ(split(q), (halves{0, ~uint64_t(0)}));
  ++q;
  EXPECT_EQ(split(q), (halves{1, 0}));

  portable_u128 acc = ~uint64_t(0);
  acc += ~uint64_t(0);
  EXPECT_EQ(split(acc), (halves{1, ~uint64_t(0) - 1}));
  acc -= portable_u128(2) << 64;
  EXPECT_EQ(split(acc), (halves{~uint64_t(0), ~uint64_t(0) - 1}));
  acc >>= 65;
  EXPECT_EQ(split(acc), (halves{0, ~uint64_t(0) >> 1}));
  acc <<= 64;
  acc |= 3;
  acc %= 10;
  EXPECT_EQ(split(acc), (halves{0, 5}));  // (2^63 - 1) * 2^64 + 3 = 45 mod 10

  portable_s128 t = -3;
  t += uint64_t(10);
  EXPECT_EQ(split(t), (halves{0, 7}));
  t -= 8;
  EXPECT_TRUE(t < 0);
  t *= -INT64_MAX;
  t /= INT64_MAX;
  EXPECT_EQ(split(t), (halves{0, 1}));
}

}  // namespace
