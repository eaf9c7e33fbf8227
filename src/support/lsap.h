#pragma once
// Exact linear assignment over a dense cost matrix: shortest augmenting paths
// with column prices in the Jonker-Volgenant style, for rectangular matrices
// either way round.
#include <cstdint>

namespace nt {

struct AssignmentOptions {
  // Rounds of augmenting row reduction before the shortest-path searches; 0
  // leaves every row to the searches (which alone are exact).
  int reduction_passes = 2;
};

// Minimum-cost assignment of min(rows, cols) pairs, each row and each column
// at most once, over `cost` (row-major, rows x cols). col_for_row (rows
// entries) receives each row's column, or -1 for a row left out. Returns false,
// leaving col_for_row unspecified, when an entry is NaN or infinite.
bool solve_assignment(const float* cost, int64_t rows, int64_t cols, int64_t* col_for_row,
                      const AssignmentOptions& options = {});

}  // namespace nt
