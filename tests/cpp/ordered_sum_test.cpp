#include "support/ordered_sum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Small integers add exactly in any order: every element is summed once,
// whatever the row length, stride and cascade level.
TEST(OrderedSum, SumsEveryElementOnceForEveryLengthAndStride) {
  for (int64_t stride : {1, 2, 3}) {
    for (int64_t n = 0; n <= 2100; n += (n < 300 ? 1 : 97)) {
      std::vector<float> f(n * stride, -1000.0f);
      std::vector<double> d(n * stride, -1000.0);
      int64_t expected = 0;
      for (int64_t i = 0; i < n; ++i) {
        f[i * stride] = static_cast<float>(i % 7 + 1);
        d[i * stride] = static_cast<double>(i % 5 + 1);
        expected += i % 7 + 1;
      }
      EXPECT_EQ(nt::ordered_sum(f.data(), n, stride), static_cast<float>(expected)) << n << " " << stride;
      int64_t expected_d = 0;
      for (int64_t i = 0; i < n; ++i) expected_d += i % 5 + 1;
      EXPECT_EQ(nt::ordered_sum(d.data(), n, stride), static_cast<double>(expected_d)) << n << " " << stride;
    }
  }
}

TEST(OrderedSum, ZerosGivePositiveZeroAndNonFiniteValuesPropagate) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> zeros(37, -0.0f);
  EXPECT_FALSE(std::signbit(nt::ordered_sum(zeros.data(), 37, 1)));
  EXPECT_FALSE(std::signbit(nt::ordered_sum(zeros.data(), 3, 1)));
  std::vector<float> v(50, 1.0f);
  v[33] = inf;
  EXPECT_EQ(nt::ordered_sum(v.data(), 50, 1), inf);
  v[7] = -inf;
  EXPECT_TRUE(std::isnan(nt::ordered_sum(v.data(), 50, 1)));
  v[7] = std::nanf("");
  v[33] = 1.0f;
  EXPECT_TRUE(std::isnan(nt::ordered_sum(v.data(), 50, 1)));
}

// Rounding follows the grouping: eight lanes of vectors summed apart, the
// leftover values first, the lanes last. 2^24 + 1 is not an fp32 number, so a
// left-to-right sum would lose the ones that this grouping keeps.
TEST(OrderedSum, GroupsLikeTheVectorisedLibrarySum) {
  std::vector<float> v(9, 1.0f);
  v[0] = 16777216.0f;  // 2^24, lane 0 of the only vector
  v[8] = 1.0f;         // leftover, added first
  // leftover 1, then lanes 2^24, 1, ..., 1: (1 + 2^24) rounds to 2^24, and each
  // following 1 is lost again.
  EXPECT_EQ(nt::ordered_sum(v.data(), 9, 1), 16777216.0f);
  std::vector<float> w(9, 1.0f);
  w[7] = 16777216.0f;  // the last lane: the seven ones before it are summed to 8 first
  EXPECT_EQ(nt::ordered_sum(w.data(), 9, 1), 16777224.0f);
}

}  // namespace
