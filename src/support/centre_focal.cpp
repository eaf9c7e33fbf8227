#include "support/centre_focal.h"

#include <algorithm>

// Every product and sum below is rounded on its own, as the tensor formula
// rounds it: a fused multiply-add would change the last bit. Floating-point
// exceptions are never trapped (the tensor library is built the same way),
// which lets the loops run as vector selects.
#pragma GCC optimize("fp-contract=off", "no-trapping-math")

// The loops below, with everything inlined into them, also compiled for
// AVX2 and chosen by the CPU at load time: only the width of the vector
// instructions differs, not a single rounding (no fused multiply-add).
#define NT_WIDE_LOOPS __attribute__((target_clones("avx2", "default")))
#define NT_INLINE inline __attribute__((always_inline))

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

// Cells per pass, through buffers on the stack.
constexpr int64_t kBlock = 256;
constexpr int64_t kGroup = 8;

// The factors of up to kBlock cells.
struct Factors {
  float y[kBlock], pred[kBlock], s[kBlock], base[kBlock], log_pred[kBlock], log_s[kBlock], pred_pow[kBlock],
      s_pow[kBlock], gt_pow[kBlock], pred_pow_1[kBlock], s_pow_1[kBlock];
};

class FactorMaker {
 public:
  FactorMaker(VectorLevel level, const FocalCells& cells, double alpha, double beta, bool for_gradient)
      : level_(level), cells_(cells), alpha_(alpha), beta_(beta), for_gradient_(for_gradient && alpha != 0.0) {
    // Outside every splat the base of the target's power is exactly 1; where
    // 1 raised to beta is 1 on both loop paths, such cells are not raised.
    const float one = 1.0f;
    float vector_one, scalar_one;
    pow_by_number(level, &one, beta, 1, 1, &vector_one);
    pow_by_number(level, &one, beta, 1, 0, &scalar_one);
    one_stays_one_ = vector_one == 1.0f && scalar_one == 1.0f;
  }

  // The factors of cells [b, b + m).
  NT_INLINE void make(int64_t b, int64_t m, Factors& f) const {
    const int64_t vector_m = std::clamp<int64_t>(cells_.vector_count - b, 0, m);
    const float* __restrict gt = cells_.gt + b;
    vector_sigmoid(level_, cells_.x + b, m, vector_m, f.y);
    for (int64_t i = 0; i < m; ++i) {
      const float p = at_most(at_least(f.y[i], kPredLow), kPredHigh);
      f.pred[i] = p;
      f.s[i] = 1.0f - p;
      f.base[i] = at_least(1.0f - gt[i], 0.0f);
    }
    logarithms(f, gt, m);
    pow_by_number(level_, f.pred, alpha_, m, vector_m, f.pred_pow);
    pow_by_number(level_, f.s, alpha_, m, vector_m, f.s_pow);
    target_power(f, m, vector_m);
    if (for_gradient_) {
      // The derivative of x^alpha, alpha * x^(alpha - 1), raises by the
      // exponent formed in double.
      pow_by_number(level_, f.pred, alpha_ - 1.0, m, vector_m, f.pred_pow_1);
      pow_by_number(level_, f.s, alpha_ - 1.0, m, vector_m, f.s_pow_1);
    }
  }

 private:
  // log(pred) and log(s). A cell's term of the other kind is multiplied by
  // 0, in the sums and along every path of the gradient. With alpha >= 0 and
  // beta >= 0 the factors that logarithm meets before the 0 are at most 1, so
  // the product is a zero with the logarithm's sign (negative for a finite
  // pred) whatever its size: -1 stands in for it, NaN for a NaN pred, and
  // only the logarithm that a cell's own term needs is computed.
  NT_INLINE void logarithms(Factors& f, const float* gt, int64_t m) const {
    if (!(alpha_ >= 0.0 && beta_ >= 0.0)) {
      vector_log(level_, f.pred, m, f.log_pred);
      vector_log(level_, f.s, m, f.log_s);
      return;
    }
    float needed[kBlock];
    for (int64_t i = 0; i < m; ++i) needed[i] = gt[i] >= kPositive ? f.pred[i] : f.s[i];
    vector_log(level_, needed, m, needed);
    for (int64_t i = 0; i < m; ++i) {
      const bool pos = gt[i] >= kPositive;
      const float stand_in = -1.0f + (f.pred[i] - f.pred[i]);
      f.log_pred[i] = pos ? needed[i] : stand_in;
      f.log_s[i] = pos ? stand_in : needed[i];
    }
  }

  // max(1 - g, 0)^beta. Only the groups of 8 cells in which some base is not
  // 1 are raised, packed in order, the groups of the vector part (counted
  // from its start) before those of the scalar fallback (counted from
  // vector_m), so that each cell takes the path it takes in the tensor
  // library's loop.
  NT_INLINE void target_power(Factors& f, int64_t m, int64_t vector_m) const {
    if (!one_stays_one_) return pow_by_number(level_, f.base, beta_, m, vector_m, f.gt_pow);
    std::fill(f.gt_pow, f.gt_pow + m, 1.0f);
    // Each part may end in a short group.
    int64_t group[kBlock / kGroup + 2], group_size[kBlock / kGroup + 2];
    float packed[kBlock + 2 * kGroup];
    int64_t k = 0, vector_k = 0;
    const int64_t parts[2][2] = {{0, vector_m}, {vector_m, m}};
    for (const auto& part : parts) {
      const int64_t part_end = part[1];
      for (int64_t g0 = part[0]; g0 < part_end; g0 += kGroup) {
        const int64_t size = std::min(kGroup, part_end - g0);
        bool raised = false;
        for (int64_t i = 0; i < size; ++i) raised |= f.base[g0 + i] != 1.0f;
        if (!raised) continue;
        float* to = packed + k * kGroup;
        std::fill(to, to + kGroup, 1.0f);
        std::copy(f.base + g0, f.base + g0 + size, to);
        group[k] = g0;
        group_size[k++] = size;
      }
      if (&part == &parts[0]) vector_k = k;
    }
    if (k == 0) return;
    pow_by_number(level_, packed, beta_, k * kGroup, vector_k * kGroup, packed);
    for (int64_t j = 0; j < k; ++j) std::copy(packed + j * kGroup, packed + j * kGroup + group_size[j], f.gt_pow + group[j]);
  }

  VectorLevel level_;
  FocalCells cells_;
  double alpha_, beta_;
  bool for_gradient_, one_stays_one_;
};

// The derivative of x^0 is a zero tensor, not 0 * x^-1: with alpha 0 the
// power terms pass exact zeros (negated through s = 1 - pred).
template <bool kAlphaZero>
NT_INLINE void gradient_cells(const Factors& f, const float* __restrict gt, int64_t m, float a, float grad_pos, float grad_neg,
                    float* __restrict grad) {
  for (int64_t i = 0; i < m; ++i) {
    const float pos = positive(gt[i]), neg = 1.0f - pos;
    // Positive term (log(pred) * s^alpha) * pos: through log(pred) and
    // through s^alpha, whose base s = 1 - pred passes the gradient negated.
    const float g_pos_product = grad_pos * pos;
    const float via_log_pred = (g_pos_product * f.s_pow[i]) / f.pred[i];
    const float via_s_pow = kAlphaZero ? -0.0f : -((g_pos_product * f.log_pred[i]) * (a * f.s_pow_1[i]));
    // Negative term ((log(s) * pred^alpha) * gt_pow) * neg.
    const float g_neg_product = (grad_neg * neg) * f.gt_pow[i];
    const float via_log_s = -((g_neg_product * f.pred_pow[i]) / f.s[i]);
    const float via_pred_pow = kAlphaZero ? 0.0f : (g_neg_product * f.log_s[i]) * (a * f.pred_pow_1[i]);
    // At most two of the four are not zero, so their order does not matter.
    const float g_pred = ((via_log_pred + via_s_pow) + via_log_s) + via_pred_pow;
    // The clamp passes the gradient where y lies inside its bounds, the
    // sigmoid multiplies it by (1 - y) * y.
    const float y = f.y[i];
    const float g_y = ((y >= kPredLow) & (y <= kPredHigh)) ? g_pred : 0.0f;
    grad[i] = (g_y * (1.0f - y)) * y;
  }
}

}  // namespace

NT_WIDE_LOOPS void focal_sums(VectorLevel level, const FocalCells& cells, double alpha, double beta, double* pos_sum,
                              double* neg_sum, int64_t* positives) {
  const FactorMaker maker(level, cells, alpha, beta, false);
  Factors f;
  // Eight running sums, a cell's lane fixed by its place in the run, added
  // up in a fixed order at the end.
  constexpr int64_t kLanes = 8;
  double pos_acc[kLanes] = {}, neg_acc[kLanes] = {};
  int64_t count[kLanes] = {};
  float pos_term[kBlock], neg_term[kBlock], is_pos[kBlock];
  auto add = [&](int64_t lane, int64_t i) {
    count[lane] += is_pos[i] != 0.0f;
    pos_acc[lane] += pos_term[i];
    neg_acc[lane] += neg_term[i];
  };
  for (int64_t b = 0; b < cells.n; b += kBlock) {
    const int64_t m = std::min(kBlock, cells.n - b);
    maker.make(b, m, f);
    const float* __restrict gt = cells.gt + b;
    for (int64_t i = 0; i < m; ++i) {
      const float pos = positive(gt[i]), neg = 1.0f - pos;
      is_pos[i] = pos;
      pos_term[i] = (f.log_pred[i] * f.s_pow[i]) * pos;
      neg_term[i] = ((f.log_s[i] * f.pred_pow[i]) * f.gt_pow[i]) * neg;
    }
    int64_t i = 0;
    for (; i + kLanes <= m; i += kLanes)
      for (int64_t lane = 0; lane < kLanes; ++lane) add(lane, i + lane);
    for (int64_t lane = 0; i < m; ++i, ++lane) add(lane, i);
  }
  for (int64_t lane = 0; lane < kLanes; ++lane) {
    *pos_sum += pos_acc[lane];
    *neg_sum += neg_acc[lane];
    *positives += count[lane];
  }
}

NT_WIDE_LOOPS void focal_gradient(VectorLevel level, const FocalCells& cells, double alpha, double beta,
                                  float grad_pos, float grad_neg, float* grad) {
  const FactorMaker maker(level, cells, alpha, beta, true);
  const float a = static_cast<float>(alpha);
  Factors f;
  for (int64_t b = 0; b < cells.n; b += kBlock) {
    const int64_t m = std::min(kBlock, cells.n - b);
    maker.make(b, m, f);
    if (alpha == 0.0)
      gradient_cells<true>(f, cells.gt + b, m, a, grad_pos, grad_neg, grad + b);
    else
      gradient_cells<false>(f, cells.gt + b, m, a, grad_pos, grad_neg, grad + b);
  }
}

}  // namespace nt
