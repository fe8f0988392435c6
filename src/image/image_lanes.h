// SPDX-License-Identifier: MIT
// image_lanes.h - four single-precision values worked on as one, so that a fast
// path is the scalar code's own expression over a wider type: a template over
// float and lanes::Float4, whose operations round each lane as the float ones
// round their value.
//
// Float4 exists where the processor has SSE2 and the build has not turned SIMD
// off (GRADIENT_NO_SIMD, from -DGRADIENT_SIMD=OFF); GRADIENT_FOUR_LANES then
// says so. The float overloads below exist everywhere.
#ifndef GRADIENT_IMAGE_LANES_H
#define GRADIENT_IMAGE_LANES_H

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(GRADIENT_NO_SIMD)
#define GRADIENT_FOUR_LANES 1
#include <emmintrin.h>
#include <xmmintrin.h>  // _MM_TRANSPOSE4_PS
#endif

namespace gradient::lanes {

// The selects the rules are written with, for float, double and int. Each
// keeps `b` when the comparison fails, a NaN in either included, which is
// what minps and maxps do.
template <class T>
T higher(T a, T b) {
  return a > b ? a : b;
}
template <class T>
T lower(T a, T b) {
  return a < b ? a : b;
}

// Truncation toward zero; the caller keeps the value inside int's range.
template <class T>
int truncate(T a) {
  return static_cast<int>(a);
}

// How many values a type works on at once, and the integers it truncates to.
template <class F>
inline constexpr std::size_t kLanes = 1;
template <class F>
struct IntsOf {
  using type = int;
};

inline int rowMajorNarrow(int row, int column, int width) {
  return row * width + column;
}

// The lanes of an integer value as an array, lane 0 first.
inline std::array<int, 1> toArray(int a) {
  return {a};
}

// The coordinates of kLanes<F> points stored as x, y pairs: their x and their y.
template <class F>
std::array<F, 2> loadPairs(const float* pairs);
template <>
inline std::array<float, 2> loadPairs<float>(const float* pairs) {
  return {pairs[0], pairs[1]};
}

// What a comparison of floats gives, read as "in every lane" and "in none".
inline bool all(bool condition) {
  return condition;
}
inline bool none(bool condition) {
  return !condition;
}
inline bool both(bool a, bool b) {
  return a && b;
}

#if defined(GRADIENT_FOUR_LANES)
struct Mask4 {
  __m128 bits;  // all ones in a lane where the comparison holds
};

struct Int4 {
  __m128i values;

  Int4() = default;
  explicit Int4(__m128i v) : values(v) {}
  explicit Int4(int broadcast) : values(_mm_set1_epi32(broadcast)) {}
};

inline Int4 operator+(Int4 a, Int4 b) {
  return Int4(_mm_add_epi32(a.values, b.values));
}
// The low 32 bits of each product, as int's multiplication gives them where
// it does not overflow (SSE2 has no 32-bit multiply: two 64-bit ones).
inline Int4 operator*(Int4 a, Int4 b) {
  const __m128i even = _mm_mul_epu32(a.values, b.values);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a.values, 32), _mm_srli_epi64(b.values, 32));
  return Int4(_mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                                 _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0))));
}
// row * width + column in each lane, where width and every lane of row and
// column lie in 0..32767: one multiply-add of 16-bit halves (row and width in
// the low ones, column and 1 in the high ones) instead of operator*.
inline Int4 rowMajorNarrow(Int4 row, Int4 column, int width) {
  const __m128i pairs = _mm_or_si128(row.values, _mm_slli_epi32(column.values, 16));
  return Int4(_mm_madd_epi16(pairs, _mm_set1_epi32(width | 1 << 16)));
}

inline Int4 lower(Int4 a, Int4 b) {
  const __m128i aBelow = _mm_cmplt_epi32(a.values, b.values);
  return Int4(_mm_or_si128(_mm_and_si128(aBelow, a.values), _mm_andnot_si128(aBelow, b.values)));
}
inline std::array<int, 4> toArray(Int4 a) {
  alignas(16) std::array<int, 4> lanes{};
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes.data()), a.values);
  return lanes;
}

struct Float4 {
  __m128 values;

  Float4() = default;
  explicit Float4(__m128 v) : values(v) {}
  explicit Float4(float broadcast) : values(_mm_set1_ps(broadcast)) {}
  static Float4 load(const float* four) { return Float4(_mm_loadu_ps(four)); }
};

inline Float4 operator+(Float4 a, Float4 b) {
  return Float4(_mm_add_ps(a.values, b.values));
}
inline Float4 operator-(Float4 a, Float4 b) {
  return Float4(_mm_sub_ps(a.values, b.values));
}
inline Float4 operator*(Float4 a, Float4 b) {
  return Float4(_mm_mul_ps(a.values, b.values));
}
inline Float4 operator/(Float4 a, Float4 b) {
  return Float4(_mm_div_ps(a.values, b.values));
}
inline Mask4 operator<=(Float4 a, Float4 b) {
  return {_mm_cmple_ps(a.values, b.values)};
}
inline Mask4 operator>=(Float4 a, Float4 b) {
  return {_mm_cmpge_ps(a.values, b.values)};
}

inline std::array<float, 4> toArray(Float4 a) {
  std::array<float, 4> lanes{};
  _mm_storeu_ps(lanes.data(), a.values);
  return lanes;
}

inline Float4 higher(Float4 a, Float4 b) {
  return Float4(_mm_max_ps(a.values, b.values));
}
inline Float4 lower(Float4 a, Float4 b) {
  return Float4(_mm_min_ps(a.values, b.values));
}
inline Int4 truncate(Float4 a) {
  return Int4(_mm_cvttps_epi32(a.values));
}

template <>
inline constexpr std::size_t kLanes<Float4> = 4;
template <>
struct IntsOf<Float4> {
  using type = Int4;
};

template <>
inline std::array<Float4, 2> loadPairs<Float4>(const float* pairs) {
  const __m128 first = _mm_loadu_ps(pairs);  // x, y of the first two points
  const __m128 second = _mm_loadu_ps(pairs + 4);
  return {Float4(_mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0))),
          Float4(_mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1)))};
}

// Lanes that each hold 0..255 as four bytes of one word, lane 0 the lowest.
inline uint32_t packBytes(Int4 a) {
  const __m128i words = _mm_packs_epi32(a.values, a.values);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}

// The same for four times four lanes: word n holds the lanes of the n-th.
inline std::array<uint32_t, 4> packBytes(Int4 a, Int4 b, Int4 c, Int4 d) {
  alignas(16) std::array<uint32_t, 4> words{};
  _mm_store_si128(
      reinterpret_cast<__m128i*>(words.data()),
      _mm_packus_epi16(_mm_packs_epi32(a.values, b.values), _mm_packs_epi32(c.values, d.values)));
  return words;
}

inline constexpr int kEveryLane = 0xF;  // _mm_movemask_ps of a mask true in all four
inline bool all(Mask4 m) {
  return _mm_movemask_ps(m.bits) == kEveryLane;
}
inline bool none(Mask4 m) {
  return _mm_movemask_ps(m.bits) == 0;
}
inline Mask4 both(Mask4 a, Mask4 b) {
  return {_mm_and_ps(a.bits, b.bits)};
}

// Stores lane n of a, b, c and d as the four floats at out + 4 * n: four
// values of each of four things, as four things of four values each.
inline void storeTransposed(Float4 a, Float4 b, Float4 c, Float4 d, float* out) {
  __m128 first = a.values;
  __m128 second = b.values;
  __m128 third = c.values;
  __m128 fourth = d.values;
  _MM_TRANSPOSE4_PS(first, second, third, fourth);
  _mm_storeu_ps(out, first);
  _mm_storeu_ps(out + 4, second);
  _mm_storeu_ps(out + 8, third);
  _mm_storeu_ps(out + 12, fourth);
}
#endif  // GRADIENT_FOUR_LANES

}  // namespace gradient::lanes

#endif  // GRADIENT_IMAGE_LANES_H
