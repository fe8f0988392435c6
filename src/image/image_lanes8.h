// SPDX-License-Identifier: MIT
// image_lanes8.h - eight single-precision values worked on as one (AVX2), the
// same operations as lanes::Float4 (image_lanes.h), so that the rasteriser's
// templates run over a third, wider type by the same expressions.
//
// The program is not built for AVX2: every function here is compiled for it
// on its own (GRADIENT_AVX2), and a caller runs them only where
// eightLanesActive() says the processor and the system can. Each is inlined
// into a caller compiled for AVX2 too, one that flattens a template's
// instantiation over Float8 (see grid2.cpp); called from anywhere else, it
// would be a call per operation, and the vectors would cross it in the ABI of
// another instruction set.
//
// Float8 exists where Float4 does, on x86-64 with GCC and a C library that
// reports the processor's features (glibc 2.33 and later, whose start-up has
// read them already: asking it costs no instruction the hypervisor traps);
// GRADIENT_EIGHT_LANES then says so. Not with Clang, whose flatten inlines
// only the calls written in the flattened function itself: every operation
// beneath them would stay a call. Nor without optimisation (-O0), where GCC
// flattens nothing: the templates' functions, left out of line, would pass
// eight-lane values to the operations in another instruction set's ABI and
// get garbage back.
#ifndef GRADIENT_IMAGE_LANES8_H
#define GRADIENT_IMAGE_LANES8_H

#include "image_lanes.h"

#if defined(GRADIENT_FOUR_LANES) && defined(__x86_64__) && defined(__GNUC__) && \
    !defined(__clang__) && defined(__OPTIMIZE__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#define GRADIENT_EIGHT_LANES 1
#endif
#endif

#if defined(GRADIENT_EIGHT_LANES)
#include <immintrin.h>
#include <sys/platform/x86.h>

#include <array>
#include <cstddef>
#include <cstdint>

#define GRADIENT_AVX2 __attribute__((target("avx2")))

namespace gradient::lanes {

// Whether the processor has AVX2 and the system saves its registers: what
// glibc found at start-up, read without running cpuid again.
inline bool eightLanesActive() {
  return CPU_FEATURE_ACTIVE(AVX2);
}

struct Int8 {
  __m256i values;

  Int8() = default;
  GRADIENT_AVX2 explicit Int8(__m256i v) : values(v) {}
  GRADIENT_AVX2 explicit Int8(int broadcast) : values(_mm256_set1_epi32(broadcast)) {}
};

GRADIENT_AVX2 inline Int8 operator+(Int8 a, Int8 b) {
  return Int8(_mm256_add_epi32(a.values, b.values));
}
// The low 32 bits of each product, as int's multiplication gives them.
GRADIENT_AVX2 inline Int8 operator*(Int8 a, Int8 b) {
  return Int8(_mm256_mullo_epi32(a.values, b.values));
}
// As rowMajorNarrow(Int4, Int4, int): every lane and width in 0..32767.
GRADIENT_AVX2 inline Int8 rowMajorNarrow(Int8 row, Int8 column, int width) {
  const __m256i pairs = _mm256_or_si256(row.values, _mm256_slli_epi32(column.values, 16));
  return Int8(_mm256_madd_epi16(pairs, _mm256_set1_epi32(width | 1 << 16)));
}
GRADIENT_AVX2 inline Int8 lower(Int8 a, Int8 b) {
  return Int8(_mm256_min_epi32(a.values, b.values));
}
GRADIENT_AVX2 inline std::array<int, 8> toArray(Int8 a) {
  alignas(32) std::array<int, 8> lanes{};
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.data()), a.values);
  return lanes;
}

struct Float8 {
  __m256 values;

  Float8() = default;
  GRADIENT_AVX2 explicit Float8(__m256 v) : values(v) {}
  GRADIENT_AVX2 explicit Float8(float broadcast) : values(_mm256_set1_ps(broadcast)) {}
  GRADIENT_AVX2 static Float8 load(const float* eight) { return Float8(_mm256_loadu_ps(eight)); }
};

GRADIENT_AVX2 inline std::array<float, 8> toArray(Float8 a) {
  std::array<float, 8> lanes{};
  _mm256_storeu_ps(lanes.data(), a.values);
  return lanes;
}

// Four lanes as lanes 0..3 and four as 4..7.
GRADIENT_AVX2 inline Float8 join(Float4 low, Float4 high) {
  return Float8(_mm256_set_m128(high.values, low.values));
}

struct Mask8 {
  __m256 bits;  // all ones in a lane where the comparison holds
};

GRADIENT_AVX2 inline Float8 operator+(Float8 a, Float8 b) {
  return Float8(_mm256_add_ps(a.values, b.values));
}
GRADIENT_AVX2 inline Float8 operator-(Float8 a, Float8 b) {
  return Float8(_mm256_sub_ps(a.values, b.values));
}
GRADIENT_AVX2 inline Float8 operator*(Float8 a, Float8 b) {
  return Float8(_mm256_mul_ps(a.values, b.values));
}
GRADIENT_AVX2 inline Float8 operator/(Float8 a, Float8 b) {
  return Float8(_mm256_div_ps(a.values, b.values));
}
// Ordered: false where either lane is NaN, as for floats (and cmpleps).
GRADIENT_AVX2 inline Mask8 operator<=(Float8 a, Float8 b) {
  return {_mm256_cmp_ps(a.values, b.values, _CMP_LE_OS)};
}
GRADIENT_AVX2 inline Mask8 operator>=(Float8 a, Float8 b) {
  return {_mm256_cmp_ps(a.values, b.values, _CMP_GE_OS)};
}

inline constexpr int kEveryOfEightLanes = 0xFF;  // _mm256_movemask_ps of a mask true in all
GRADIENT_AVX2 inline bool all(Mask8 m) {
  return _mm256_movemask_ps(m.bits) == kEveryOfEightLanes;
}
GRADIENT_AVX2 inline bool none(Mask8 m) {
  return _mm256_movemask_ps(m.bits) == 0;
}
GRADIENT_AVX2 inline Mask8 both(Mask8 a, Mask8 b) {
  return {_mm256_and_ps(a.bits, b.bits)};
}

// maxps and minps: `b` where the comparison fails, as higher and lower keep it.
GRADIENT_AVX2 inline Float8 higher(Float8 a, Float8 b) {
  return Float8(_mm256_max_ps(a.values, b.values));
}
GRADIENT_AVX2 inline Float8 lower(Float8 a, Float8 b) {
  return Float8(_mm256_min_ps(a.values, b.values));
}
GRADIENT_AVX2 inline Int8 truncate(Float8 a) {
  return Int8(_mm256_cvttps_epi32(a.values));
}

template <>
inline constexpr std::size_t kLanes<Float8> = 8;
template <>
struct IntsOf<Float8> {
  using type = Int8;
};

template <>
GRADIENT_AVX2 inline std::array<Float8, 2> loadPairs<Float8>(const float* pairs) {
  // The shuffles work within each 128-bit half: xs gets the x of points
  // 0, 1, 4, 5 | 2, 3, 6, 7 (ys the same), which the permute puts in order.
  const __m256 first = _mm256_loadu_ps(pairs);  // points 0..3
  const __m256 second = _mm256_loadu_ps(pairs + 8);
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  const __m256 xs = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 ys = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
  return {Float8(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_castps_si256(xs), order))),
          Float8(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_castps_si256(ys), order)))};
}

// Lanes that each hold 0..255, two colours' four channels in each of a, b, c
// and d (a holds the first two), as eight words, word n the n-th colour's
// channels, lowest first.
GRADIENT_AVX2 inline std::array<uint32_t, 8> packBytes(Int8 a, Int8 b, Int8 c, Int8 d) {
  // The packs work within each 128-bit half: the low half ends with colours
  // 0, 2, 4, 6 and the high one with 1, 3, 5, 7.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a.values, b.values),
                                            _mm256_packs_epi32(c.values, d.values));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  alignas(32) std::array<uint32_t, 8> words{};
  _mm256_store_si256(reinterpret_cast<__m256i*>(words.data()),
                     _mm256_permutevar8x32_epi32(bytes, order));
  return words;
}

// As storeTransposed(Float4...): lane n of a, b, c and d as the four floats
// at out + 4 * n, for eight n.
GRADIENT_AVX2 inline void storeTransposed(Float8 a, Float8 b, Float8 c, Float8 d, float* out) {
  // Four-by-four transposes within each 128-bit half: lanes 0..3, then 4..7.
  const __m256 abLow = _mm256_unpacklo_ps(a.values, b.values);   // a0 b0 a1 b1 | a4 b4 a5 b5
  const __m256 abHigh = _mm256_unpackhi_ps(a.values, b.values);  // a2 b2 a3 b3 | a6 b6 a7 b7
  const __m256 cdLow = _mm256_unpacklo_ps(c.values, d.values);
  const __m256 cdHigh = _mm256_unpackhi_ps(c.values, d.values);
  const __m256 first = _mm256_shuffle_ps(abLow, cdLow, _MM_SHUFFLE(1, 0, 1, 0));     // lanes 0 | 4
  const __m256 second = _mm256_shuffle_ps(abLow, cdLow, _MM_SHUFFLE(3, 2, 3, 2));    // 1 | 5
  const __m256 third = _mm256_shuffle_ps(abHigh, cdHigh, _MM_SHUFFLE(1, 0, 1, 0));   // 2 | 6
  const __m256 fourth = _mm256_shuffle_ps(abHigh, cdHigh, _MM_SHUFFLE(3, 2, 3, 2));  // 3 | 7
  _mm256_storeu_ps(out, _mm256_permute2f128_ps(first, second, 0x20));                // lanes 0, 1
  _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(third, fourth, 0x20));            // 2, 3
  _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(first, second, 0x31));           // 4, 5
  _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(third, fourth, 0x31));           // 6, 7
}

}  // namespace gradient::lanes

#endif  // GRADIENT_EIGHT_LANES

#endif  // GRADIENT_IMAGE_LANES8_H
