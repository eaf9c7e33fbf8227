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

// Queries are costed a block at a time, one vector lane each. The vector
// helpers below are internal and inlined, so the calling convention that
// GCC warns about for 32-byte vectors outside AVX code never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
constexpr int64_t kBlock = 8;
typedef float Lanes __attribute__((vector_size(kBlock * sizeof(float))));
typedef int32_t LaneMask __attribute__((vector_size(kBlock * sizeof(float))));

Lanes load_lanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Lanes abs_lanes(const Lanes& value) {
  LaneMask bits;
  std::memcpy(&bits, &value, sizeof bits);
  bits &= 0x7fffffff;
  Lanes out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// One instance against a block of kBlock queries: the costs and reversal
// flags of the block. p[e] is row rows[e] of the transposed query points,
// f[e] and r[e] the instance's valid coordinates (e < count) in both vertex
// orders. Each lane sums |p[e] - f[e]| (and |p[e] - r[e]|) as a four-way
// split of the coordinate sequence: e mod 4 for the whole groups of four, the
// remainder onto the first part, then (s0 + s1) + (s2 + s3), so a query's
// cost does not depend on the block it is in. Built for AVX2 as well, without
// FMA, so every build rounds alike.
__attribute__((target_clones("avx2", "default"))) void block_costs(const float* transposed, int64_t stride,
                                                                   const int64_t* rows, const float* f, const float* r,
                                                                   int64_t count, float divisor,
                                                                   const float* class_cost, float cost_class,
                                                                   float cost_point, float* cost, int32_t* take_rev) {
  Lanes f0 = {}, f1 = {}, f2 = {}, f3 = {}, r0 = {}, r1 = {}, r2 = {}, r3 = {};
  int64_t e = 0;
  for (; e + 4 <= count; e += 4) {
    const Lanes p0 = load_lanes(transposed + rows[e] * stride), p1 = load_lanes(transposed + rows[e + 1] * stride);
    const Lanes p2 = load_lanes(transposed + rows[e + 2] * stride), p3 = load_lanes(transposed + rows[e + 3] * stride);
    f0 += abs_lanes(p0 - f[e]);
    f1 += abs_lanes(p1 - f[e + 1]);
    f2 += abs_lanes(p2 - f[e + 2]);
    f3 += abs_lanes(p3 - f[e + 3]);
    r0 += abs_lanes(p0 - r[e]);
    r1 += abs_lanes(p1 - r[e + 1]);
    r2 += abs_lanes(p2 - r[e + 2]);
    r3 += abs_lanes(p3 - r[e + 3]);
  }
  for (; e < count; ++e) {
    const Lanes p = load_lanes(transposed + rows[e] * stride);
    f0 += abs_lanes(p - f[e]);
    r0 += abs_lanes(p - r[e]);
  }
  const Lanes fwd = ((f0 + f1) + (f2 + f3)) / divisor, rev = ((r0 + r1) + (r2 + r3)) / divisor;
  const LaneMask reversed = rev < fwd;
  const Lanes point = reversed ? rev : fwd;
  const Lanes total = cost_class * load_lanes(class_cost) + cost_point * point;
  std::memcpy(cost, &total, sizeof total);
  std::memcpy(take_rev, &reversed, sizeof reversed);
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
    // Eight bytes a step; the last step takes what is left.
    const auto mix = [&h](const void* data, size_t bytes) {
      const unsigned char* c = static_cast<const unsigned char*>(data);
      for (size_t i = 0; i < bytes; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, c + i, std::min<size_t>(8, bytes - i));
        h = (h ^ word) * 1099511628211ull;
      }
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
  // out contiguously, with the row of the transposed query points that each
  // is compared with.
  std::vector<int64_t> row_of(count * slots * 2), valid_count(count);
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
      const int64_t e = (t * slots + k) * 2;
      row_of[e] = s * 2;
      row_of[e + 1] = s * 2 + 1;
      fwd[e] = g[s * 2];
      fwd[e + 1] = g[s * 2 + 1];
      rev[e] = g[partner * 2];
      rev[e + 1] = g[partner * 2 + 1];
      ++k;
    }
    valid_count[t] = n;
    const int64_t c = gt_labels[slot] - 1;
    if (column_of_class[c] < 0) {
      column_of_class[c] = static_cast<int64_t>(class_of_column.size());
      class_of_column.push_back(c);
    }
    class_column[t] = column_of_class[c];
  }
  const int64_t used = static_cast<int64_t>(class_of_column.size());
  // Query points transposed to (slot, coordinate) x query, the query axis
  // padded to whole blocks, and the class costs as (class, query).
  const int64_t stride = (queries + kBlock - 1) / kBlock * kBlock;
  std::vector<float> transposed(slots * 2 * stride, 0.0f), class_cost(used * stride, 0.0f);
  for (int64_t q = 0; q < queries; ++q) {
    const float* p = points + q * slots * 2;
    for (int64_t e = 0; e < slots * 2; ++e) transposed[e * stride + q] = p[e];
    const float* lq = logits + q * classes;
    for (int64_t u = 0; u < used; ++u)
      class_cost[u * stride + q] = focal_class_cost(lq[class_of_column[u]], weights.focal_alpha, weights.focal_gamma);
  }
  float block_cost[kBlock];
  int32_t block_rev[kBlock];
  for (int64_t t = 0; t < count; ++t) {
    if (first[t] != t) continue;
    const float divisor = static_cast<float>(std::max<int64_t>(valid_count[t], 1));
    const float* cc = &class_cost[class_column[t] * stride];
    for (int64_t q0 = 0; q0 < queries; q0 += kBlock) {
      block_costs(transposed.data() + q0, stride, &row_of[t * slots * 2], &fwd[t * slots * 2], &rev[t * slots * 2],
                  valid_count[t] * 2, divisor, cc + q0, weights.cost_class, weights.cost_point, block_cost, block_rev);
      for (int64_t w = 0; w < std::min(kBlock, queries - q0); ++w) {
        reversed[(q0 + w) * count + t] = block_rev[w] != 0;
        cost[(q0 + w) * count + t] = block_cost[w];
      }
    }
  }
  for (int64_t t = 0; t < count; ++t) {
    if (first[t] == t) continue;
    for (int64_t q = 0; q < queries; ++q) {
      reversed[q * count + t] = reversed[q * count + first[t]];
      cost[q * count + t] = cost[q * count + first[t]];
    }
  }
}

}  // namespace nt
