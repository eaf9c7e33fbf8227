#include "support/centre_focal.h"

#include <algorithm>

// Every product and sum below is rounded on its own, as the tensor formula
// rounds it: a fused multiply-add would change the last bit.
#pragma GCC optimize("fp-contract=off")

namespace nt {

namespace {

// The formula's scalars, rounded to fp32 as the tensor library rounds them.
constexpr float kPredLow = static_cast<float>(1e-4);
constexpr float kPredHigh = static_cast<float>(1.0 - 1e-4);
constexpr float kPositive = static_cast<float>(1.0 - 1e-6);

inline float positive(float g) { return g >= kPositive ? 1.0f : 0.0f; }

}  // namespace

void focal_clamp(const float* y, const float* gt, int64_t n, float* pred, float* s, float* gt_base) {
  for (int64_t i = 0; i < n; ++i) {
    // std::max / std::min keep a NaN of their first argument, as the
    // tensor library's clamp does.
    pred[i] = std::min(std::max(y[i], kPredLow), kPredHigh);
    s[i] = 1.0f - pred[i];
    gt_base[i] = std::max(1.0f - gt[i], 0.0f);
  }
}

void focal_sums(const FocalFactors& f, int64_t n, double* pos_sum, double* neg_sum, int64_t* positives) {
  double pos_acc = 0.0, neg_acc = 0.0;
  int64_t count = 0;
  for (int64_t i = 0; i < n; ++i) {
    const float pos = positive(f.gt[i]), neg = 1.0f - pos;
    count += pos != 0.0f;
    pos_acc += (f.log_pred[i] * f.s_pow[i]) * pos;
    neg_acc += ((f.log_s[i] * f.pred_pow[i]) * f.gt_pow[i]) * neg;
  }
  *pos_sum += pos_acc;
  *neg_sum += neg_acc;
  *positives += count;
}

void focal_gradient(const FocalFactors& f, int64_t n, double alpha, float grad_pos, float grad_neg, float* grad) {
  const float a = static_cast<float>(alpha);
  for (int64_t i = 0; i < n; ++i) {
    const float pos = positive(f.gt[i]), neg = 1.0f - pos;
    // Positive term (log(pred) * s^alpha) * pos: through log(pred) and
    // through s^alpha, whose base s = 1 - pred passes the gradient negated.
    const float g_pos_product = grad_pos * pos;
    const float via_log_pred = (g_pos_product * f.s_pow[i]) / f.pred[i];
    // The derivative of x^0 is a zero tensor, not 0 * x^-1.
    const float via_s_pow = alpha == 0.0 ? -0.0f : -((g_pos_product * f.log_pred[i]) * (a * f.s_pow_1[i]));
    // Negative term ((log(s) * pred^alpha) * gt_pow) * neg.
    const float g_neg_product = (grad_neg * neg) * f.gt_pow[i];
    const float via_log_s = -((g_neg_product * f.pred_pow[i]) / f.s[i]);
    const float via_pred_pow = alpha == 0.0 ? 0.0f : (g_neg_product * f.log_s[i]) * (a * f.pred_pow_1[i]);
    // At most two of the four are not zero, so their order does not matter.
    const float g_pred = ((via_log_pred + via_s_pow) + via_log_s) + via_pred_pow;
    // The clamp passes the gradient where y lies inside its bounds, the
    // sigmoid multiplies it by (1 - y) * y.
    const float y = f.y[i];
    const float g_y = (y >= kPredLow && y <= kPredHigh) ? g_pred : 0.0f;
    grad[i] = (g_y * (1.0f - y)) * y;
  }
}

}  // namespace nt
