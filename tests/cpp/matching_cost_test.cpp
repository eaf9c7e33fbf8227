#include "support/matching_cost.h"

#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
