#pragma once
// Kernels over n rows of x, y doubles stored side by side (x0, y0, x1, y1, ...).
#include <cstddef>

namespace nt {

// The affine map X = a + b*x + c*y, Y = d + e*x + f*y with coefficients
// {a, b, c, d, e, f}. A zero coefficient drops its term, so an axis-aligned
// map keeps X free of y (an infinite y does not turn X into NaN). in and out
// may be the same buffer.
void apply_affine(const double* in, double* out, size_t n, const double coefficients[6]);

// Copies the rows of in to out without consecutive exact repeats (the first
// row of each run kept) and returns the number of rows written.
size_t drop_consecutive_repeats(const double* in, double* out, size_t n);

}  // namespace nt
