#pragma once
// Matching costs of one image between the queries of a polyline detector and
// the image's real instances: a focal class cost plus the smaller mean vertex
// L1 of the two vertex orders.
#include <cstdint>

namespace nt {

struct MatchingCostWeights {
  float cost_class;
  float cost_point;
  float focal_alpha;
  float focal_gamma;
};

// The focal class cost of one logit: alpha (1-p)^gamma (-log(p + 1e-8)) minus
// (1-alpha) p^gamma (-log(1 - p + 1e-8)), p = sigmoid(logit), in fp32.
float focal_class_cost(float logit, float alpha, float gamma);

// Costs of one image, row-major (queries x instances).
//   logits      (queries, classes)
//   points      (queries, slots, 2)
//   gt_points   (G, slots, 2), gt_valid (G, slots), gt_labels (G): the image's
//               instance slots; labels are class ids 1..classes
//   instances   indices into the G slots of the instances to cost (callers
//               check their labels first: they are read unchecked)
// cost[q * count + t] = cost_class * class + cost_point * min(fwd, rev), and
// reversed[...] = rev < fwd, fwd and rev being the L1 over the instance's valid
// slots against its vertices as given and in reversed order, each divided by
// max(valid slots, 1). The reversed order puts slot n-1-i at slot i < n and
// slot 0 at the slots from n on, n being the instance's valid slot count.
// Instances that are bitwise copies of an earlier one (label, valid slots,
// vertices) get its column without computing it again.
void polyline_matching_costs(const float* logits, const float* points, int64_t queries,
                             int64_t classes, int64_t slots, const float* gt_points,
                             const bool* gt_valid, const int64_t* gt_labels,
                             const int64_t* instances, int64_t count,
                             const MatchingCostWeights& weights, float* cost, bool* reversed);

}  // namespace nt
