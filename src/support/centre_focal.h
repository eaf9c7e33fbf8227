#pragma once
// The penalty-reduced focal loss of centre heatmaps (CenterNet), cell by cell.
// For a logit x and a target g:
//   y = sigmoid(x), pred = clamp(y, 1e-4, 1 - 1e-4), s = 1 - pred,
//   pos = (g >= 1 - 1e-6), neg = 1 - pos,
//   positive term = log(pred) * s^alpha * pos,
//   negative term = log(s) * pred^alpha * max(1 - g, 0)^beta * neg.
// The transcendental factors (sigmoid, logarithms, powers) come from the
// caller, so that they can be computed by the same library as the tensor
// formula that these kernels replace; everything else is fp32 arithmetic in
// the operation order of that formula and of its reverse-mode derivative, so
// given the same factors the terms and the gradient are bit-identical.
#include <cstdint>

namespace nt {

// The factors of n cells. pred_pow_1 and s_pow_1 (pred and s to the power
// alpha - 1) are read by focal_gradient only, and only for alpha != 0.
struct FocalFactors {
  const float* y;
  const float* gt;
  const float* pred;
  const float* s;
  const float* log_pred;
  const float* log_s;
  const float* pred_pow;
  const float* s_pow;
  const float* gt_pow;  // max(1 - g, 0)^beta
  const float* pred_pow_1;
  const float* s_pow_1;
};

// pred and s from y, and the base max(1 - g, 0) of the target's power.
void focal_clamp(const float* y, const float* gt, int64_t n, float* pred, float* s, float* gt_base);

// Adds the positive and the negative terms of n cells to two double sums,
// and the number of positive cells to a count.
void focal_sums(const FocalFactors& f, int64_t n, double* pos_sum, double* neg_sum, int64_t* positives);

// d(grad_pos * sum of positive terms + grad_neg * sum of negative terms) / dx
// for n cells, in the tensor formula's own rounding.
void focal_gradient(const FocalFactors& f, int64_t n, double alpha, float grad_pos, float grad_neg, float* grad);

}  // namespace nt
