/*
 * Tests drawing Gaussian bumps into planes, where a cell keeps the larger of its old value and the
 * new one. dense_value recomputes a cell from the formula and one_splat draws a single bump on a
 * zeroed plane, so most checks compare the two exactly. The others cover centres outside the grid,
 * huge radii, empty grids, several planes in one call, and the callback that counts work and can
 * end it by throwing.
 */
#include "support/gaussian_splat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "vector_levels.h"

namespace {

using nt::splat_gaussians_max;
using nt::VectorLevel;

// Uses the same vector_exp at the same level as the expected rounding, which lets the tests ask
// for equality instead of closeness. Input and output are the same single float.
float level_exp(VectorLevel level, float v) {
  nt::vector_exp(level, &v, 1, &v);
  return v;
}

// The dense formulation, cell by cell, written as plainly as possible.
float dense_value(VectorLevel level, int64_t i, int64_t j, int64_t ci, int64_t cj, int64_t r) {
  // ci is the column and cj the row, so dx pairs j with ci and dy pairs i with cj.
  float dx = static_cast<float>(j - ci), dy = static_cast<float>(i - cj);
  if (std::fabs(dx) > static_cast<float>(r) || std::fabs(dy) > static_cast<float>(r)) return 0.0f;
  // Radius 1 gives sigma 0.5 and a divisor of 0.5, so a side neighbour gets exp(-2) and a diagonal
  // one exp(-4).
  float sigma = (2.0f * static_cast<float>(r) + 1.0f) / 6.0f;
  float sx = dx * dx, sy = dy * dy;
  return level_exp(level, -(sx + sy) / (2.0f * (sigma * sigma)));
}

// The centre and radius are taken by value so that their addresses can serve as arrays of length
// one.
std::vector<float> one_splat(int64_t hc, int64_t wc, int64_t ci, int64_t cj, int64_t r,
                             VectorLevel level = VectorLevel::scalar) {
  std::vector<float> plane(static_cast<size_t>(hc * wc), 0.0f);
  const int64_t plane_index = 0;
  splat_gaussians_max(level, plane.data(), hc, wc, &plane_index, &ci, &cj, &r, 1);
  return plane;
}

TEST(GaussianSplat, EightByEightRadiusOne) {
  for (const VectorLevel level : nt_test::vector_levels()) {
    std::vector<float> plane = one_splat(8, 8, /*ci=*/2, /*cj=*/4, /*r=*/1, level);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) {
        // Within the 3 x 3 window the step count d equals the squared distance: 1 beside the
        // centre, 2 on the diagonal.
        int d = std::abs(i - 4) + std::abs(j - 2);
        bool inside = std::abs(i - 4) <= 1 && std::abs(j - 2) <= 1;
        float want = !inside ? 0.0f : d == 0 ? 1.0f : level_exp(level, d == 1 ? -2.0f : -4.0f);
        EXPECT_EQ(plane[i * 8 + j], want) << i << "," << j;
      }
    EXPECT_NEAR(plane[4 * 8 + 3], 0.135335f, 1e-6);
    EXPECT_NEAR(plane[5 * 8 + 3], 0.018316f, 1e-6);
  }
}

TEST(GaussianSplat, MatchesDenseFormulationAndCutsAtTheBorder) {
  const int64_t hc = 7, wc = 11;
  struct Case { int64_t ci, cj, r; };
  for (const VectorLevel level : nt_test::vector_levels())
    for (Case c : {Case{0, 0, 2}, Case{10, 6, 3}, Case{5, 3, 0}, Case{1, 5, 9}, Case{4, 2, 4}, Case{9, 1, 30}}) {
      std::vector<float> plane = one_splat(hc, wc, c.ci, c.cj, c.r, level);
      for (int64_t i = 0; i < hc; ++i)
        for (int64_t j = 0; j < wc; ++j)
          EXPECT_EQ(plane[i * wc + j], dense_value(level, i, j, c.ci, c.cj, c.r))
              << "case " << c.ci << "," << c.cj << "," << c.r << " cell " << i << "," << j;
      EXPECT_EQ(plane[c.cj * wc + c.ci], 1.0f);
    }
}

TEST(GaussianSplat, DrawsNothingForNegativeRadiusOrCentreOutside) {
  struct Case { int64_t ci, cj, r; };
  // A centre outside draws nothing even where its window would reach the grid: column -1 with
  // radius 3 would cover columns 0 to 2.
  for (Case c : {Case{1, 1, -1}, Case{-1, 1, 3}, Case{1, 4, 3}, Case{4, 0, 2}}) {
    std::vector<float> plane = one_splat(4, 4, c.ci, c.cj, c.r);
    for (float v : plane) EXPECT_EQ(v, 0.0f);
  }
}

TEST(GaussianSplat, HugeRadiusCoversTheGridWithoutOverflow) {
  // With this radius both ci + r and 2 * r + 1 exceed int64_t. Sigma is so large that each cell
  // comes out close to 1.
  std::vector<float> plane = one_splat(3, 4, 3, 0, std::numeric_limits<int64_t>::max());
  for (float v : plane) {
    EXPECT_GT(v, 0.99f);
    EXPECT_LE(v, 1.0f);
  }
  EXPECT_EQ(plane[3], 1.0f);
}

TEST(GaussianSplat, EmptyGridIsNoWork) {
  const int64_t zero = 0, three = 3;
  // The plane is null, so a grid without rows or columns must return before touching it, even with
  // radius 3.
  splat_gaussians_max(VectorLevel::scalar, nullptr, 0, 5, &zero, &zero, &zero, &three, 1);
  splat_gaussians_max(VectorLevel::scalar, nullptr, 5, 0, &zero, &zero, &zero, &three, 1);
}

TEST(GaussianSplat, MaxMergesPerPlaneWithoutAdding) {
  const int64_t hc = 6, wc = 6;
  std::vector<float> planes(3 * hc * wc, 0.0f);
  planes[2 * hc * wc + 0] = 2.0f;  // a larger value already present is kept
  // Radii out of order, so that the shared tables are rebuilt in between.
  const int64_t plane_index[] = {0, 2, 0, 0};
  // The first and third bumps overlap in plane 0. Cell (2, 2) gets about 0.487 from each; adding
  // them would give 0.97.
  const int64_t ci[] = {1, 0, 3, 5}, cj[] = {2, 0, 2, 5}, radius[] = {2, 1, 2, 0};
  splat_gaussians_max(VectorLevel::scalar, planes.data(), hc, wc, plane_index, ci, cj, radius, 4);
  for (int64_t i = 0; i < hc; ++i)
    for (int64_t j = 0; j < wc; ++j) {
      float want = std::max({dense_value(VectorLevel::scalar, i, j, 1, 2, 2),
                             dense_value(VectorLevel::scalar, i, j, 3, 2, 2),
                             dense_value(VectorLevel::scalar, i, j, 5, 5, 0)});
      EXPECT_EQ(planes[i * wc + j], want) << i << "," << j;
      // No bump names plane 1, so it must stay zero.
      EXPECT_EQ(planes[hc * wc + i * wc + j], 0.0f);
    }
  EXPECT_EQ(planes[2 * wc + 1], 1.0f);
  EXPECT_EQ(planes[2 * wc + 3], 1.0f);
  EXPECT_EQ(planes[2 * hc * wc + 0], 2.0f);
  EXPECT_EQ(planes[2 * hc * wc + 1], std::exp(-2.0f));
}

}  // namespace

TEST(GaussianSplat, PollSeesEveryRowAndMayStopTheWork) {
  const int64_t plane_index[2] = {0, 0}, ci[2] = {2, 5}, cj[2] = {3, 5}, r[2] = {1, 2};
  std::vector<float> plane(64, 0.0f);
  int64_t cells = 0;
  splat_gaussians_max(VectorLevel::scalar, plane.data(), 8, 8, plane_index, ci, cj, r, 2,
                      [&](int64_t n) { cells += n; });
  // Tables of 2 x 2 and 3 x 3 values, windows of 3 x 3 and 5 x 5 cells.
  EXPECT_EQ(cells, 4 + 9 + 9 + 25);
  std::vector<float> stopped(64, 0.0f);
  struct Stop {};
  // What the callback throws must come out of the call unchanged; this is how a caller ends the
  // work early.
  EXPECT_THROW(splat_gaussians_max(VectorLevel::scalar, stopped.data(), 8, 8, plane_index, ci, cj, r, 2,
                                   [](int64_t) { throw Stop(); }),
               Stop);
}
