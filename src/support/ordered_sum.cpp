#include "support/ordered_sum.h"

#include "support/vector_math.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include <immintrin.h>

namespace nt {

namespace {

template <typename T, int Lanes>
using Acc = std::array<T, Lanes>;

template <typename T, int Lanes>
void add_into(Acc<T, Lanes>& acc, const T* value) {
  for (int l = 0; l < Lanes; ++l) acc[l] += value[l];
}

template <typename T, int Lanes>
void add_into(Acc<T, Lanes>& acc, const Acc<T, Lanes>& value) {
  for (int l = 0; l < Lanes; ++l) acc[l] += value[l];
}

int64_t ceil_log2(int64_t x) {
  int64_t r = 0;
  while ((int64_t(1) << r) < x) ++r;
  return r;
}

// Four partial sums over rows of four elements with the cascade of levels,
// element k of row i at a + (i * 4 + k) * Lanes * stride, each Lanes values.
template <typename T, int Lanes>
std::array<Acc<T, Lanes>, 4> cascaded_partial_sums(const T* a, int64_t stride, int64_t rows) {
  constexpr int64_t levels = 4;
  const int64_t level_power = std::max<int64_t>(4, ceil_log2(rows) / levels);
  const int64_t level_step = int64_t(1) << level_power;
  const int64_t level_mask = level_step - 1;
  std::array<std::array<Acc<T, Lanes>, 4>, levels> acc{};
  auto element = [&](int64_t i, int64_t k) { return a + (i * 4 + k) * Lanes * stride; };
  int64_t i = 0;
  while (i + level_step <= rows) {
    for (int64_t j = 0; j < level_step; ++j, ++i)
      for (int64_t k = 0; k < 4; ++k) add_into<T, Lanes>(acc[0][k], element(i, k));
    for (int64_t j = 1; j < levels; ++j) {
      for (int64_t k = 0; k < 4; ++k) {
        add_into<T, Lanes>(acc[j][k], acc[j - 1][k]);
        acc[j - 1][k] = Acc<T, Lanes>{};
      }
      if ((i & (level_mask << (j * level_power))) != 0) break;
    }
  }
  for (; i < rows; ++i)
    for (int64_t k = 0; k < 4; ++k) add_into<T, Lanes>(acc[0][k], element(i, k));
  for (int64_t j = 1; j < levels; ++j)
    for (int64_t k = 0; k < 4; ++k) add_into<T, Lanes>(acc[0][k], acc[j][k]);
  return acc[0];
}

// The sum of count elements of Lanes values, element i at a + i * Lanes * stride.
template <typename T, int Lanes>
Acc<T, Lanes> row_sum(const T* a, int64_t stride, int64_t count) {
  const int64_t rows = count / 4;
  std::array<Acc<T, Lanes>, 4> partial;
  if (rows < 16) {
    // Too short for a second level: four running sums, then the levels'
    // zeros added (which turns a -0 into +0).
    partial = std::array<Acc<T, Lanes>, 4>{};
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t k = 0; k < 4; ++k) add_into<T, Lanes>(partial[k], a + (i * 4 + k) * Lanes * stride);
    for (int64_t k = 0; k < 4; ++k)
      for (int l = 0; l < Lanes; ++l) partial[k][l] += T(0);
  } else {
    partial = cascaded_partial_sums<T, Lanes>(a, stride, rows);
  }
  for (int64_t i = rows * 4; i < count; ++i) add_into<T, Lanes>(partial[0], a + i * Lanes * stride);
  for (int k = 1; k < 4; ++k) add_into<T, Lanes>(partial[0], partial[k]);
  return partial[0];
}

// row_sum<float, 8> of a row too short for a second level (fewer than 64
// vectors), its eight lanes in one AVX2 vector: the same additions in the
// same order.
__attribute__((target("avx2"))) Acc<float, 8> short_row_sum8(const float* a, int64_t count) {
  const int64_t rows = count / 4;
  __m256 partial[4];
  for (__m256& p : partial) p = _mm256_setzero_ps();
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t k = 0; k < 4; ++k) partial[k] = _mm256_add_ps(partial[k], _mm256_loadu_ps(a + (i * 4 + k) * 8));
  for (__m256& p : partial) p = _mm256_add_ps(p, _mm256_setzero_ps());
  for (int64_t i = rows * 4; i < count; ++i) partial[0] = _mm256_add_ps(partial[0], _mm256_loadu_ps(a + i * 8));
  for (int k = 1; k < 4; ++k) partial[0] = _mm256_add_ps(partial[0], partial[k]);
  Acc<float, 8> lanes;
  _mm256_storeu_ps(lanes.data(), partial[0]);
  return lanes;
}

template <typename T, int Lanes>
Acc<T, Lanes> contiguous_row_sum(const T* a, int64_t count) {
  if constexpr (std::is_same_v<T, float> && Lanes == 8)
    if (count / 4 < 16 && cpu_runs_avx2()) return short_row_sum8(a, count);
  return row_sum<T, Lanes>(a, 1, count);
}

}  // namespace

template <typename T>
T ordered_sum(const T* a, int64_t n, int64_t stride) {
  constexpr int lanes = 32 / sizeof(T);
  T total;
  if (stride == 1 && n >= lanes) {
    const int64_t vectors = n / lanes;
    const Acc<T, lanes> lane = contiguous_row_sum<T, lanes>(a, vectors);
    total = T(0);
    for (int64_t k = vectors * lanes; k < n; ++k) total += a[k];
    for (int l = 0; l < lanes; ++l) total += lane[l];
  } else {
    total = row_sum<T, 1>(a, stride, n)[0];
  }
  return T(0) + total;  // the sum is added into a zeroed result
}

template float ordered_sum<float>(const float*, int64_t, int64_t);
template double ordered_sum<double>(const double*, int64_t, int64_t);

}  // namespace nt
