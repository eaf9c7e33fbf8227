#include "support/matching_cost.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nt {

namespace {

// x^gamma; the usual gamma 2 as a product, as the tensor library does it.
float focal_power(float x, float gamma) { return gamma == 2.0f ? x * x : std::pow(x, gamma); }

// Sums |p[t] - f[t]| and |p[t] - r[t]| over t < count in one pass, four
// independent lanes each, so that the compiler can vectorise it without
// reordering any one sum.
void l1_sums(const float* p, const float* f, const float* r, int64_t count, float& sum_f,
             float& sum_r) {
  float lane_f[4] = {0.0f, 0.0f, 0.0f, 0.0f}, lane_r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int64_t t = 0;
  for (; t + 4 <= count; t += 4)
    for (int u = 0; u < 4; ++u) {
      lane_f[u] += std::fabs(p[t + u] - f[t + u]);
      lane_r[u] += std::fabs(p[t + u] - r[t + u]);
    }
  for (; t < count; ++t) {
    lane_f[0] += std::fabs(p[t] - f[t]);
    lane_r[0] += std::fabs(p[t] - r[t]);
  }
  sum_f = (lane_f[0] + lane_f[1]) + (lane_f[2] + lane_f[3]);
  sum_r = (lane_r[0] + lane_r[1]) + (lane_r[2] + lane_r[3]);
}

}  // namespace

float focal_class_cost(float logit, float alpha, float gamma) {
  const float p = 1.0f / (1.0f + std::exp(-logit));
  const float pos = alpha * focal_power(1.0f - p, gamma) * -std::log(p + 1e-8f);
  const float neg = (1.0f - alpha) * focal_power(p, gamma) * -std::log(1.0f - p + 1e-8f);
  return pos - neg;
}

void polyline_matching_costs(const float* logits, const float* points, int64_t queries,
                             int64_t classes, int64_t slots, const float* gt_points,
                             const bool* gt_valid, const int64_t* gt_labels,
                             const int64_t* instances, int64_t count,
                             const MatchingCostWeights& weights, float* cost, bool* reversed) {
  if (queries == 0 || count == 0) return;
  // Per instance, the coordinates of its valid slots in both vertex orders, laid
  // out contiguously, so the query loop reads only the valid slots; for an
  // instance whose valid slots are not a prefix the query's vertices at those
  // slots are gathered first.
  std::vector<int64_t> valid_slot(count * slots), valid_count(count);
  std::vector<bool> is_prefix(count);
  std::vector<float> fwd(count * slots * 2), rev(count * slots * 2);
  // The distinct classes of the instances, so class costs are computed once
  // per query and class.
  std::vector<int64_t> class_column(count), class_of_column, column_of_class(classes, -1);
  for (int64_t t = 0; t < count; ++t) {
    const int64_t slot = instances[t];
    const float* g = gt_points + slot * slots * 2;
    const bool* valid = gt_valid + slot * slots;
    int64_t n = 0;
    for (int64_t s = 0; s < slots; ++s) n += valid[s] ? 1 : 0;
    int64_t k = 0;
    for (int64_t s = 0; s < slots; ++s) {
      if (!valid[s]) continue;
      const int64_t partner = s < n ? n - 1 - s : 0;
      valid_slot[t * slots + k] = s;
      float* f = &fwd[(t * slots + k) * 2];
      float* r = &rev[(t * slots + k) * 2];
      f[0] = g[s * 2];
      f[1] = g[s * 2 + 1];
      r[0] = g[partner * 2];
      r[1] = g[partner * 2 + 1];
      ++k;
    }
    valid_count[t] = n;
    is_prefix[t] = n == 0 || valid_slot[t * slots + n - 1] == n - 1;
    const int64_t c = gt_labels[slot] - 1;
    if (column_of_class[c] < 0) {
      column_of_class[c] = static_cast<int64_t>(class_of_column.size());
      class_of_column.push_back(c);
    }
    class_column[t] = column_of_class[c];
  }
  const int64_t used = static_cast<int64_t>(class_of_column.size());
  std::vector<float> class_cost(used), gathered(slots * 2);
  for (int64_t q = 0; q < queries; ++q) {
    const float* lq = logits + q * classes;
    for (int64_t u = 0; u < used; ++u)
      class_cost[u] = focal_class_cost(lq[class_of_column[u]], weights.focal_alpha, weights.focal_gamma);
    const float* p = points + q * slots * 2;
    float* cost_q = cost + q * count;
    bool* reversed_q = reversed + q * count;
    for (int64_t t = 0; t < count; ++t) {
      const int64_t n = valid_count[t];
      const float* pv = p;
      if (!is_prefix[t]) {
        const int64_t* vs = &valid_slot[t * slots];
        for (int64_t k = 0; k < n; ++k) {
          gathered[k * 2] = p[vs[k] * 2];
          gathered[k * 2 + 1] = p[vs[k] * 2 + 1];
        }
        pv = gathered.data();
      }
      float sum_fwd, sum_rev;
      l1_sums(pv, &fwd[t * slots * 2], &rev[t * slots * 2], n * 2, sum_fwd, sum_rev);
      const float divisor = static_cast<float>(std::max<int64_t>(n, 1));
      sum_fwd /= divisor;
      sum_rev /= divisor;
      const bool take_rev = sum_rev < sum_fwd;
      reversed_q[t] = take_rev;
      cost_q[t] = weights.cost_class * class_cost[class_column[t]] +
                  weights.cost_point * (take_rev ? sum_rev : sum_fwd);
    }
  }
}

}  // namespace nt
