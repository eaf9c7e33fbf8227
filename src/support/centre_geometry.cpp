#include "support/centre_geometry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

// Every product and sum is rounded on its own, as the tensor formulation
// rounds it: a fused multiply-add would change the last bit.
#pragma GCC optimize("fp-contract=off")

namespace nt {

namespace {

// The tensor library's clamps and reductions: a NaN stays NaN.
inline float at_least(float v, float low) { return v < low ? low : v; }
inline float at_most(float v, float high) { return v > high ? high : v; }
inline float nan_min(float a, float b) { return a != a || b != b ? (a != a ? a : b) : (b < a ? b : a); }
inline float nan_max(float a, float b) { return a != a || b != b ? (a != a ? a : b) : (b > a ? b : a); }

// A float converted to int64 as the tensor library's cast runs on x86: NaN
// and values out of range give the smallest integer.
inline int64_t to_int64(float v) {
  if (v >= -9223372036854775808.0f && v < 9223372036854775808.0f) return static_cast<int64_t>(v);
  return std::numeric_limits<int64_t>::min();
}

inline int64_t clamp_index(int64_t v, int64_t low, int64_t high) { return std::min(std::max(v, low), high); }

// nan_to_num: NaN to 0, infinities to the largest finite values.
inline float finite_or_zero(float v) {
  if (v != v) return 0.0f;
  if (v == std::numeric_limits<float>::infinity()) return FLT_MAX;
  if (v == -std::numeric_limits<float>::infinity()) return -FLT_MAX;
  return v;
}

}  // namespace

float gaussian_radius_rule(float h, float w, double min_overlap) {
  const double m = min_overlap;
  const float b1 = h + w;
  const float c1 = ((w * h) * static_cast<float>(1.0 - m)) / static_cast<float>(1.0 + m);
  const float r1 = (b1 + std::sqrt(at_least(b1 * b1 - c1 * 4.0f, 0.0f))) / 2.0f;
  const float b2 = (h + w) * 2.0f;
  const float c2 = (w * static_cast<float>(1.0 - m)) * h;
  const float r2 = (b2 + std::sqrt(at_least(b2 * b2 - c2 * 16.0f, 0.0f))) / 2.0f;
  const float b3 = (h + w) * static_cast<float>(-2.0 * m);
  const float c3 = (w * static_cast<float>(m - 1.0)) * h;
  const float r3 = (b3 + std::sqrt(at_least(b3 * b3 - c3 * static_cast<float>(16.0 * m), 0.0f))) / 2.0f;
  return nan_min(nan_min(r1, r2), r3);
}

void centre_geometry(const float* points, const bool* valid, int64_t m, int64_t p, int64_t hc, int64_t wc,
                     double eps, double min_overlap, int64_t min_radius, const CentreGeometry& out) {
  const float scale[2] = {static_cast<float>(static_cast<double>(wc)), static_cast<float>(static_cast<double>(hc))};
  const float eps32 = static_cast<float>(eps);
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> seg(static_cast<size_t>(p - 1)), cum(static_cast<size_t>(p));
  for (int64_t n = 0; n < m; ++n) {
    const float* pts = points + n * p * 2;
    const bool* ok = valid + n * p;
    // Segment lengths in cells; one that does not join two valid slots is
    // multiplied by 0 (which keeps a NaN).
    for (int64_t i = 0; i + 1 < p; ++i) {
      const float dx = pts[2 * i + 2] * scale[0] - pts[2 * i] * scale[0];
      const float dy = pts[2 * i + 3] * scale[1] - pts[2 * i + 1] * scale[1];
      seg[i] = std::sqrt(dx * dx + dy * dy) * ((ok[i] && ok[i + 1]) ? 1.0f : 0.0f);
    }
    cum[0] = 0.0f;
    double running = 0.0;
    for (int64_t i = 0; i + 1 < p; ++i) cum[i + 1] = static_cast<float>(running += seg[i]);
    const float total = cum[p - 1], half = total * 0.5f;
    int64_t starts = 0;
    for (int64_t j = 0; j + 1 < p; ++j) starts += cum[j] <= half;
    const int64_t k = clamp_index(starts - 1, 0, p - 2);
    const float t = at_most(at_least((half - cum[k]) / at_least(seg[k], eps32), 0.0f), 1.0f);
    float* center = out.center + 2 * n;
    for (int axis = 0; axis < 2; ++axis) {
      const float a = pts[2 * k + axis], b = pts[2 * k + 2 + axis];
      center[axis] = total > eps32 ? a + t * (b - a) : pts[axis];
    }
    int64_t cell[2];
    const int64_t last[2] = {wc - 1, hc - 1};
    for (int axis = 0; axis < 2; ++axis) {
      const float u = center[axis] * scale[axis];
      cell[axis] = clamp_index(to_int64(std::floor(u)), 0, last[axis]);
      out.subpixel[2 * n + axis] = at_most(at_least(u - static_cast<float>(cell[axis]), 0.0f), 1.0f);
    }
    out.ci[n] = cell[0];
    out.cj[n] = cell[1];
    float* offsets = out.offsets + n * p * 2;
    for (int64_t i = 0; i < 2 * p; ++i) offsets[i] = pts[i] - center[i % 2];
    // The bounding box of the valid vertices in cells: none gives
    // -inf - inf, clamped to 0.
    float size[2];
    for (int axis = 0; axis < 2; ++axis) {
      float low = inf, high = -inf;
      for (int64_t i = 0; i < p; ++i) {
        const float v = ok[i] ? pts[2 * i + axis] : inf, w = ok[i] ? pts[2 * i + axis] : -inf;
        low = nan_min(low, v);
        high = nan_max(high, w);
      }
      size[axis] = at_least(high * scale[axis] - low * scale[axis], 0.0f);
    }
    const float r = gaussian_radius_rule(size[1], size[0], min_overlap);
    out.radius[n] = std::max(to_int64(std::floor(finite_or_zero(r))), min_radius);
  }
}

}  // namespace nt
