/*
 * Tests the elementwise focal loss on logits, forward and backward. The long double reference
 * gives the expected loss, and its central differences give the expected gradient. Infinite and
 * NaN logits are checked apart, together with the two ways of handing over the upstream gradient:
 * one shared value or one per element.
 */
#include "support/focal_loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// The formula in long double, as written.
long double reference(long double x, long double t, double alpha, double gamma) {
  const long double p = 1.0L / (1.0L + std::exp(-x));
  // Cross entropy taken from the logit, so no logarithm of a rounded 0 is needed. For x = 2, t = 1
  // it is 2 - 2 + log(1 + e^-2), about 0.127.
  const long double ce = std::max(x, 0.0L) - x * t + std::log1p(std::exp(-std::fabs(x)));
  const long double p_t = p * t + (1 - p) * (1 - t);
  long double loss = ce * std::pow(1 - p_t, static_cast<long double>(gamma));
  // A negative alpha switches the class weighting off. Zero does not: it gives elements with t = 1
  // the weight 0.
  if (alpha >= 0) loss *= alpha * t + (1 - alpha) * (1 - t);
  return loss;
}

// At every level, with the scalar fallback for the last elements.
TEST(FocalLoss, ForwardFollowsTheFormula) {
  std::vector<nt::FocalSettings> settings;
  for (nt::VectorLevel level : {nt::VectorLevel::scalar, nt::VectorLevel::avx2}) {
    if (level == nt::VectorLevel::avx2 && !__builtin_cpu_supports("avx2")) continue;
    // Covers alpha off and alpha 0, gamma 0, where the power is 1 throughout, and fractional
    // gammas beside whole ones.
    for (const auto& ag : {std::make_pair(0.25, 2.0), {0.6, 0.0}, {-1.0, 1.5}, {0.0, 3.0}, {0.3, 0.5}, {0.5, 1.7}})
      settings.push_back({ag.first, ag.second, level});
  }
  std::vector<double> x, t;
  for (double v = -20.0; v <= 20.0; v += 0.37)
    for (double target : {0.0, 1.0, 0.3}) {
      x.push_back(v);
      t.push_back(target);
    }
  const int64_t n = static_cast<int64_t>(x.size());
  std::vector<double> loss(x.size());
  for (const nt::FocalSettings& s : settings) {
    // The sweep makes 109 logits times 3 targets, 327 elements; the bound n - 5 leaves the last
    // five to the scalar code.
    nt::focal_loss_forward(x.data(), t.data(), n, n - 5, s, loss.data());
    for (size_t i = 0; i < x.size(); ++i) {
      const long double want = reference(x[i], t[i], s.alpha, s.gamma);
      EXPECT_NEAR(loss[i], static_cast<double>(want), 1e-12 * (1.0 + std::fabs(static_cast<double>(want))))
          << x[i] << " " << t[i];
    }
  }
}

TEST(FocalLoss, GradientMatchesFiniteDifferences) {
  const nt::FocalSettings s{0.25, 2.0};
  const std::vector<double> xs{-7.0, -1.5, -0.2, 0.0, 0.4, 2.5, 9.0};
  for (double target : {0.0, 1.0, 0.7})
    for (double x : xs) {
      double t = target, grad, g = 1.5;
      // Step 0 for the upstream gradient, then a length and a vector bound of 1: a single element.
      nt::focal_loss_backward(&x, &t, &g, 0, 1, 1, s, &grad);
      const double h = 1e-6;
      const double numeric =
          g * static_cast<double>((reference(x + h, t, s.alpha, s.gamma) - reference(x - h, t, s.alpha, s.gamma)) /
                                  (2 * h));
      EXPECT_NEAR(grad, numeric, 1e-7 * (1.0 + std::fabs(numeric))) << x << " " << t;
    }
}

TEST(FocalLoss, NonFiniteLogitsAndBroadcastUpstreamGradient) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  const std::vector<float> x{inf, -inf, nan, inf, 3.0f}, t{0.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  std::vector<float> loss(5), grad(5), each(5);
  const nt::FocalSettings s{0.25, 2.0};
  nt::focal_loss_forward(x.data(), t.data(), 5, 5, s, loss.data());
  // As in the tensor formula: (1 - t) x + max(-x, 0) is inf for x = inf,
  // t = 0, and 0 * inf or -inf + inf, so NaN, for the other infinities.
  EXPECT_EQ(loss[0], inf);
  EXPECT_TRUE(std::isnan(loss[1]));
  EXPECT_TRUE(std::isnan(loss[2]));
  EXPECT_TRUE(std::isnan(loss[3]));
  const float g = 2.0f;
  const std::vector<float> gs(5, g);
  nt::focal_loss_backward(x.data(), t.data(), &g, 0, 5, 5, s, grad.data());
  nt::focal_loss_backward(x.data(), t.data(), gs.data(), 1, 5, 5, s, each.data());
  for (int i = 0; i < 5; ++i) {
    // NaN compares unequal to itself, so its positions are matched first and values are compared
    // just where both are numbers.
    EXPECT_EQ(std::isnan(grad[i]), std::isnan(each[i]));
    if (!std::isnan(grad[i])) {
      EXPECT_EQ(grad[i], each[i]);
    }
  }
  // The one finite logit must keep a finite gradient although its neighbours in the same run are
  // infinite or NaN.
  EXPECT_TRUE(std::isfinite(grad[4]));
}

}  // namespace
