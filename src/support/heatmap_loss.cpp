/*
 * Reduces each map to four sums, turns the sums of all maps into the two loss terms, and forms the
 * gradient from those same sums. heatmap_map_sums must therefore run first, and its results must
 * be kept for heatmap_loss_backward, which recomputes only the sigmoid. Both passes over the
 * elements go block by block through stack buffers, so their working memory does not grow with the
 * map length.
 */
#include "support/heatmap_loss.h"

#include <algorithm>
#include <vector>

#include "support/ordered_sum.h"

namespace nt {

namespace {

// Elements per pass, through buffers on the stack (a multiple of kSumLanes).
constexpr int64_t kBlock = 256;

// The per-map factors of the gradient: d dice / d sum(p t) and d dice / d
// sum(p), as automatic differentiation of the fp32 formula forms them.
struct DiceGradient {
  float overlap, probability;
};

// The quotient rule on num / den, where sum(p t) enters num twice and sum(p) enters den once. With
// overlap 2, probability 3, target 5, eps 0 and g_map 1, num is 4 and den 8, which gives -0.25 for
// overlap and 0.0625 for probability.
DiceGradient dice_gradient(const HeatmapSums& s, float g_map, float eps) {
  const float overlap = static_cast<float>(s.overlap);
  const float denom = static_cast<float>(s.probability) + static_cast<float>(s.target);
  const float num = 2.0f * overlap + eps;
  const float den = denom + eps;
  // dice_map = 1 - num / den
  const float g_ratio = -g_map;
  const float g_num = g_ratio / den;
  const float g_den = -g_ratio * ((num / den) / den);
  return {2.0f * g_num, g_den};
}

}  // namespace

void heatmap_map_sums(const float* x, const float* t, int64_t maps, int64_t length, VectorLevel level,
                      int64_t vector_count, HeatmapSums* sums) {
  float p[kBlock], ce[kBlock], overlap[kBlock];
  for (int64_t m = 0; m < maps; ++m) {
    // Each sum in kSumLanes partial sums, element i of the map in lane
    // i mod kSumLanes, added in lane order at the end: a fixed order whatever
    // the threads, and independent chains of additions.
    double lanes[4][kSumLanes] = {};
    for (int64_t b = m * length, end = b + length; b < end; b += kBlock) {
      const int64_t n = std::min(kBlock, end - b);
      const float* tb = t + b;
      // b counts from x across all maps, as vector_count does, so the difference is relative to
      // this block and turns negative once b is past vector_count.
      vector_sigmoid(level, x + b, n, vector_count - b, p);
      binary_cross_entropy_with_logits(level, x + b, tb, n, ce);
      for (int64_t i = 0; i < n; ++i) overlap[i] = p[i] * tb[i];
      // Each block starts again at lane 0. That matches i mod kSumLanes only because kBlock is a
      // multiple of kSumLanes and blocks start afresh with each map.
      add_in_lanes(level, ce, n, lanes[0]);
      add_in_lanes(level, p, n, lanes[1]);
      add_in_lanes(level, overlap, n, lanes[2]);
      add_in_lanes(level, tb, n, lanes[3]);
    }
    HeatmapSums s;
    for (int64_t lane = 0; lane < kSumLanes; ++lane) {
      s.cross_entropy += lanes[0][lane];
      s.probability += lanes[1][lane];
      s.overlap += lanes[2][lane];
      s.target += lanes[3][lane];
    }
    sums[m] = s;
  }
}

HeatmapLoss heatmap_loss_from_sums(const HeatmapSums* sums, int64_t maps, int64_t length, double eps) {
  const float e = static_cast<float>(eps);
  double cross_entropy = 0;
  int64_t positive = 0;
  std::vector<float> masked(maps);
  for (int64_t m = 0; m < maps; ++m) {
    const HeatmapSums& s = sums[m];
    cross_entropy += s.cross_entropy;
    // Rounded to fp32 before the test below; the gradient repeats the same rounding and test, so
    // both passes agree on which maps have a target.
    const float target = static_cast<float>(s.target);
    const float denom = static_cast<float>(s.probability) + target;
    const float dice_map = 1.0f - (2.0f * static_cast<float>(s.overlap) + e) / (denom + e);
    const bool has_target = target > 0.0f;
    positive += has_target;
    masked[m] = dice_map * (has_target ? 1.0f : 0.0f);
  }
  const float count = static_cast<float>(positive);
  HeatmapLoss out;
  out.bce = static_cast<float>(cross_entropy / static_cast<double>(maps * length));
  // Divides by the maps with a target, not by all: 2 of 3 maps gives a divisor of 2. With none the
  // divisor is 1, which avoids 0 / 0.
  out.dice = ordered_sum(masked.data(), maps, int64_t(1)) / (count < 1.0f ? 1.0f : count);
  return out;
}

void heatmap_loss_backward(const float* x, const float* t, int64_t maps, int64_t length, VectorLevel level,
                           int64_t vector_count, const HeatmapSums* sums, int64_t total_maps, int64_t positive_maps,
                           double eps, const float* g_bce, const float* g_dice, float* grad) {
  // The mean runs over the whole call, so a range of 4 maps out of 8 still divides by the elements
  // of all 8.
  const float elements = static_cast<float>(total_maps * length);
  const float count = static_cast<float>(positive_maps);
  const float g_sum = g_dice ? *g_dice / (count < 1.0f ? 1.0f : count) : 0.0f;
  const float g_mean = g_bce ? *g_bce : 0.0f;
  float p[kBlock];
  for (int64_t m = 0; m < maps; ++m) {
    const float has_target = static_cast<float>(sums[m].target) > 0.0f ? 1.0f : 0.0f;
    const DiceGradient d = dice_gradient(sums[m], g_sum * has_target, static_cast<float>(eps));
    for (int64_t b = m * length, end = b + length; b < end; b += kBlock) {
      const int64_t n = std::min(kBlock, end - b);
      const float* tb = t + b;
      float* gb = grad + b;
      vector_sigmoid(level, x + b, n, vector_count - b, p);
      // The cross-entropy has the derivative p - t; the dice factors pass through the sigmoid's p
      // (1 - p). With factors -0.25 and 0.0625, t = 1 and p = 0.5, the dice part is -0.1875 * 0.5
      // * 0.5 = -0.046875.
      if (g_bce && g_dice) {
        for (int64_t i = 0; i < n; ++i)
          gb[i] = ((p[i] - tb[i]) * g_mean) / elements + ((d.overlap * tb[i] + d.probability) * (1.0f - p[i])) * p[i];
      } else if (g_bce) {
        for (int64_t i = 0; i < n; ++i) gb[i] = ((p[i] - tb[i]) * g_mean) / elements;
      } else if (g_dice) {
        for (int64_t i = 0; i < n; ++i) gb[i] = ((d.overlap * tb[i] + d.probability) * (1.0f - p[i])) * p[i];
      } else {
        // grad is overwritten in every branch, never added to, so the caller need not clear it.
        std::fill(gb, gb + n, 0.0f);
      }
    }
  }
}

}  // namespace nt
