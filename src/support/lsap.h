#pragma once
// Exact linear assignment over a dense cost matrix: shortest augmenting paths
// with column prices in the Jonker-Volgenant style, for rectangular matrices
// either way round. Columns that repeat another bit for bit (the tiled targets
// of one-to-many matching) are solved as one column that takes as many rows as
// it has copies, which keeps the searches short where the copies would tie.
#include <cstdint>

namespace nt {

struct AssignmentOptions {
  // Rounds of augmenting row reduction before the shortest-path searches; 0
  // leaves every row to the searches (which alone are exact).
  int reduction_passes = 2;
  // Solve bitwise-identical columns as one column with a capacity; false
  // solves every column on its own.
  bool merge_copies = true;
};

// Minimum-cost assignment of min(rows, cols) pairs, each row and each column
// at most once, over `cost` (row-major, rows x cols). col_for_row (rows
// entries) receives each row's column, or -1 for a row left out. Returns false,
// leaving col_for_row unspecified, when an entry is NaN or infinite. A matrix
// without repeated columns is solved as it stands; with them, the rows that a
// set of identical columns receives take its columns in order, the lowest row
// the lowest column.
bool solve_assignment(const float* cost, int64_t rows, int64_t cols, int64_t* col_for_row,
                      const AssignmentOptions& options = {});

}  // namespace nt
