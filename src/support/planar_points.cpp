/*
 * Single forward passes over interleaved x, y rows, each writing no further ahead than the row
 * just read.
 */
#include "support/planar_points.h"

namespace nt {

namespace {
inline double term(double coefficient, double v) { return coefficient == 0.0 ? 0.0 : coefficient * v; }
}  // namespace

void apply_affine(const double* in, double* out, size_t n, const double coefficients[6]) {
  const double a = coefficients[0], b = coefficients[1], c = coefficients[2];
  const double d = coefficients[3], e = coefficients[4], f = coefficients[5];
  for (size_t i = 0; i < n; ++i) {
    // Both inputs are read before either output is written, because out may be in.
    const double x = in[2 * i], y = in[2 * i + 1];
    out[2 * i] = a + term(b, x) + term(c, y);
    out[2 * i + 1] = d + term(e, x) + term(f, y);
  }
}

size_t drop_consecutive_repeats(const double* in, double* out, size_t n) {
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = in[2 * i], y = in[2 * i + 1];
    // Compares with the last row kept: (1,1), (1,1), (2,2), (1,1) gives three rows. A NaN row
    // equals nothing, so it stays.
    if (m > 0 && out[2 * m - 2] == x && out[2 * m - 1] == y) continue;
    out[2 * m] = x;
    out[2 * m + 1] = y;
    ++m;
  }
  return m;
}

}  // namespace nt
