/*
 * Tests two helpers on packed x, y doubles: an affine map with six coefficients, which may write
 * over its input, and the removal of points equal to the one just before.
 */
#include "support/planar_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(ApplyAffine, GeotransformRowsInPlace) {
  // The first three coefficients give x and the last three y: (2, 3) becomes 500000 + 20 + 1.5 and
  // 4000000 - 0.5 - 30.
  const double gt[6] = {500000.0, 10.0, 0.5, 4000000.0, -0.25, -10.0};
  std::vector<double> xy = {0.0, 0.0, 2.0, 3.0};
  nt::apply_affine(xy.data(), xy.data(), 2, gt);
  EXPECT_EQ(xy, (std::vector<double>{500000.0, 4000000.0, 500021.5, 3999969.5}));
}

TEST(ApplyAffine, ZeroCoefficientIgnoresNonFiniteOtherAxis) {
  const double scale_shift[6] = {10.0, 2.0, 0.0, 20.0, 0.0, 2.0};
  const double inf = std::numeric_limits<double>::infinity();
  // Plain arithmetic would add 0 * inf, which is NaN, to x.
  std::vector<double> in = {1.0, inf}, out(2);
  nt::apply_affine(in.data(), out.data(), 1, scale_shift);
  EXPECT_EQ(out[0], 12.0);
  EXPECT_EQ(out[1], inf);
}

TEST(DropConsecutiveRepeats, KeepsFirstOfEachRunOnly) {
  const double nan = std::nan("");
  std::vector<double> in = {0, 0, 0, 0, 1, 0, 1, 0, 0, 0, nan, 1, nan, 1};
  std::vector<double> out(in.size());
  ASSERT_EQ(nt::drop_consecutive_repeats(in.data(), out.data(), 7), 5u);
  // The second (0, 0) stays because (1, 0) stands between.
  EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 6), (std::vector<double>{0, 0, 1, 0, 0, 0}));
  EXPECT_TRUE(std::isnan(out[6]) && std::isnan(out[8]));  // NaN never equals itself
  EXPECT_EQ(nt::drop_consecutive_repeats(in.data(), out.data(), 0), 0u);
}

}  // namespace
