#include "support/raster_cells.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nt {

namespace {

// q clipped to the cell range, NaN to its lower end; without branches where
// SSE2 allows (random coordinates defeat branch prediction).
inline double clip_cell(double q) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_min_sd(_mm_max_sd(_mm_set_sd(q), _mm_set_sd(-kCellLimit)), _mm_set_sd(kCellLimit)));
#else
  return q < kCellLimit ? (-kCellLimit < q ? q : -kCellLimit) : kCellLimit;
#endif
}

// Each coordinate is divided by ds, clipped (NaN goes to a bound, so the int
// conversion is always defined) and floored; clipping to integral bounds
// commutes with floor.
bool strided_cells_of(const char* base, int64_t n, int64_t row_step, int64_t col_step, const CellScale& scale,
                      cv::Point* out) {
  int not_finite = 0;
  auto cell = [&](const char* at) {
    double v;
    std::memcpy(&v, at, sizeof v);
    not_finite += !(std::fabs(v) <= DBL_MAX);
    const double q = scale.power_of_two ? v * scale.inverse : v / scale.ds;
    const double c = clip_cell(q);
    const int t = static_cast<int>(c);
    return t - (c < t);
  };
  for (int64_t i = 0; i < n; ++i) {
    out[i].x = cell(base + i * row_step);
    out[i].y = cell(base + i * row_step + col_step);
  }
  return not_finite == 0;
}

#if defined(__SSE2__)
// The same for packed x, y rows, both coordinates of a vertex at once.
bool packed_cells_of(const char* values, int64_t n, const CellScale& scale, cv::Point* out) {
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  const __m128d largest = _mm_set1_pd(DBL_MAX), low = _mm_set1_pd(-kCellLimit), high = _mm_set1_pd(kCellLimit);
  const __m128d ds = _mm_set1_pd(scale.ds), inverse = _mm_set1_pd(scale.inverse);
  __m128d finite = _mm_castsi128_pd(_mm_set1_epi32(-1));
  for (int64_t i = 0; i < n; ++i) {
    const __m128d v = _mm_loadu_pd(reinterpret_cast<const double*>(values + 16 * i));
    finite = _mm_and_pd(finite, _mm_cmple_pd(_mm_and_pd(v, abs_mask), largest));  // NaN fails too
    const __m128d q = scale.power_of_two ? _mm_mul_pd(v, inverse) : _mm_div_pd(v, ds);
    const __m128d c = _mm_min_pd(_mm_max_pd(q, low), high);  // NaN goes to low
    const __m128i t = _mm_cvttpd_epi32(c);
    // Truncation rounds up below zero: subtract 1 where c < t.
    const __m128i below = _mm_castpd_si128(_mm_cmplt_pd(c, _mm_cvtepi32_pd(t)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_add_epi32(t, _mm_shuffle_epi32(below, 0x08)));
  }
  return _mm_movemask_pd(finite) == 3;
}
#endif

}  // namespace

CellScale::CellScale(double factor) : ds(factor), inverse(1.0 / factor) {
  int exponent = 0;
  power_of_two = std::frexp(factor, &exponent) == 0.5;
}

bool cells_of(const char* base, int64_t n, int64_t row_step, int64_t col_step, const CellScale& scale,
              cv::Point* out) {
#if defined(__SSE2__)
  if (col_step == sizeof(double) && row_step == 2 * sizeof(double)) return packed_cells_of(base, n, scale, out);
#endif
  return strided_cells_of(base, n, row_step, col_step, scale, out);
}

}  // namespace nt
