#include "support/centre_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct Geometry {
  std::vector<float> center, subpixel, offsets;
  std::vector<int64_t> ci, cj, radius;
};

// One call on m instances of p slots each.
Geometry run(const std::vector<float>& points, const std::vector<bool>& valid_bits, int64_t p, int64_t hc, int64_t wc,
             int64_t min_radius = 1, double min_overlap = 0.7) {
  const auto m = static_cast<int64_t>(valid_bits.size()) / p;
  std::unique_ptr<bool[]> valid(new bool[valid_bits.size()]);
  for (size_t i = 0; i < valid_bits.size(); ++i) valid[i] = valid_bits[i];
  Geometry g{std::vector<float>(2 * m), std::vector<float>(2 * m), std::vector<float>(2 * m * p),
             std::vector<int64_t>(m), std::vector<int64_t>(m), std::vector<int64_t>(m)};
  nt::centre_geometry(points.data(), valid.get(), m, p, hc, wc, 1e-6, min_overlap, min_radius,
                      {g.center.data(), g.ci.data(), g.cj.data(), g.subpixel.data(), g.offsets.data(), g.radius.data()});
  return g;
}

TEST(CentreGeometry, OneLineOnAnEightByEightGrid) {
  const Geometry g = run({0.125f, 0.5f, 0.375f, 0.5f}, {true, true}, 2, 8, 8);
  EXPECT_EQ(g.center, (std::vector<float>{0.25f, 0.5f}));
  EXPECT_EQ(g.ci[0], 2);
  EXPECT_EQ(g.cj[0], 4);
  EXPECT_EQ(g.subpixel, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(g.offsets, (std::vector<float>{-0.125f, 0.0f, 0.125f, 0.0f}));
  EXPECT_EQ(g.radius[0], 1);  // a 2 x 0 cell box: raw radius 0, raised to min_radius
}

TEST(CentreGeometry, MidpointsOfTheValidPrefixMeasuredInCells) {
  // Padding counts nothing: the half length 2 falls on vertex 1.
  Geometry g = run({0, 0, 2, 0, 2, 2, 9, 9}, {true, true, true, false}, 4, 1, 1);
  EXPECT_EQ(g.center, (std::vector<float>{2.0f, 0.0f}));
  // Lengths in cells of a 8 x 2 grid: 1 and 4, half length 2.5, t = 0.375.
  g = run({0, 0, 0.5f, 0, 0.5f, 0.5f}, {true, true, true}, 3, 8, 2);
  EXPECT_EQ(g.center, (std::vector<float>{0.5f, 0.1875f}));
  // No segment joins two valid slots, or none is valid: the first slot.
  g = run({0.3f, 0.4f, 0.9f, 0.9f, 0.1f, 0.1f, 0.6f, 0.7f, 0.2f, 0.2f, 0.8f, 0.8f}, {true, false, true, false, false, false},
          3, 16, 16, 2);
  EXPECT_EQ(g.center, (std::vector<float>{0.3f, 0.4f, 0.6f, 0.7f}));
  EXPECT_EQ(g.radius, (std::vector<int64_t>{2, 2}));
}

TEST(CentreGeometry, RadiusRule) {
  EXPECT_NEAR(nt::gaussian_radius_rule(10, 10, 0.7), 2.7332f, 1e-4);
  EXPECT_NEAR(nt::gaussian_radius_rule(4, 6, 0.7), 1.3162f, 1e-4);
  EXPECT_NEAR(nt::gaussian_radius_rule(20, 5, 0.7), 2.2547f, 1e-4);
  EXPECT_EQ(nt::gaussian_radius_rule(0, 7, 0.7), 0.0f);
  EXPECT_TRUE(std::isnan(nt::gaussian_radius_rule(std::nanf(""), 7, 0.7)));
  // A 10 x 10 cell box on 16 x 16: radius 2.
  const Geometry g = run({0.1875f, 0.1875f, 0.8125f, 0.8125f}, {true, true}, 2, 16, 16);
  EXPECT_EQ(g.radius[0], 2);
}

TEST(CentreGeometry, CentresAtAndBeyondTheBorder) {
  const Geometry g = run({1.0f, 0.5f, 1.0f, 0.5f, -0.2f, 1.3f, -0.2f, 1.3f}, {true, true, true, true}, 2, 8, 8);
  EXPECT_EQ(g.ci, (std::vector<int64_t>{7, 0}));
  EXPECT_EQ(g.cj, (std::vector<int64_t>{4, 7}));
  EXPECT_EQ(g.subpixel, (std::vector<float>{1.0f, 0.0f, 0.0f, 1.0f}));
}

}  // namespace
