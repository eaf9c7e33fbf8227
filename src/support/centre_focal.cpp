#include "support/centre_focal.h"

// Every product and sum below is rounded on its own, as the tensor formula
// rounds it: a fused multiply-add would change the last bit. Floating-point
// exceptions are never trapped (the tensor library is built the same way),
// which lets the loops run as vector selects.
#pragma GCC optimize("fp-contract=off", "no-trapping-math")

namespace nt {

namespace {

// The formula's scalars, rounded to fp32 as the tensor library rounds them.
constexpr float kPredLow = static_cast<float>(1e-4);
constexpr float kPredHigh = static_cast<float>(1.0 - 1e-4);
constexpr float kPositive = static_cast<float>(1.0 - 1e-6);

// The tensor library's clamp: a NaN stays NaN.
inline float at_least(float v, float low) { return v < low ? low : v; }
inline float at_most(float v, float high) { return v > high ? high : v; }

inline float positive(float g) { return g >= kPositive ? 1.0f : 0.0f; }

// The derivative of x^0 is a zero tensor, not 0 * x^-1: with alpha 0 the
// power terms pass exact zeros (negated through s = 1 - pred).
template <bool kAlphaZero>
void gradient_cells(const FocalFactors& f, int64_t n, float a, float grad_pos, float grad_neg,
                    float* __restrict grad) {
  const float* __restrict y = f.y;
  const float* __restrict gt = f.gt;
  const float* __restrict pred = f.pred;
  const float* __restrict s = f.s;
  const float* __restrict log_pred = f.log_pred;
  const float* __restrict log_s = f.log_s;
  const float* __restrict pred_pow = f.pred_pow;
  const float* __restrict s_pow = f.s_pow;
  const float* __restrict gt_pow = f.gt_pow;
  const float* __restrict pred_pow_1 = f.pred_pow_1;
  const float* __restrict s_pow_1 = f.s_pow_1;
  for (int64_t i = 0; i < n; ++i) {
    const float pos = positive(gt[i]), neg = 1.0f - pos;
    // Positive term (log(pred) * s^alpha) * pos: through log(pred) and
    // through s^alpha, whose base s = 1 - pred passes the gradient negated.
    const float g_pos_product = grad_pos * pos;
    const float via_log_pred = (g_pos_product * s_pow[i]) / pred[i];
    const float via_s_pow = kAlphaZero ? -0.0f : -((g_pos_product * log_pred[i]) * (a * s_pow_1[i]));
    // Negative term ((log(s) * pred^alpha) * gt_pow) * neg.
    const float g_neg_product = (grad_neg * neg) * gt_pow[i];
    const float via_log_s = -((g_neg_product * pred_pow[i]) / s[i]);
    const float via_pred_pow = kAlphaZero ? 0.0f : (g_neg_product * log_s[i]) * (a * pred_pow_1[i]);
    // At most two of the four are not zero, so their order does not matter.
    const float g_pred = ((via_log_pred + via_s_pow) + via_log_s) + via_pred_pow;
    // The clamp passes the gradient where y lies inside its bounds, the
    // sigmoid multiplies it by (1 - y) * y.
    const float g_y = ((y[i] >= kPredLow) & (y[i] <= kPredHigh)) ? g_pred : 0.0f;
    grad[i] = (g_y * (1.0f - y[i])) * y[i];
  }
}

}  // namespace

void focal_clamp(const float* __restrict y, const float* __restrict gt, int64_t n, float* __restrict pred,
                 float* __restrict s, float* __restrict gt_base) {
  for (int64_t i = 0; i < n; ++i) {
    const float p = at_most(at_least(y[i], kPredLow), kPredHigh);
    pred[i] = p;
    s[i] = 1.0f - p;
    gt_base[i] = at_least(1.0f - gt[i], 0.0f);
  }
}

void focal_sums(const FocalFactors& f, int64_t n, double* pos_sum, double* neg_sum, int64_t* positives) {
  const float* __restrict gt = f.gt;
  const float* __restrict log_pred = f.log_pred;
  const float* __restrict s_pow = f.s_pow;
  const float* __restrict log_s = f.log_s;
  const float* __restrict pred_pow = f.pred_pow;
  const float* __restrict gt_pow = f.gt_pow;
  // Eight running sums, added up in a fixed order at the end.
  constexpr int64_t kLanes = 8;
  double pos_acc[kLanes] = {}, neg_acc[kLanes] = {};
  int64_t count[kLanes] = {};
  auto add = [&](int64_t lane, int64_t i) {
    const float pos = positive(gt[i]), neg = 1.0f - pos;
    count[lane] += pos != 0.0f;
    pos_acc[lane] += (log_pred[i] * s_pow[i]) * pos;
    neg_acc[lane] += ((log_s[i] * pred_pow[i]) * gt_pow[i]) * neg;
  };
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int64_t lane = 0; lane < kLanes; ++lane) add(lane, i + lane);
  for (int64_t lane = 0; i < n; ++i, ++lane) add(lane, i);
  for (int64_t lane = 0; lane < kLanes; ++lane) {
    *pos_sum += pos_acc[lane];
    *neg_sum += neg_acc[lane];
    *positives += count[lane];
  }
}

void focal_gradient(const FocalFactors& f, int64_t n, double alpha, float grad_pos, float grad_neg, float* grad) {
  const float a = static_cast<float>(alpha);
  if (alpha == 0.0)
    gradient_cells<true>(f, n, a, grad_pos, grad_neg, grad);
  else
    gradient_cells<false>(f, n, a, grad_pos, grad_neg, grad);
}

}  // namespace nt
