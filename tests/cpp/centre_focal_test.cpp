#include "support/centre_focal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The factors of cells (x, g), computed with the C library.
struct Cells {
  std::vector<float> x, gt, y, pred, s, base, log_pred, log_s, pred_pow, s_pow, gt_pow, pred_pow_1, s_pow_1;

  Cells(std::vector<float> logits, std::vector<float> targets, double alpha, double beta)
      : x(std::move(logits)), gt(std::move(targets)) {
    const size_t n = x.size();
    for (auto* v : {&y, &pred, &s, &base, &log_pred, &log_s, &pred_pow, &s_pow, &gt_pow, &pred_pow_1, &s_pow_1})
      v->resize(n);
    for (size_t i = 0; i < n; ++i) y[i] = 1.0f / (1.0f + std::exp(-x[i]));
    nt::focal_clamp(y.data(), gt.data(), static_cast<int64_t>(n), pred.data(), s.data(), base.data());
    for (size_t i = 0; i < n; ++i) {
      log_pred[i] = std::log(pred[i]);
      log_s[i] = std::log(s[i]);
      pred_pow[i] = static_cast<float>(std::pow(pred[i], alpha));
      s_pow[i] = static_cast<float>(std::pow(s[i], alpha));
      gt_pow[i] = static_cast<float>(std::pow(base[i], beta));
      pred_pow_1[i] = static_cast<float>(std::pow(pred[i], alpha - 1.0));
      s_pow_1[i] = static_cast<float>(std::pow(s[i], alpha - 1.0));
    }
  }

  nt::FocalFactors factors() const {
    return {y.data(),     gt.data(),       pred.data(),  s.data(),          log_pred.data(), log_s.data(),
            pred_pow.data(), s_pow.data(), gt_pow.data(), pred_pow_1.data(), s_pow_1.data()};
  }
  int64_t size() const { return static_cast<int64_t>(x.size()); }
};

// The loss of one cell in double, straight from its definition.
double cell_loss(double x, double g, double alpha, double beta) {
  const double pred = std::fmin(std::fmax(1.0 / (1.0 + std::exp(-x)), 1e-4), 1.0 - 1e-4);
  if (g >= 1.0 - 1e-6) return std::log(pred) * std::pow(1.0 - pred, alpha);
  return std::log(1.0 - pred) * std::pow(pred, alpha) * std::pow(std::fmax(1.0 - g, 0.0), beta);
}

TEST(CentreFocal, SumsSplitPositiveAndNegativeCells) {
  const Cells c({0.5f, -1.0f, 2.0f, 0.0f}, {1.0f, 0.25f, 0.999999f, 0.0f}, 2.0, 4.0);
  double pos = 0.0, neg = 0.0;
  int64_t positives = 0;
  nt::focal_sums(c.factors(), c.size(), &pos, &neg, &positives);
  EXPECT_EQ(positives, 2);
  EXPECT_NEAR(pos, cell_loss(0.5, 1.0, 2, 4) + cell_loss(2.0, 1.0, 2, 4), 1e-6);
  EXPECT_NEAR(neg, cell_loss(-1.0, 0.25, 2, 4) + cell_loss(0.0, 0.0, 2, 4), 1e-6);
}

TEST(CentreFocal, GradientIsTheDerivativeOfTheWeightedTerms) {
  for (const double alpha : {2.0, 3.0, 0.5, 0.0}) {
    const Cells c({0.7f, -2.0f, 1.5f, -0.3f, 3.0f}, {1.0f, 0.0f, 0.6f, 0.99999f, 1.0f}, alpha, 4.0);
    std::vector<float> grad(c.x.size());
    const float grad_pos = -0.5f, grad_neg = -0.25f;
    nt::focal_gradient(c.factors(), c.size(), alpha, grad_pos, grad_neg, grad.data());
    for (size_t i = 0; i < c.x.size(); ++i) {
      const double h = 1e-5, x = c.x[i], g = c.gt[i];
      const double weight = g >= 1.0 - 1e-6 ? grad_pos : grad_neg;
      const double numeric = weight * (cell_loss(x + h, g, alpha, 4) - cell_loss(x - h, g, alpha, 4)) / (2 * h);
      EXPECT_NEAR(grad[i], numeric, 1e-4 * std::fabs(numeric) + 1e-7) << "alpha " << alpha << " cell " << i;
    }
  }
}

TEST(CentreFocal, NoGradientWhereThePredictionIsClamped) {
  const Cells c({30.0f, -30.0f}, {0.0f, 1.0f}, 2.0, 4.0);
  std::vector<float> grad(2, 1.0f);
  nt::focal_gradient(c.factors(), c.size(), 2.0, -1.0f, -1.0f, grad.data());
  EXPECT_EQ(grad[0], 0.0f);
  EXPECT_EQ(grad[1], 0.0f);
  EXPECT_EQ(c.pred[0], static_cast<float>(1.0 - 1e-4));
  EXPECT_EQ(c.pred[1], static_cast<float>(1e-4));
}

}  // namespace
