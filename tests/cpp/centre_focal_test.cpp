/*
 * Checks the summed focal loss and its gradient at the levels vector_levels() returns. cell_loss
 * is the double-precision reference: the sums are compared with it directly, the gradient through
 * central differences. The last test needs no reference; it compares runs of focal_gradient with
 * each other exactly, to show where the vector path ends and the scalar one begins.
 */
#include "support/centre_focal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vector_levels.h"

namespace {

using nt::VectorLevel;

// The loss of one cell in double, straight from its definition.
double cell_loss(double x, double g, double alpha, double beta) {
  // The clamp keeps both logarithms finite and makes the loss flat once |x| exceeds about 9.21,
  // where the sigmoid reaches 0.9999 or 0.0001.
  const double pred = std::fmin(std::fmax(1.0 / (1.0 + std::exp(-x)), 1e-4), 1.0 - 1e-4);
  if (g >= 1.0 - 1e-6) return std::log(pred) * std::pow(1.0 - pred, alpha);
  return std::log(1.0 - pred) * std::pow(pred, alpha) * std::pow(std::fmax(1.0 - g, 0.0), beta);
}

// Passing n twice, as length and as vector_count, puts each cell on the vector path. The result is
// built from raw pointers, so x and gt must outlive it.
nt::FocalCells all_vector(const std::vector<float>& x, const std::vector<float>& gt) {
  const auto n = static_cast<int64_t>(x.size());
  return {x.data(), gt.data(), n, n};
}

TEST(CentreFocal, SumsSplitPositiveAndNegativeCells) {
  const std::vector<float> x = {0.5f, -1.0f, 2.0f, 0.0f}, gt = {1.0f, 0.25f, 0.999999f, 0.0f};
  for (const VectorLevel level : nt_test::vector_levels()) {
    double pos = 0.0, neg = 0.0;
    int64_t positives = 0;
    nt::focal_sums(level, all_vector(x, gt), 2.0, 4.0, &pos, &neg, &positives);
    EXPECT_EQ(positives, 2);
    // The target 0.999999f is stored as about 0.99999899, just below 1 - 1e-6 in double, so
    // cell_loss would take it for a negative cell. The reference is therefore given 1.0.
    EXPECT_NEAR(pos, cell_loss(0.5, 1.0, 2, 4) + cell_loss(2.0, 1.0, 2, 4), 1e-6);
    EXPECT_NEAR(neg, cell_loss(-1.0, 0.25, 2, 4) + cell_loss(0.0, 0.0, 2, 4), 1e-6);
  }
}

TEST(CentreFocal, GradientIsTheDerivativeOfTheWeightedTerms) {
  const std::vector<float> x = {0.7f, -2.0f, 1.5f, -0.3f, 3.0f}, gt = {1.0f, 0.0f, 0.6f, 0.99999f, 1.0f};
  for (const VectorLevel level : nt_test::vector_levels())
    for (const double alpha : {2.0, 3.0, 0.5, 2.5, 0.0}) {
      std::vector<float> grad(x.size());
      const float grad_pos = -0.5f, grad_neg = -0.25f;
      nt::focal_gradient(level, all_vector(x, gt), alpha, 4.0, grad_pos, grad_neg, grad.data());
      for (size_t i = 0; i < x.size(); ++i) {
        const double h = 1e-5, xi = x[i], g = gt[i];
        const double weight = g >= 1.0 - 1e-6 ? grad_pos : grad_neg;
        const double numeric = weight * (cell_loss(xi + h, g, alpha, 4) - cell_loss(xi - h, g, alpha, 4)) / (2 * h);
        // The absolute part of the tolerance decides for target 0.99999, where (1 - g)^4 is about
        // 1e-20 and the gradient all but vanishes.
        EXPECT_NEAR(grad[i], numeric, 1e-4 * std::fabs(numeric) + 1e-7) << "alpha " << alpha << " cell " << i;
      }
    }
}

TEST(CentreFocal, NoGradientWhereThePredictionIsClamped) {
  const std::vector<float> x = {30.0f, -30.0f}, gt = {0.0f, 1.0f};
  for (const VectorLevel level : nt_test::vector_levels()) {
    // Filled with 1 so that a cell left unwritten fails instead of passing as zero.
    std::vector<float> grad(2, 1.0f);
    nt::focal_gradient(level, all_vector(x, gt), 2.0, 4.0, -1.0f, -1.0f, grad.data());
    EXPECT_EQ(grad[0], 0.0f);
    EXPECT_EQ(grad[1], 0.0f);
  }
}

// Cells before vector_count take the vector functions and the rest the
// scalar ones, whatever the length of the run and wherever the boundary
// falls; and a cell's gradient depends on that cell alone.
TEST(CentreFocal, EachCellTakesThePathItsLoopTakes) {
  const int64_t n = 700;
  std::vector<float> x(n), gt(n);
  for (int64_t i = 0; i < n; ++i) {
    // The amplitude 9 stays under the clamping point near 9.21, so no cell has its gradient zeroed
    // by the clamp.
    x[i] = std::sin(0.37f * static_cast<float>(i)) * 9.0f;
    gt[i] = i % 3 == 0 ? 0.0f : i % 7 == 0 ? 1.0f : std::fabs(std::cos(0.11f * static_cast<float>(i)));
  }
  for (const VectorLevel level : nt_test::vector_levels())
    for (const double alpha : {2.0, 2.5}) {
      auto gradient = [&](int64_t begin, int64_t end, int64_t vector_count) {
        std::vector<float> grad(static_cast<size_t>(end - begin));
        nt::focal_gradient(level, {x.data() + begin, gt.data() + begin, end - begin, vector_count}, alpha, 3.5, -0.5f,
                           -0.25f, grad.data());
        return grad;
      };
      const std::vector<float> vector_path = gradient(0, n, n), scalar_path = gradient(0, n, 0);
      // Steps by one up to 40 to try each remainder of a vector block, then by 37, ending at 669.
      for (int64_t split = 0; split <= n; split += split < 40 ? 1 : 37) {
        const std::vector<float> mixed = gradient(0, n, split);
        for (int64_t i = 0; i < n; ++i)
          EXPECT_EQ(mixed[i], i < split ? vector_path[i] : scalar_path[i]) << "split " << split << " cell " << i;
      }
      // Starts at cell 300 and has an odd length, so cells sit at other places in their blocks
      // than in the whole run.
      const std::vector<float> piece = gradient(300, 421, 121);
      for (int64_t i = 0; i < 121; ++i) EXPECT_EQ(piece[i], vector_path[300 + i]) << "cell " << 300 + i;
    }
}

}  // namespace
