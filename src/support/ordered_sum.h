#pragma once
// Sums of a row of values in the order in which the tensor library's CPU sum
// adds them: four interleaved partial sums (a cascade of levels for long
// rows), and from one 32-byte vector of values on, vector lanes summed apart
// and added last. Summing in that order gives the library's bits, so a
// fused kernel's sum equals the tensor sum it stands in for, and a strict
// comparison of two sums comes out as it would with tensor operations.
#include <cstdint>

namespace nt {

// Rows of at least this many values the library sums in parallel chunks, in
// another order.
constexpr int64_t kOrderedSumLimit = 32768;

// a[0] + a[stride] + ... + a[(n - 1) * stride] in that order; only stride 1
// uses vectors, as the library does for a contiguous row.
template <typename T>
T ordered_sum(const T* a, int64_t n, int64_t stride);

}  // namespace nt
