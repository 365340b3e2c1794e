// The decimal step of writing a coordinate: a finite, non-zero float's
// exact value brought to six significant digits, rounded to nearest, ties
// to even. The text step (WriteNumber-inl.h) only lays these digits out.
#pragma once

#include <cassert>
#include <cmath>
#include <cstdint>

namespace leanobj {
namespace detail {

// "%.6g" of a float, exactly: the float's value m * 2^e is brought to six
// digits, q * 10^(k-5), with integer arithmetic, so rounding sees the exact
// value (to nearest, ties to even). Values from 1e-12 to below 1e6 take a
// 64-bit path; the rest go through a small fixed-size big number.

inline constexpr int kDigits = 6;
inline constexpr std::uint64_t kLowest6 = 100000;   // 10^5
inline constexpr std::uint64_t kBeyond6 = 1000000;  // 10^6

// floor(m * 2^e * 10^s) and whether the rest rounds it up.
struct Scaled {
  std::uint64_t floor;
  bool round_up;
};

// Unsigned integer of 192 bits, little-endian 32-bit limbs: enough for every
// product below (at most about 2^140), so no operation carries out of the
// top limb or borrows past it; asserted (debug builds only, like every
// assert here: NDEBUG leaves nothing on the hot path).
struct BigNum {
  static constexpr int kLimbs = 6;
  std::uint32_t limb[kLimbs] = {};

  explicit BigNum(std::uint32_t value) { limb[0] = value; }

  void MultiplyBy(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::uint32_t& l : limb) {
      carry += static_cast<std::uint64_t>(l) * factor;
      l = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    assert(carry == 0);
  }
  void MultiplyByPow5(int n) {
    for (; n >= 13; n -= 13) MultiplyBy(1220703125u);  // 5^13
    std::uint32_t rest = 1;
    while (n-- > 0) rest *= 5;
    MultiplyBy(rest);
  }
  void ShiftLeft(int bits) {
    const int words = bits / 32;
    const int part = bits % 32;
    for (int i = kLimbs - 1; i >= 0; --i) {
      const int from = i - words;
      std::uint32_t value = from >= 0 ? limb[from] << part : 0;
      if (part != 0 && from - 1 >= 0) value |= limb[from - 1] >> (32 - part);
      limb[i] = value;
    }
  }
  // Only for *this >= other: a borrow out of the top limb breaks that.
  void Subtract(const BigNum& other) {
    std::int64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      const std::int64_t d =
          static_cast<std::int64_t>(limb[i]) - other.limb[i] - borrow;
      borrow = d < 0;
      limb[i] = static_cast<std::uint32_t>(d + (borrow << 32));
    }
    assert(borrow == 0);
  }
  void Add(const BigNum& other) {
    std::uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      carry += static_cast<std::uint64_t>(limb[i]) + other.limb[i];
      limb[i] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    assert(carry == 0);
  }
  friend int Compare(const BigNum& a, const BigNum& b) {
    for (int i = kLimbs - 1; i >= 0; --i)
      if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
    return 0;
  }
};

inline constexpr std::uint64_t kPow5Small[18] = {1ull,
                                                 5ull,
                                                 25ull,
                                                 125ull,
                                                 625ull,
                                                 3125ull,
                                                 15625ull,
                                                 78125ull,
                                                 390625ull,
                                                 1953125ull,
                                                 9765625ull,
                                                 48828125ull,
                                                 244140625ull,
                                                 1220703125ull,
                                                 6103515625ull,
                                                 30517578125ull,
                                                 152587890625ull,
                                                 762939453125ull};

// Every finite non-zero float lands here with -33 <= s <= 50 and the
// result below 10^7.
inline Scaled ScaleExactly(std::uint32_t m, int e, int s) {
  assert(s >= -33 && s <= 50);
  if (s >= 0 && s < 18) {  // m * 5^s < 2^64
    const std::uint64_t num = m * kPow5Small[s];
    const int shift = e + s;
    if (shift >= 0) return {num << shift, false};
    const int right = -shift;
    if (right < 64) {
      const std::uint64_t q = num >> right;
      const std::uint64_t rest = num - (q << right);
      const std::uint64_t half = std::uint64_t(1) << (right - 1);
      return {q, rest > half || (rest == half && (q & 1) != 0)};
    }
  }
  // num / den = m * 2^e * 10^s exactly.
  BigNum num(m);
  BigNum den(1);
  const int five_power = s >= 0 ? s : -s;
  (s >= 0 ? num : den).MultiplyByPow5(five_power);
  const int two_power = e + s;
  if (two_power >= 0)
    num.ShiftLeft(two_power);
  else
    den.ShiftLeft(-two_power);

  // A double estimate of the quotient is off by at most one either way;
  // exact comparisons settle it.
  const double estimate =
      std::ldexp(static_cast<double>(m), e) * std::pow(10.0, s);
  std::uint64_t q = static_cast<std::uint64_t>(estimate);
  assert(q < kBeyond6 * 10 + 1);  // MultiplyBy takes 32 bits
  BigNum product = den;
  product.MultiplyBy(static_cast<std::uint32_t>(q));
  while (Compare(product, num) > 0) {
    product.Subtract(den);
    --q;
  }
  BigNum rest = num;
  rest.Subtract(product);
  while (Compare(rest, den) >= 0) {
    rest.Subtract(den);
    ++q;
  }
  BigNum twice = rest;
  twice.Add(rest);
  const int c = Compare(twice, den);
  return {q, c > 0 || (c == 0 && (q & 1) != 0)};
}

// The doubles nearest to 10^-46 .. 10^39: a first guess at a float's
// decimal exponent, checked exactly afterwards.
inline constexpr int kPow10Lowest = -46;
inline constexpr double kPow10Guess[] = {
    1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36,
    1e-35, 1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25,
    1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14,
    1e-13, 1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,
    1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,
    1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,
    1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,
    1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39};

// floor(b * log10(2)) for -149 <= b <= 127, the binary exponents of
// floats: 78913 / 2^18 is log10(2) to within 2^-20, too close to move the
// floor anywhere in that range.
constexpr int FloorLog10Pow2(int b) {
  assert(b >= -149 && b <= 127);
  return (b * 78913) >> 18;
}

// The same guess for a normal float, from its biased exponent E (1 to
// 254) alone, without the double: k0 = floor((E - 127) * log10(2)), and
// the least 24-bit m with m * 2^(E - 150) >= kPow10Guess[k0 + 1] (2^24
// when there is none), so that the guess is k0 + (m >= threshold), the
// same k the table of doubles gives. Scaling by a power of two is exact,
// so each threshold is the ceiling of a double.
struct ExponentGuessTable {
  std::uint32_t threshold[256];
  std::int8_t k0[256];
  constexpr ExponentGuessTable() : threshold(), k0() {
    for (int biased = 1; biased <= 254; ++biased) {
      const int k = FloorLog10Pow2(biased - 127);
      double t = kPow10Guess[k + 1 - kPow10Lowest];
      for (int i = biased; i < 150; ++i) t *= 2;
      for (int i = biased; i > 150; --i) t /= 2;
      std::uint32_t ceiling = 1u << 24;
      if (t < ceiling) {
        ceiling = static_cast<std::uint32_t>(t);
        if (ceiling < t) ++ceiling;
      }
      threshold[biased] = ceiling;
      k0[biased] = static_cast<std::int8_t>(k);
    }
  }
};
inline constexpr ExponentGuessTable kExponentGuess;

// Six significant digits: |value| ~ digits * 10^(exponent - 5), with
// 100000 <= digits <= 999999.
struct SixDigitDecimal {
  std::uint32_t digits;
  int exponent;
};

// 2^(r - 1) - 1, just under half of 2^r, for the shifts 1 <= r < 64.
struct BelowHalfTable {
  std::uint64_t value[64];
  constexpr BelowHalfTable() : value() {
    for (int r = 1; r < 64; ++r) value[r] = (std::uint64_t(1) << (r - 1)) - 1;
  }
};
inline constexpr BelowHalfTable kBelowHalf;

// The 64-bit path's constants for a normal float, by its biased exponent E
// and the exponent table's bump (index 2E + bump): k, and for s = 5 - k
// the multiplier 5^s, the shift `right` and just under half of 2^right.
// Looked up at once, they leave no arithmetic on s and right to wait for.
// Where s is outside 0 .. 17 the multiplier is 0, so the quotient fails
// the six-digit check and the exact path takes over.
struct SixDigitScaleTable {
  std::uint64_t pow5[512];
  std::uint64_t below_half[512];
  std::int8_t k[512];
  std::uint8_t right[512];
  constexpr SixDigitScaleTable() : pow5(), below_half(), k(), right() {
    for (int biased = 1; biased <= 254; ++biased) {
      for (int bump = 0; bump <= 1; ++bump) {
        const int i = 2 * biased + bump;
        const int guess = kExponentGuess.k0[biased] + bump;
        const int s = kDigits - 1 - guess;
        const int shift = -(biased - 150 + s);
        k[i] = static_cast<std::int8_t>(guess);
        right[i] = 1;
        if (s >= 0 && s < 18 && shift >= 1 && shift < 64) {
          pow5[i] = kPow5Small[s];
          right[i] = static_cast<std::uint8_t>(shift);
          below_half[i] = kBelowHalf.value[shift];
        }
      }
    }
  }
};
inline constexpr SixDigitScaleTable kSixDigitScale;

// m * 2^e is the magnitude of a finite non-zero float (0 < m < 2^24, in
// either of its forms: a subnormal's m may have fewer bits or be
// normalised, a normal float's m has 24 bits), and `magnitude` the same
// value as a double, for the exponent's guess.
[[gnu::always_inline]] inline SixDigitDecimal ToSixDigits(std::uint32_t m,
                                                          int e,
                                                          double magnitude) {
  assert(m != 0 && m < (1u << 24));
  // k = floor(log10 |v|): guessed from the binary exponent and a table of
  // powers of ten, then settled exactly by the six-digit quotient itself.
  const int bit_length = 32 - __builtin_clz(m);
  const int b = e + bit_length - 1;  // |v| lies in [2^b, 2^(b+1))
  int k;
  std::uint64_t q = 0;
  bool settled = false;
  const int biased = e + 150;  // a normal float's, when m has 24 bits
  if (bit_length == 24 && static_cast<unsigned>(biased - 1) < 254) {
    // The case nearly every coordinate takes, |v| from about 1e-12 to 1e6:
    // m * 5^s fits 64 bits, and the power of two divides, by 2^right, with
    // 4 <= right <= 49 for either guess of k.
    const unsigned i = 2 * static_cast<unsigned>(biased) +
                       (m >= kExponentGuess.threshold[biased]);
    k = kSixDigitScale.k[i];
    const std::uint64_t num = m * kSixDigitScale.pow5[i];
    const int right = kSixDigitScale.right[i];
    const std::uint64_t floor = num >> right;
    // To nearest, ties to even, without a branch: the floor's last bit
    // added to just under a half carries a tie only from an odd floor.
    // No overflow: num < 2^24 * 5^17 < 2^63.5 and the half is below 2^49.
    q = (num + kSixDigitScale.below_half[i] + (floor & 1)) >> right;
    // A guess off by one shows as a quotient outside the six-digit range.
    settled = floor - kLowest6 < kBeyond6 - kLowest6;
  } else {
    // A subnormal, in either form: its k is below -37, so the exact path.
    k = FloorLog10Pow2(b);  // k or k - 1
    if (magnitude >= kPow10Guess[k + 1 - kPow10Lowest]) ++k;
  }
  const int s = kDigits - 1 - k;
  if (__builtin_expect(!settled, 0)) {
    Scaled scaled = ScaleExactly(m, e, s);
    if (scaled.floor - kLowest6 >= kBeyond6 - kLowest6) {
      k += scaled.floor >= kBeyond6 ? 1 : -1;
      scaled = ScaleExactly(m, e, kDigits - 1 - k);
    }
    assert(scaled.floor >= kLowest6 && scaled.floor < kBeyond6);
    q = scaled.floor + (scaled.round_up ? 1 : 0);
  }
  if (q == kBeyond6) {  // rounding carried into a seventh digit
    q = kLowest6;
    ++k;
  }
  return {static_cast<std::uint32_t>(q), k};
}

}  // namespace detail
}  // namespace leanobj
