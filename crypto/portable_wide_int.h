// 128-bit integers made of two 64-bit halves, for compilers without a
// native 128-bit type. They behave like unsigned __int128 and __int128
// (wrapping arithmetic, truncating casts, division rounding toward zero)
// for the operations the bignum kernels take them for.
#pragma once
#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace wide_detail {

struct u64_pair {
  uint64_t hi, lo;
};

// The full 128-bit product of two 64-bit values, from 32-bit pieces.
constexpr u64_pair mul_64x64(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
  const uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // Middle column: each term is below 2^32, so the sum cannot overflow.
  const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
}

// (hi:lo) / d for hi < d, so the quotient fits 64 bits: long division in
// 32-bit digits on a divisor shifted until its top bit is set, each
// estimated digit corrected at most twice.
constexpr uint64_t div_128_by_64(uint64_t hi, uint64_t lo, uint64_t d, uint64_t& rem) {
  constexpr uint64_t B = uint64_t(1) << 32;
  const int s = std::countl_zero(d);
  d <<= s;
  const uint64_t un32 = s ? (hi << s) | (lo >> (64 - s)) : hi;
  const uint64_t un10 = lo << s;
  const uint64_t vn1 = d >> 32, vn0 = d & 0xFFFFFFFFu;
  const uint64_t un1 = un10 >> 32, un0 = un10 & 0xFFFFFFFFu;

  uint64_t q1 = un32 / vn1, rhat = un32 - q1 * vn1;
  while (q1 >= B || q1 * vn0 > B * rhat + un1) {
    q1--;
    rhat += vn1;
    if (rhat >= B) break;
  }
  const uint64_t un21 = un32 * B + un1 - q1 * d;
  uint64_t q0 = un21 / vn1;
  rhat = un21 - q0 * vn1;
  while (q0 >= B || q0 * vn0 > B * rhat + un0) {
    q0--;
    rhat += vn1;
    if (rhat >= B) break;
  }
  rem = (un21 * B + un0 - q0 * d) >> s;
  return q1 * B + q0;
}

}  // namespace wide_detail

template <bool Signed>
class wide_int {
 public:
  constexpr wide_int() = default;
  // Implicit like the built-in conversions, and extended by the source's
  // sign, so u128(int64_t(-1)) is all ones as it is natively.
  template <std::integral T>
  constexpr wide_int(T v) : hi_(sign_fill(v)), lo_(uint64_t(v)) {}

  // Truncating, as a cast of the native type is; bool tests for non-zero.
  template <std::integral T>
  constexpr explicit operator T() const {
    if constexpr (std::is_same_v<T, bool>) {
      return (hi_ | lo_) != 0;
    } else {
      return T(lo_);
    }
  }

  friend constexpr wide_int operator+(wide_int a, wide_int b) {
    const uint64_t lo = a.lo_ + b.lo_;
    return halves(a.hi_ + b.hi_ + (lo < a.lo_), lo);
  }
  friend constexpr wide_int operator-(wide_int a, wide_int b) {
    return halves(a.hi_ - b.hi_ - (a.lo_ < b.lo_), a.lo_ - b.lo_);
  }
  // The low 128 bits of the product, which are the same for both signs.
  friend constexpr wide_int operator*(wide_int a, wide_int b) {
    const wide_detail::u64_pair p = wide_detail::mul_64x64(a.lo_, b.lo_);
    return halves(p.hi + a.hi_ * b.lo_ + a.lo_ * b.hi_, p.lo);
  }
  // Division by zero is undefined, as it is natively.
  friend constexpr wide_int operator/(wide_int a, wide_int b) { return divmod(a, b, nullptr); }
  friend constexpr wide_int operator%(wide_int a, wide_int b) {
    wide_int r;
    divmod(a, b, &r);
    return r;
  }
  friend constexpr wide_int operator-(wide_int a) { return wide_int(0) - a; }
  friend constexpr wide_int operator~(wide_int a) { return halves(~a.hi_, ~a.lo_); }
  friend constexpr wide_int operator&(wide_int a, wide_int b) { return halves(a.hi_ & b.hi_, a.lo_ & b.lo_); }
  friend constexpr wide_int operator|(wide_int a, wide_int b) { return halves(a.hi_ | b.hi_, a.lo_ | b.lo_); }
  friend constexpr wide_int operator^(wide_int a, wide_int b) { return halves(a.hi_ ^ b.hi_, a.lo_ ^ b.lo_); }

  // Shift counts are 0..127, as for the native type.
  friend constexpr wide_int operator<<(wide_int a, int n) {
    if (n == 0) return a;
    if (n >= 64) return halves(a.lo_ << (n - 64), 0);
    return halves((a.hi_ << n) | (a.lo_ >> (64 - n)), a.lo_ << n);
  }
  // Arithmetic for the signed type, logical for the unsigned one.
  friend constexpr wide_int operator>>(wide_int a, int n) {
    const uint64_t fill = Signed && (a.hi_ >> 63) ? ~uint64_t(0) : 0;
    if (n == 0) return a;
    if (n >= 64) return halves(fill, n == 64 ? a.hi_ : (a.hi_ >> (n - 64)) | (fill << (128 - n)));
    return halves((a.hi_ >> n) | (fill << (64 - n)), (a.lo_ >> n) | (a.hi_ << (64 - n)));
  }

  friend constexpr bool operator==(wide_int a, wide_int b) { return a.hi_ == b.hi_ && a.lo_ == b.lo_; }
  friend constexpr std::strong_ordering operator<=>(wide_int a, wide_int b) {
    if (a.hi_ != b.hi_) {
      if constexpr (Signed) return int64_t(a.hi_) <=> int64_t(b.hi_);
      return a.hi_ <=> b.hi_;
    }
    return a.lo_ <=> b.lo_;
  }

  constexpr wide_int& operator+=(wide_int b) { return *this = *this + b; }
  constexpr wide_int& operator-=(wide_int b) { return *this = *this - b; }
  constexpr wide_int& operator*=(wide_int b) { return *this = *this * b; }
  constexpr wide_int& operator/=(wide_int b) { return *this = *this / b; }
  constexpr wide_int& operator%=(wide_int b) { return *this = *this % b; }
  constexpr wide_int& operator&=(wide_int b) { return *this = *this & b; }
  constexpr wide_int& operator|=(wide_int b) { return *this = *this | b; }
  constexpr wide_int& operator^=(wide_int b) { return *this = *this ^ b; }
  constexpr wide_int& operator<<=(int n) { return *this = *this << n; }
  constexpr wide_int& operator>>=(int n) { return *this = *this >> n; }
  constexpr wide_int& operator++() { return *this += 1; }
  constexpr wide_int& operator--() { return *this -= 1; }
  constexpr wide_int operator++(int) {
    wide_int old = *this;
    ++*this;
    return old;
  }
  constexpr wide_int operator--(int) {
    wide_int old = *this;
    --*this;
    return old;
  }

 private:
  template <std::integral T>
  static constexpr uint64_t sign_fill(T v) {
    if constexpr (std::is_signed_v<T>) {
      return v < 0 ? ~uint64_t(0) : 0;
    } else {
      return 0;
    }
  }

  static constexpr wide_int halves(uint64_t hi, uint64_t lo) {
    wide_int r;
    r.hi_ = hi;
    r.lo_ = lo;
    return r;
  }

  // Signed quotients round toward zero and the remainder takes the
  // dividend's sign: the magnitudes are divided as unsigned values.
  static constexpr wide_int divmod(wide_int a, wide_int b, wide_int* rem) {
    const bool a_neg = Signed && (a.hi_ >> 63), b_neg = Signed && (b.hi_ >> 63);
    if (a_neg) a = -a;
    if (b_neg) b = -b;
    wide_int<false> ur;
    const wide_int<false> uq =
        wide_int<false>::udivmod(wide_int<false>::halves(a.hi_, a.lo_), wide_int<false>::halves(b.hi_, b.lo_), ur);
    wide_int q = halves(uq.hi_, uq.lo_), r = halves(ur.hi_, ur.lo_);
    if (a_neg != b_neg) q = -q;
    if (a_neg) r = -r;
    if (rem) *rem = r;
    return q;
  }

  static constexpr wide_int udivmod(wide_int a, wide_int b, wide_int& r) {
    static_assert(!Signed);
    if (b.hi_ == 0) {
      // The high quotient digit first, so the second step's high half is
      // below the divisor.
      uint64_t r64 = 0;
      const uint64_t qhi = a.hi_ / b.lo_;
      const uint64_t qlo = wide_detail::div_128_by_64(a.hi_ % b.lo_, a.lo_, b.lo_, r64);
      r = halves(0, r64);
      return halves(qhi, qlo);
    }
    if (a < b) {
      r = a;
      return 0;
    }
    // The quotient fits 64 bits. Estimated from the top 64 bits of the
    // normalised divisor and half the dividend (so that division cannot
    // overflow), less one, it is exact or one too small.
    const int n = std::countl_zero(b.hi_);
    const uint64_t v1 = (b << n).hi_;
    const wide_int u1 = a >> 1;
    uint64_t unused = 0;
    uint64_t q = wide_detail::div_128_by_64(u1.hi_, u1.lo_, v1, unused) >> (63 - n);
    if (q != 0) q--;
    r = a - b * q;
    if (!(r < b)) {
      q++;
      r -= b;
    }
    return q;
  }

  template <bool>
  friend class wide_int;

  uint64_t hi_ = 0, lo_ = 0;
};

using portable_u128 = wide_int<false>;
using portable_s128 = wide_int<true>;
