/*
 * Tests a solver that pairs rows with columns at the least total cost, on row-major float matrices
 * of any shape. Small matrices are compared with an exhaustive search, larger ones with repeated
 * columns against the solver's own run with merge_copies off. Several assignments can share the
 * least total, so the random tests compare totals, after checked_total has confirmed that the
 * pairs form a complete assignment. Where columns repeat, the order in which the copies are handed
 * out is checked as well.
 */
#include "support/lsap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Matrix = std::vector<float>;

// The least total over every assignment of min(rows, cols) pairs, by trying
// all of them.
double brute_force_minimum(const Matrix& c, int rows, int cols) {
  // The shorter side is walked in order and each of its entries takes an unused entry of the
  // longer side, so every complete assignment is reached exactly once. A 2 x 3 matrix gives 3 * 2
  // = 6 of them.
  const bool by_rows = rows <= cols;
  const int pick = by_rows ? rows : cols, from = by_rows ? cols : rows;
  std::vector<bool> used(from, false);
  double best = std::numeric_limits<double>::infinity();
  std::vector<int> chosen(pick);
  // k runs along the shorter side and t along the longer, so row and column change places for a
  // tall matrix.
  auto at = [&](int k, int t) { return by_rows ? c[k * cols + t] : c[t * cols + k]; };
  // The lambda receives itself as an argument because its auto type is not yet known inside its
  // own body.
  auto search = [&](auto&& self, int k, double total) -> void {
    if (k == pick) {
      best = std::min(best, total);
      return;
    }
    for (int t = 0; t < from; ++t) {
      if (used[t]) continue;
      used[t] = true;
      self(self, k + 1, total + at(k, t));
      // Released on the way back, so that later branches can give t to another entry.
      used[t] = false;
    }
  };
  search(search, 0, 0.0);
  return best;
}

// Checks that the result is an assignment of min(rows, cols) pairs and
// returns its total.
double checked_total(const Matrix& c, int rows, int cols, const std::vector<int64_t>& col_for_row) {
  std::vector<bool> taken(cols, false);
  int pairs = 0;
  double total = 0.0;
  for (int i = 0; i < rows; ++i) {
    const int64_t j = col_for_row[i];
    // A negative entry marks a row left out, which is legitimate only when there are more rows
    // than columns; the pair count below catches any other.
    if (j < 0) continue;
    EXPECT_LT(j, cols);
    EXPECT_FALSE(taken[j]) << "column " << j << " assigned twice";
    taken[j] = true;
    ++pairs;
    total += c[i * cols + j];
  }
  EXPECT_EQ(pairs, std::min(rows, cols));
  return total;
}

struct RandomCase {
  const char* name;
  int levels;   // 0: continuous uniform values, else integers 0..levels-1 (ties)
  float scale;  // magnitude of the values
};

// Exhaustive comparison with the row reduction off (searches only), for one
// pass and for the default, which settles most small matrices by itself.
class SolveAssignmentRandom : public ::testing::TestWithParam<std::tuple<RandomCase, int>> {};

TEST_P(SolveAssignmentRandom, MatchesExhaustiveSearchOnEveryShape) {
  const auto [rc, passes] = GetParam();
  nt::AssignmentOptions options;
  options.reduction_passes = passes;
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  // With levels at 0 the upper bound would be -1, below the lower one, which the distribution does
  // not allow. The clamp keeps it valid although that case draws from uniform instead.
  std::uniform_int_distribution<int> level(0, std::max(rc.levels - 1, 0));
  for (int rows = 1; rows <= 7; ++rows)
    for (int cols = 1; cols <= 7; ++cols)
      for (int trial = 0; trial < 25; ++trial) {
        Matrix c(rows * cols);
        for (float& x : c) x = rc.scale * (rc.levels ? static_cast<float>(level(rng)) : uniform(rng));
        // The preset is negative, so a row the solver leaves unwritten counts as unassigned and
        // makes the pair count fall short wherever that row needed a column.
        std::vector<int64_t> col_for_row(rows, -2);
        ASSERT_TRUE(nt::solve_assignment(c.data(), rows, cols, col_for_row.data(), options));
        const double expected = brute_force_minimum(c, rows, cols);
        // For tall matrices the search adds the costs column by column and checked_total row by
        // row, so rounding can make equal assignments differ slightly. The tolerance grows with
        // the total, without which the values scaled by 1e30 could not be compared.
        EXPECT_NEAR(checked_total(c, rows, cols, col_for_row), expected,
                    1e-9 * std::max(1.0, std::fabs(expected)))
            << rows << "x" << cols << " trial " << trial;
      }
}

INSTANTIATE_TEST_SUITE_P(
    Values, SolveAssignmentRandom,
    ::testing::Combine(::testing::Values(RandomCase{"uniform", 0, 10.0f},
                                         RandomCase{"three_levels", 3, 1.0f},
                                         RandomCase{"two_levels", 2, 1.0f},
                                         RandomCase{"huge", 0, 1e30f}),
                       ::testing::Values(0, 1, 2)),
    [](const auto& info) {
      // GoogleTest needs names that are unique and made of letters, digits and underscores; the
      // first case becomes uniform_passes0.
      return std::string(std::get<0>(info.param).name) + "_passes" +
             std::to_string(std::get<1>(info.param));
    });

// Columns repeated bit for bit: the repeats of one column go to their rows in
// order, the lowest row taking the lowest column.
void expect_copies_in_row_order(const Matrix& c, int rows, int cols, const std::vector<int64_t>& col_for_row) {
  // Inverts the result into the row of each column, with -1 for a column left free.
  std::vector<int64_t> row_of(cols, -1);
  for (int i = 0; i < rows; ++i)
    if (col_for_row[i] >= 0) row_of[col_for_row[i]] = i;
  auto same = [&](int a, int b) {
    for (int i = 0; i < rows; ++i)
      if (c[i * cols + a] != c[i * cols + b]) return false;
    return true;
  };
  for (int a = 0; a < cols; ++a)
    for (int b = a + 1; b < cols; ++b) {
      if (!same(a, b)) continue;
      // When only some copies are used, they must be the lowest ones: of equal columns 0 and 3
      // with a single row to serve, column 0 is taken. Comparing every pair, not just neighbours,
      // covers copies that a shuffle has spread out.
      EXPECT_FALSE(row_of[a] < 0 && row_of[b] >= 0) << "column " << b << " taken before its copy " << a;
      if (row_of[a] >= 0 && row_of[b] >= 0) EXPECT_LT(row_of[a], row_of[b]) << a << " " << b;
    }
}

// A matrix of `distinct` random columns, column t of the result copying
// column source[t].
Matrix with_copies(const Matrix& distinct, int rows, int count, const std::vector<int>& source) {
  // With source {0, 1, 0, 1, 0}, columns 0, 2 and 4 of the result are equal, and so are 1 and 3.
  Matrix c(rows * source.size());
  for (int i = 0; i < rows; ++i)
    for (size_t t = 0; t < source.size(); ++t) c[i * source.size() + t] = distinct[i * count + source[t]];
  return c;
}

TEST(SolveAssignmentCopies, MatchesExhaustiveSearch) {
  // Copies laid block after block, as tiling does, or shuffled; values
  // continuous or on three levels, so that distinct columns tie as well.
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::uniform_int_distribution<int> level(0, 2);
  for (bool levels : {false, true})
    for (bool shuffled : {false, true})
      for (int rows = 1; rows <= 7; ++rows)
        for (int trial = 0; trial < 40; ++trial) {
          const int count = 1 + trial % 3;
          std::vector<int> source;
          // The trial number sets both the distinct columns and the copies: one column once, two
          // columns twice, or three columns twice, since a third block of three would pass the
          // limit of 7. That limit keeps the exhaustive search affordable.
          for (int k = 0; k < 1 + trial % 3 && source.size() + count <= 7; ++k)
            for (int t = 0; t < count; ++t) source.push_back(t);
          // At most six columns exist here, so the extra one still stays within seven. It makes
          // the copy counts uneven, and gives a lone column its only copy.
          if (trial % 5 == 0) source.push_back(0);  // one column with a copy more
          if (shuffled) std::shuffle(source.begin(), source.end(), rng);
          Matrix distinct(rows * count);
          for (float& x : distinct) x = levels ? static_cast<float>(level(rng)) : uniform(rng);
          const int cols = static_cast<int>(source.size());
          const Matrix c = with_copies(distinct, rows, count, source);
          std::vector<int64_t> col_for_row(rows, -2);
          ASSERT_TRUE(nt::solve_assignment(c.data(), rows, cols, col_for_row.data()));
          const double expected = brute_force_minimum(c, rows, cols);
          EXPECT_NEAR(checked_total(c, rows, cols, col_for_row), expected, 1e-9 * std::max(1.0, std::fabs(expected)))
              << rows << "x" << cols << " trial " << trial;
          expect_copies_in_row_order(c, rows, cols, col_for_row);
        }
}

// These shapes are mostly too large for exhaustive search, so the reference is the same solver
// with merge_copies off. Both results must be complete assignments of equal total, but they may
// choose different columns where costs tie.
TEST(SolveAssignmentCopies, TiledMatricesCostWhatColumnByColumnSolvingCosts) {
  // Rows to spare, exactly enough rows, and too few (the columns then compete
  // for the rows); every copy count from one to four.
  const std::tuple<int, int, int> shapes[] = {{100, 30, 3}, {90, 30, 3}, {40, 30, 3}, {100, 30, 4},
                                              {100, 25, 1}, {60, 1, 4},  {1, 5, 2}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(0.0f, 10.0f);
  for (auto [rows, count, k] : shapes)
    for (int trial = 0; trial < 6; ++trial) {
      Matrix distinct(rows * count);
      // Odd trials halve the value and round it down, so 7.3 becomes 3 and many distinct columns
      // tie in places.
      for (float& x : distinct) x = trial % 2 ? std::floor(uniform(rng) / 2.0f) : uniform(rng);
      std::vector<int> source;
      for (int r = 0; r < k; ++r)
        for (int t = 0; t < count; ++t) source.push_back(t);
      // For the shape with 90 rows this makes 91 columns, one more than the rows can serve.
      if (trial == 5) source.push_back(count - 1);  // a column with one copy more
      const int cols = static_cast<int>(source.size());
      const Matrix c = with_copies(distinct, rows, count, source);
      std::vector<int64_t> merged(rows), separate(rows);
      nt::AssignmentOptions one_by_one;
      one_by_one.merge_copies = false;
      ASSERT_TRUE(nt::solve_assignment(c.data(), rows, cols, merged.data()));
      ASSERT_TRUE(nt::solve_assignment(c.data(), rows, cols, separate.data(), one_by_one));
      const double expected = checked_total(c, rows, cols, separate);
      EXPECT_NEAR(checked_total(c, rows, cols, merged), expected, 1e-9 * std::max(1.0, std::fabs(expected)))
          << rows << "x" << cols << " trial " << trial;
      // The row order of copies is checked for the default options only, not for the run that sets
      // merge_copies to false.
      expect_copies_in_row_order(c, rows, cols, merged);
    }
}

// Every assignment costs the same here, so the test is about completeness under total ties.
// Multiples of 0.5 add exactly, 25 pairs giving 12.5.
TEST(SolveAssignment, AllEqualCostsGiveACompleteAssignment) {
  for (auto [rows, cols] : {std::pair{40, 40}, std::pair{25, 60}, std::pair{60, 25}}) {
    Matrix c(rows * cols, 0.5f);
    std::vector<int64_t> col_for_row(rows);
    ASSERT_TRUE(nt::solve_assignment(c.data(), rows, cols, col_for_row.data()));
    EXPECT_DOUBLE_EQ(checked_total(c, rows, cols, col_for_row), 0.5 * std::min(rows, cols));
  }
}

// Giving row 0 its cheapest column costs 1 + 100 = 101, while the other pairing costs 2 + 1 = 3.
TEST(SolveAssignment, GreedyChoiceIsNotTaken) {
  // Row 0's cheapest column is row 1's only good one.
  const Matrix c = {1, 2, 1, 100};
  std::vector<int64_t> col_for_row(2);
  ASSERT_TRUE(nt::solve_assignment(c.data(), 2, 2, col_for_row.data()));
  EXPECT_EQ(col_for_row, (std::vector<int64_t>{1, 0}));
}

// Row 0 with column 1 and row 1 with column 0 cost 1 + 0 = 1. Any pairing that uses row 2 costs at
// least 3, so the optimum is unique and the columns can be compared directly.
TEST(SolveAssignment, TallMatrixLeavesRowsOut) {
  const Matrix c = {5, 1, 0, 9, 3, 3};  // 3 x 2
  std::vector<int64_t> col_for_row(3);
  ASSERT_TRUE(nt::solve_assignment(c.data(), 3, 2, col_for_row.data()));
  EXPECT_EQ(col_for_row, (std::vector<int64_t>{1, 0, -1}));
}

TEST(SolveAssignment, EmptyMatrices) {
  // The 7s show that the last call, with four rows and no columns, really writes -1 for each row.
  std::vector<int64_t> col_for_row(4, 7);
  EXPECT_TRUE(nt::solve_assignment(nullptr, 0, 0, col_for_row.data()));
  EXPECT_TRUE(nt::solve_assignment(nullptr, 0, 5, col_for_row.data()));
  EXPECT_TRUE(nt::solve_assignment(nullptr, 4, 0, col_for_row.data()));
  EXPECT_EQ(col_for_row, (std::vector<int64_t>(4, -1)));
}

TEST(SolveAssignment, RejectsNonFiniteEntries) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float b : bad)
    for (int where : {0, 5, 11}) {
      // The bad value goes first, in the middle and last, and the same twelve entries are read in
      // both a wide and a tall shape.
      Matrix c(12, 1.0f);  // 3 x 4 and 4 x 3
      c[where] = b;
      std::vector<int64_t> col_for_row(4);
      EXPECT_FALSE(nt::solve_assignment(c.data(), 3, 4, col_for_row.data()));
      EXPECT_FALSE(nt::solve_assignment(c.data(), 4, 3, col_for_row.data()));
    }
}

}  // namespace
