#include "support/matching_cost.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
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

// Per instance t, the first instance u <= t whose label, valid mask and
// vertices are bitwise those of t (t itself when none is).
std::vector<int64_t> first_copies(const float* gt_points, const bool* gt_valid, const int64_t* gt_labels,
                                  int64_t slots, const int64_t* instances, int64_t count) {
  auto same = [&](int64_t a, int64_t b) {
    return gt_labels[a] == gt_labels[b] &&
           std::memcmp(gt_valid + a * slots, gt_valid + b * slots, static_cast<size_t>(slots) * sizeof(bool)) == 0 &&
           std::memcmp(gt_points + a * slots * 2, gt_points + b * slots * 2,
                       static_cast<size_t>(slots) * 2 * sizeof(float)) == 0;
  };
  auto hash = [&](int64_t a) {
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(gt_labels[a]);
    const auto mix = [&h](const void* data, size_t bytes) {
      const unsigned char* c = static_cast<const unsigned char*>(data);
      for (size_t i = 0; i < bytes; ++i) h = (h ^ c[i]) * 1099511628211ull;
    };
    mix(gt_valid + a * slots, static_cast<size_t>(slots) * sizeof(bool));
    mix(gt_points + a * slots * 2, static_cast<size_t>(slots) * 2 * sizeof(float));
    return h;
  };
  std::vector<int64_t> first(count);
  std::unordered_multimap<uint64_t, int64_t> seen;
  for (int64_t t = 0; t < count; ++t) {
    const uint64_t h = hash(instances[t]);
    first[t] = t;
    for (auto [it, end] = seen.equal_range(h); it != end; ++it)
      if (same(instances[it->second], instances[t])) {
        first[t] = it->second;
        break;
      }
    if (first[t] == t) seen.emplace(h, t);
  }
  return first;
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
  // An instance whose label, valid slots and vertices repeat an earlier one's
  // bit for bit (as the copies of one-to-many matching do) has that one's
  // costs: they are copied, not computed again.
  const std::vector<int64_t> first = first_copies(gt_points, gt_valid, gt_labels, slots, instances, count);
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
      if (first[t] != t) {
        reversed_q[t] = reversed_q[first[t]];
        cost_q[t] = cost_q[first[t]];
        continue;
      }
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
