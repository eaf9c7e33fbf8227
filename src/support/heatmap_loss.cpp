#include "support/heatmap_loss.h"

#include <cmath>
#include <vector>

#include "support/ordered_sum.h"

namespace nt {

namespace {

// sigmoid(x) from e = exp(-|x|), which the cross-entropy shares.
float sigmoid(float x, float e) { return x >= 0.0f ? 1.0f / (1.0f + e) : e / (1.0f + e); }

float sigmoid(float x) { return sigmoid(x, std::exp(-std::fabs(x))); }

// The cross-entropy with logits (1 - t) x + max(-x, 0) + log(1 + exp(-|x|)).
// A NaN stays NaN, and infinite logits give the infinities and NaNs of the
// tensor formula.
float cross_entropy(float x, float t, float e) { return ((1.0f - t) * x + (-x < 0.0f ? 0.0f : -x)) + std::log1p(e); }

// The per-map factors of the gradient: d dice / d sum(p t) and d dice / d
// sum(p), as automatic differentiation of the fp32 formula forms them.
struct DiceGradient {
  float overlap, probability;
};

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

void heatmap_map_sums(const float* x, const float* t, int64_t maps, int64_t length, HeatmapSums* sums) {
  for (int64_t m = 0; m < maps; ++m) {
    const float* xm = x + m * length;
    const float* tm = t + m * length;
    HeatmapSums s;
    for (int64_t l = 0; l < length; ++l) {
      const float e = std::exp(-std::fabs(xm[l]));
      const float p = sigmoid(xm[l], e);
      s.cross_entropy += cross_entropy(xm[l], tm[l], e);
      s.probability += p;
      s.overlap += p * tm[l];
      s.target += tm[l];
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
  out.dice = ordered_sum(masked.data(), maps, int64_t(1)) / (count < 1.0f ? 1.0f : count);
  return out;
}

void heatmap_loss_backward(const float* x, const float* t, int64_t maps, int64_t length, const HeatmapSums* sums,
                           int64_t total_maps, int64_t positive_maps, double eps, const float* g_bce,
                           const float* g_dice, float* grad) {
  const float elements = static_cast<float>(total_maps * length);
  const float count = static_cast<float>(positive_maps);
  const float g_sum = g_dice ? *g_dice / (count < 1.0f ? 1.0f : count) : 0.0f;
  for (int64_t m = 0; m < maps; ++m) {
    const float* xm = x + m * length;
    const float* tm = t + m * length;
    float* gm = grad + m * length;
    const float has_target = static_cast<float>(sums[m].target) > 0.0f ? 1.0f : 0.0f;
    const DiceGradient d = dice_gradient(sums[m], g_sum * has_target, static_cast<float>(eps));
    for (int64_t l = 0; l < length; ++l) {
      const float p = sigmoid(xm[l]);
      const float through_bce = g_bce ? ((p - tm[l]) * *g_bce) / elements : 0.0f;
      const float through_dice = g_dice ? ((d.overlap * tm[l] + d.probability) * (1.0f - p)) * p : 0.0f;
      gm[l] = g_bce && g_dice ? through_bce + through_dice : g_bce ? through_bce : through_dice;
    }
  }
}

}  // namespace nt
