// SPDX-License-Identifier: MIT
// four_lanes.h - four single-precision values worked on as one, so that a fast
// path is the scalar code's own expression over a wider type: a template over
// float and lanes::Float4, whose operations round each lane as the float ones
// round their value.
//
// Float4 exists where the processor has SSE2 and the build has not turned SIMD
// off (GRADIENT_NO_SIMD, from -DGRADIENT_SIMD=OFF); GRADIENT_FOUR_LANES then
// says so. The float overloads below exist everywhere.
#ifndef GRADIENT_FOUR_LANES_H
#define GRADIENT_FOUR_LANES_H

#include <array>
#include <cstdint>

#if defined(__SSE2__) && !defined(GRADIENT_NO_SIMD)
#define GRADIENT_FOUR_LANES 1
#include <emmintrin.h>
#include <xmmintrin.h>  // _MM_TRANSPOSE4_PS
#endif

namespace gradient::lanes {

// The selects the rules are written with. Each keeps `b` when the comparison
// fails, a NaN in either included, which is what minps and maxps do.
inline float higher(float a, float b) {
  return a > b ? a : b;
}
inline float lower(float a, float b) {
  return a < b ? a : b;
}

// Truncation toward zero; the caller keeps the value inside int's range.
inline int truncate(float a) {
  return static_cast<int>(a);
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
};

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
inline Mask4 operator<=(Float4 a, Float4 b) {
  return {_mm_cmple_ps(a.values, b.values)};
}
inline Mask4 operator>=(Float4 a, Float4 b) {
  return {_mm_cmpge_ps(a.values, b.values)};
}

inline Float4 higher(Float4 a, Float4 b) {
  return Float4(_mm_max_ps(a.values, b.values));
}
inline Float4 lower(Float4 a, Float4 b) {
  return Float4(_mm_min_ps(a.values, b.values));
}
inline Int4 truncate(Float4 a) {
  return {_mm_cvttps_epi32(a.values)};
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

#endif  // GRADIENT_FOUR_LANES_H
