/*
 * Tests a heatmap loss of two terms: cross entropy averaged over the elements, and Dice averaged
 * over the maps that have target mass. heatmap_map_sums first reduces each map to a few sums; both
 * the loss and the backward pass start from these, so they must be computed before either. The
 * long double reference supplies expected values and finite differences. Further tests cut the
 * maps into ranges, feed NaN and leave one upstream gradient out.
 */
#include "support/heatmap_loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr nt::VectorLevel kLevel = nt::VectorLevel::scalar;
// Far above the 15 elements used here: the vector bound may lie beyond the end of the data.
constexpr int64_t kAll = 1 << 20;  // every element on the vector functions

// Both arrays are stored map after map, so element l of map m is at m * length + l.
struct Maps {
  int64_t maps, length;
  std::vector<float> x, t;
};

// Three maps of five elements; the last has no target mass.
Maps sample() {
  return {3,
          5,
          {-2.0f, 0.5f, 3.0f, -0.25f, 1.5f, 0.0f, -4.0f, 2.0f, 0.75f, -1.0f, 1.0f, -3.0f, 0.2f, 5.0f, -0.5f},
          {0.0f, 0.6f, 1.0f, 0.0f, 0.3f, 0.1f, 0.0f, 0.9f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
}

nt::HeatmapLoss loss_of(const Maps& in, double eps) {
  std::vector<nt::HeatmapSums> sums(in.maps);
  nt::heatmap_map_sums(in.x.data(), in.t.data(), in.maps, in.length, kLevel, kAll, sums.data());
  return nt::heatmap_loss_from_sums(sums.data(), in.maps, in.length, eps);
}

// The two terms in long double, as written.
void reference(const Maps& in, double eps, long double& bce, long double& dice) {
  bce = 0;
  dice = 0;
  int positive = 0;
  for (int64_t m = 0; m < in.maps; ++m) {
    long double p_sum = 0, overlap = 0, t_sum = 0;
    for (int64_t l = 0; l < in.length; ++l) {
      const long double x = in.x[m * in.length + l], t = in.t[m * in.length + l];
      const long double p = 1.0L / (1.0L + std::exp(-x));
      bce += std::max(x, 0.0L) - x * t + std::log1p(std::exp(-std::fabs(x)));
      p_sum += p;
      overlap += p * t;
      t_sum += t;
    }
    // A map without target still counts in the cross entropy but adds nothing to Dice or to its
    // divisor.
    if (t_sum > 0) {
      dice += 1.0L - (2.0L * overlap + eps) / (p_sum + t_sum + eps);
      ++positive;
    }
  }
  bce /= in.maps * in.length;
  // With no positive map the divisor is 1, which gives a Dice of 0 instead of 0 / 0.
  dice /= positive > 0 ? positive : 1;
}

TEST(HeatmapLoss, FollowsTheFormulaAndSkipsMapsWithoutTarget) {
  const Maps in = sample();
  for (double eps : {1.0, 0.01}) {
    long double bce, dice;
    reference(in, eps, bce, dice);
    const nt::HeatmapLoss got = loss_of(in, eps);
    EXPECT_NEAR(got.bce, static_cast<float>(bce), 2e-7f);
    EXPECT_NEAR(got.dice, static_cast<float>(dice), 2e-7f);
  }
}

TEST(HeatmapLoss, AllZeroTargetGivesZeroDiceAndNaNReachesTheResult) {
  Maps in = sample();
  for (float& v : in.t) v = 0.0f;
  EXPECT_EQ(loss_of(in, 1.0).dice, 0.0f);
  // Element 12 is the third of map 2, whose target is empty, as are the others by now.
  in.x[12] = std::numeric_limits<float>::quiet_NaN();
  const nt::HeatmapLoss got = loss_of(in, 1.0);
  EXPECT_TRUE(std::isnan(got.bce));
  EXPECT_TRUE(std::isnan(got.dice));  // masked by multiplying with 0, not dropped
}

TEST(HeatmapLoss, GradientMatchesFiniteDifferences) {
  const Maps in = sample();
  const double eps = 1.0;
  std::vector<nt::HeatmapSums> sums(in.maps);
  nt::heatmap_map_sums(in.x.data(), in.t.data(), in.maps, in.length, kLevel, kAll, sums.data());
  const float g_bce = 0.7f, g_dice = 1.3f;
  std::vector<float> grad(in.x.size());
  // After the sums come the map count and the number of maps with target mass. The caller supplies
  // that number; it is 2 here because the third map is empty.
  nt::heatmap_loss_backward(in.x.data(), in.t.data(), in.maps, in.length, kLevel, kAll, sums.data(), in.maps, 2, eps,
                            &g_bce, &g_dice, grad.data());
  for (size_t i = 0; i < in.x.size(); ++i) {
    Maps up = in, down = in;
    // The step is wide because x is float: near 5 neighbouring floats are about 4.8e-7 apart, so a
    // much smaller step would be badly rounded.
    const float h = 1e-2f;
    up.x[i] += h;
    down.x[i] -= h;
    long double bu, du, bd, dd;
    reference(up, eps, bu, du);
    reference(down, eps, bd, dd);
    const double numeric = static_cast<double>((g_bce * (bu - bd) + g_dice * (du - dd)) / (2 * h));
    EXPECT_NEAR(grad[i], numeric, 1e-4) << i;
  }
}

// The last elements take the scalar sigmoid wherever the maps are cut.
TEST(HeatmapLoss, MapsSplitIntoRangesGiveTheSameSumsAndGradients) {
  const Maps in = sample();
  const nt::VectorLevel level = __builtin_cpu_supports("avx2") ? nt::VectorLevel::avx2 : kLevel;
  // The bound is 12, inside the last map, which begins at 10. Elements 12 to 14 are thus the
  // scalar ones.
  const int64_t vector_end = in.maps * in.length - 3, L = in.length;
  std::vector<nt::HeatmapSums> whole(in.maps), split(in.maps);
  nt::heatmap_map_sums(in.x.data(), in.t.data(), in.maps, L, level, vector_end, whole.data());
  nt::heatmap_map_sums(in.x.data(), in.t.data(), 1, L, level, vector_end, split.data());
  // The bound counts from the start of the range passed in. This range begins 5 elements later, so
  // 12 becomes 7 and the same three elements stay scalar.
  nt::heatmap_map_sums(in.x.data() + L, in.t.data() + L, 2, L, level, vector_end - L, split.data() + 1);
  std::vector<float> a(in.x.size()), b(in.x.size());
  const float g = 1.0f;
  nt::heatmap_loss_backward(in.x.data(), in.t.data(), in.maps, L, level, vector_end, whole.data(), in.maps, 2, 1.0, &g,
                            &g, a.data());
  // A partial range still gets the totals, 3 maps and 2 positive ones, because the averages run
  // over the whole set. Passing the range's own counts would scale its gradient wrongly.
  nt::heatmap_loss_backward(in.x.data(), in.t.data(), 1, L, level, vector_end, split.data(), in.maps, 2, 1.0, &g, &g,
                            b.data());
  nt::heatmap_loss_backward(in.x.data() + L, in.t.data() + L, 2, L, level, vector_end - L, split.data() + 1, in.maps, 2,
                            1.0, &g, &g, b.data() + L);
  for (int64_t m = 0; m < in.maps; ++m) {
    EXPECT_EQ(whole[m].cross_entropy, split[m].cross_entropy);
    EXPECT_EQ(whole[m].probability, split[m].probability);
    EXPECT_EQ(whole[m].overlap, split[m].overlap);
  }
  // Exact equality holds because each element took the same path in both runs.
  EXPECT_EQ(a, b);
}

// Without a gradient for one term the other's is the whole gradient, also
// where the absent term would give NaN.
TEST(HeatmapLoss, AnAbsentGradientAddsNothing) {
  Maps in = sample();
  in.t[3] = std::numeric_limits<float>::quiet_NaN();  // map 0's Dice is NaN
  std::vector<nt::HeatmapSums> sums(in.maps);
  nt::heatmap_map_sums(in.x.data(), in.t.data(), in.maps, in.length, kLevel, kAll, sums.data());
  const float g = 1.0f;
  std::vector<float> bce_only(in.x.size());
  // One positive map, not two: the target sum of map 0 is now NaN, which is not greater than 0.
  nt::heatmap_loss_backward(in.x.data(), in.t.data(), in.maps, in.length, kLevel, kAll, sums.data(), in.maps, 1, 1.0,
                            &g, nullptr, bce_only.data());
  EXPECT_TRUE(std::isnan(bce_only[3]));  // (p - NaN) through the BCE
  // The NaN Dice of map 0 would spoil this element if the missing term were multiplied by 0
  // instead of skipped.
  EXPECT_TRUE(std::isfinite(bce_only[0]));
  std::vector<float> dice_only(in.x.size());
  nt::heatmap_loss_backward(in.x.data(), in.t.data(), in.maps, in.length, kLevel, kAll, sums.data(), in.maps, 1, 1.0,
                            nullptr, &g, dice_only.data());
  // Dice depends on sums over the map, so one NaN target reaches the other elements of map 0 as
  // well.
  EXPECT_TRUE(std::isnan(dice_only[0]));
  EXPECT_EQ(dice_only[10], 0.0f);  // map 2 has no target mass
}

}  // namespace
