#pragma once
// The line-heatmap loss over maps of fp32 logits x and soft targets t, forward
// and gradient, one pass each:
//   bce  = mean over every element of the cross-entropy with logits,
//   dice = mean over the maps whose target sum is > 0 of
//          1 - (2 sum(p t) + eps) / (sum(p) + sum(t) + eps), p = sigmoid(x),
//          the other maps multiplied by 0 (so a NaN there still shows).
// maps * length elements, map i at x + i * length. The sums of one map are
// added in double precision, in a fixed order of interleaved partial sums,
// and rounded once, the maps' contributions in map order, so the results do
// not depend on how the maps are split between threads. Maps are independent: a caller may split them
// into ranges.
//
// The sigmoid and the cross-entropy are the tensor library's own at its
// instruction-set level (support/vector_math.h): the elements from
// vector_count on (counted from x) are those that its element-wise loops
// compute on their scalar fallback.
#include <cstdint>

#include "support/vector_math.h"

namespace nt {

// Per map, in double precision: the sums the two terms need.
struct HeatmapSums {
  double cross_entropy = 0;  // sum of the element-wise cross-entropy
  double probability = 0;    // sum(p)
  double overlap = 0;        // sum(p t)
  double target = 0;         // sum(t)
};

void heatmap_map_sums(const float* x, const float* t, int64_t maps, int64_t length, VectorLevel level,
                      int64_t vector_count, HeatmapSums* sums);

struct HeatmapLoss {
  float bce, dice;
};

// The two terms from the sums of every map; elements = maps * length.
HeatmapLoss heatmap_loss_from_sums(const HeatmapSums* sums, int64_t maps, int64_t length, double eps);

// grad = g_bce * d bce / dx + g_dice * d dice / dx for the maps [0, maps) of
// a call over total_maps maps of total_maps * length elements; sums are the
// maps' own (as heatmap_map_sums gave them) and positive_maps the number of
// maps with a target sum > 0 in the whole call. A null g_bce or g_dice: no
// gradient reaches that term (not even a zero times a NaN).
void heatmap_loss_backward(const float* x, const float* t, int64_t maps, int64_t length, VectorLevel level,
                           int64_t vector_count, const HeatmapSums* sums, int64_t total_maps, int64_t positive_maps,
                           double eps, const float* g_bce, const float* g_dice, float* grad);

}  // namespace nt
