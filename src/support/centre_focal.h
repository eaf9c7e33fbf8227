#pragma once
// The penalty-reduced focal loss of centre heatmaps (CenterNet), cell by cell.
// For a logit x and a target g:
//   y = sigmoid(x), pred = clamp(y, 1e-4, 1 - 1e-4), s = 1 - pred,
//   pos = (g >= 1 - 1e-6), neg = 1 - pos,
//   positive term = log(pred) * s^alpha * pos,
//   negative term = log(s) * pred^alpha * max(1 - g, 0)^beta * neg.
// The sigmoid, the logarithms and the powers are the tensor library's own at
// its vector level (support/vector_math.h); everything else is fp32
// arithmetic in the operation order of the tensor formula and of its
// reverse-mode derivative. The terms and the gradient are therefore
// bit-identical to the formula's, given the cells on which the formula's
// element-wise loops take their scalar fallback.
#include <cstdint>

#include "support/vector_math.h"

namespace nt {

// n cells of logits x and targets gt. The tensor library's loops with a
// scalar fallback compute the first vector_count of them with whole vectors
// and the rest with the scalar expression (see scalar_loop_tail).
struct FocalCells {
  const float* x;
  const float* gt;
  int64_t n;
  int64_t vector_count;
};

// Adds the positive and the negative terms of the cells to two double sums,
// and the number of positive cells to a count.
void focal_sums(VectorLevel level, const FocalCells& cells, double alpha, double beta, double* pos_sum,
                double* neg_sum, int64_t* positives);

// d(grad_pos * sum of positive terms + grad_neg * sum of negative terms) / dx
// of every cell, in the tensor formula's own rounding.
void focal_gradient(VectorLevel level, const FocalCells& cells, double alpha, double beta, float grad_pos,
                    float grad_neg, float* grad);

}  // namespace nt
