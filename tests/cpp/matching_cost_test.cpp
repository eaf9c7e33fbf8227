#include "support/matching_cost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Three queries against four instance slots; slot 2 copies slot 0 bit for bit,
// slot 3 is slot 1 with one vertex moved.
struct Image {
  static constexpr int64_t queries = 3, classes = 2, slots = 3, instances = 4;
  std::vector<float> logits{0.5f, -1.0f, 2.0f, 0.1f, -0.3f, 1.2f};
  std::vector<float> points{0, 0, 1, 0, 2, 0, 2, 1, 1, 1, 0, 1, 0.5f, 0.5f, 1, 2, 3, 3};
  std::vector<float> gt{0, 0, 1, 0.5f, 1, 0.5f, 2, 2, 1, 1, 0, 0, 0, 0, 1, 0.5f, 1, 0.5f, 2, 2, 1, 1, 0, 0.25f};
  bool valid[instances * slots] = {true, true, false, true, true, true, true, true, false, true, true, true};
  int64_t labels[instances] = {1, 2, 1, 2};
  nt::MatchingCostWeights weights{2.0f, 5.0f, 0.25f, 2.0f};

  void costs(const std::vector<int64_t>& which, std::vector<float>& cost, std::vector<char>& reversed) const {
    const int64_t count = static_cast<int64_t>(which.size());
    cost.assign(queries * count, 0.0f);
    std::unique_ptr<bool[]> rev(new bool[queries * count]);
    nt::polyline_matching_costs(logits.data(), points.data(), queries, classes, slots, gt.data(), valid, labels,
                                which.data(), count, weights, cost.data(), rev.get());
    reversed.assign(rev.get(), rev.get() + queries * count);
  }
};

TEST(MatchingCost, CopiesOfAnInstanceGetItsColumnAndOthersTheirOwn) {
  const Image image;
  std::vector<float> all, one;
  std::vector<char> all_rev, one_rev;
  image.costs({0, 1, 2, 3}, all, all_rev);
  for (int64_t t = 0; t < 4; ++t) {
    image.costs({t}, one, one_rev);
    for (int64_t q = 0; q < Image::queries; ++q) {
      EXPECT_EQ(all[q * 4 + t], one[q]) << t << " " << q;
      EXPECT_EQ(all_rev[q * 4 + t], one_rev[q]) << t << " " << q;
    }
  }
  for (int64_t q = 0; q < Image::queries; ++q) {
    EXPECT_EQ(all[q * 4 + 2], all[q * 4 + 0]);
    EXPECT_NE(all[q * 4 + 3], all[q * 4 + 1]);  // one vertex differs
  }
}

TEST(MatchingCost, AQueryCostsTheSameBitsWhereverItStands) {
  // Queries are costed in blocks; each query alone (the first of its block)
  // must give the bits it gets among the others. Instances with every slot,
  // a scattered valid mask, one slot and none; a count of valid coordinates
  // that is not a multiple of four.
  constexpr int64_t queries = 21, classes = 3, slots = 7, instances = 5;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
  std::vector<float> logits(queries * classes), points(queries * slots * 2), gt(instances * slots * 2);
  for (float& x : logits) x = uniform(rng);
  for (float& x : points) x = uniform(rng);
  for (float& x : gt) x = uniform(rng);
  const bool valid[instances * slots] = {1, 1, 1, 1, 1, 1, 1,  1, 0, 1, 1, 0, 0, 1,  1, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0,  1, 1, 1, 0, 0, 0, 0};
  const int64_t labels[instances] = {1, 3, 2, 3, 1};
  const std::vector<int64_t> which = {0, 1, 2, 3, 4};
  const nt::MatchingCostWeights weights{1.5f, 4.0f, 0.3f, 1.5f};
  std::vector<float> all(queries * instances), one(instances);
  std::unique_ptr<bool[]> all_rev(new bool[queries * instances]), one_rev(new bool[instances]);
  nt::polyline_matching_costs(logits.data(), points.data(), queries, classes, slots, gt.data(), valid, labels,
                              which.data(), instances, weights, all.data(), all_rev.get());
  for (int64_t q = 0; q < queries; ++q) {
    nt::polyline_matching_costs(logits.data() + q * classes, points.data() + q * slots * 2, 1, classes, slots,
                                gt.data(), valid, labels, which.data(), instances, weights, one.data(), one_rev.get());
    for (int64_t t = 0; t < instances; ++t) {
      EXPECT_EQ(std::memcmp(&all[q * instances + t], &one[t], sizeof(float)), 0) << q << " " << t;
      EXPECT_EQ(all_rev[q * instances + t], one_rev[t]) << q << " " << t;
    }
  }
  // The instance without valid slots costs its class term alone.
  for (int64_t q = 0; q < queries; ++q)
    EXPECT_EQ(all[q * instances + 3],
              weights.cost_class * nt::focal_class_cost(logits[q * classes + 2], weights.focal_alpha,
                                                        weights.focal_gamma) + weights.cost_point * 0.0f);
}

}  // namespace
