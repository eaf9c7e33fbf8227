#include "support/lsap.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool all_finite(const float* cost, int64_t count) {
  // Exponent bits all set means an infinity or a NaN; the OR stays vectorisable.
  uint32_t bad = 0;
  for (int64_t t = 0; t < count; ++t) {
    uint32_t bits;
    std::memcpy(&bits, cost + t, sizeof bits);
    bad |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

// n <= m rows over m columns, row-major. Reduced costs are c[i][j] - v[j] - u[i]
// with u[i] kept implicit as c[i][col_of[i]] - v[col_of[i]]. Prices only ever
// fall, and only for columns that get assigned, so every free column keeps
// price 0, the highest: that is what makes the rectangular case optimal without
// padding it to a square.
class Solver {
 public:
  Solver(const float* cost, int n, int m)
      : c_(cost), n_(n), m_(m), v_(m, 0.0), col_of_(n, -1), row_of_(m, -1),
        col_(m), pred_(m), d_(m), vpos_(m), dpred_(m) {}

  void run(int reduction_passes) {
    std::vector<int> free_rows(n_);
    for (int i = 0; i < n_; ++i) free_rows[i] = i;
    if (m_ >= 2) reduce_rows(free_rows, reduction_passes);
    for (int f : free_rows) augment(f);
  }

  int col_of(int i) const { return col_of_[i]; }

 private:
  const float* row(int i) const { return c_ + static_cast<int64_t>(i) * m_; }

  // Augmenting row reduction: a free row takes its cheapest column and lowers
  // that column's price until the row is indifferent to its second choice; the
  // evicted owner continues the chain. Each pass has a step budget so
  // that near-ties cannot make it crawl; what is left goes to augment().
  void reduce_rows(std::vector<int>& free_rows, int passes) {
    std::vector<int> next;
    for (int pass = 0; pass < passes && !free_rows.empty(); ++pass) {
      next.clear();
      int64_t budget = 4 * static_cast<int64_t>(n_) + 16;
      size_t k = 0;
      int carry = -1;
      while (carry >= 0 || k < free_rows.size()) {
        int i = carry >= 0 ? carry : free_rows[k++];
        carry = -1;
        const float* ci = row(i);
        double umin = ci[0] - v_[0], usub = kInf;
        int j1 = 0, j2 = -1;
        for (int j = 1; j < m_; ++j) {
          double h = ci[j] - v_[j];
          if (h < usub) {
            if (h >= umin) {
              usub = h;
              j2 = j;
            } else {
              usub = umin;
              j2 = j1;
              umin = h;
              j1 = j;
            }
          }
        }
        int i0 = row_of_[j1];
        bool strict = umin < usub;
        if (strict) {
          v_[j1] -= usub - umin;
        } else if (i0 >= 0) {
          j1 = j2;  // equal second choice: it may be free
          i0 = row_of_[j1];
        }
        col_of_[i] = j1;
        row_of_[j1] = i;
        if (i0 >= 0) {
          col_of_[i0] = -1;
          if (strict && --budget > 0) carry = i0;
          else next.push_back(i0);
        }
      }
      free_rows.swap(next);
    }
  }

  void swap_positions(int a, int b) {
    std::swap(col_[a], col_[b]);
    std::swap(d_[a], d_[b]);
    std::swap(vpos_[a], vpos_[b]);
    std::swap(dpred_[a], dpred_[b]);
  }

  // One Dijkstra search from free row f to the nearest free column. The
  // distances, prices and predecessors are kept by position, positions
  // [0, up) being the scanned columns, so the hot loop reads them contiguously
  // and gathers only the cost row.
  void augment(int f) {
    const float* cf = row(f);
    double lowest = kInf;
    int kb = 0;
    for (int k = 0; k < m_; ++k) {
      col_[k] = k;
      vpos_[k] = v_[k];
      dpred_[k] = f;
      double dk = cf[k] - v_[k];
      d_[k] = dk;
      if (dk < lowest || (dk == lowest && row_of_[k] < 0)) {
        lowest = dk;
        kb = k;
      }
    }
    int up = 0;
    while (row_of_[col_[kb]] >= 0) {
      swap_positions(kb, up);
      const int j = col_[up];
      const double mn = lowest;
      const int i = row_of_[j];
      const float* ci = row(i);
      const double h = ci[j] - vpos_[up] - mn;
      ++up;
      lowest = kInf;
      kb = up;
      for (int k = up; k < m_; ++k) {
        const int jj = col_[k];
        const double r = ci[jj] - vpos_[k] - h;
        double dk = d_[k];
        if (r < dk) {
          d_[k] = r;
          dpred_[k] = i;
          dk = r;
        }
        if (dk < lowest || (dk == lowest && row_of_[jj] < 0)) {
          lowest = dk;
          kb = k;
        }
      }
    }
    for (int k = 0; k < up; ++k) {
      v_[col_[k]] = vpos_[k] + d_[k] - lowest;
      pred_[col_[k]] = dpred_[k];
    }
    int j = col_[kb];
    pred_[j] = dpred_[kb];
    while (true) {
      const int i = pred_[j];
      row_of_[j] = i;
      std::swap(col_of_[i], j);
      if (i == f) break;
    }
  }

  const float* c_;
  int n_, m_;
  std::vector<double> v_;
  std::vector<int> col_of_, row_of_;
  // Per-search work arrays: column at each position, predecessor row by
  // column, and by position: distance, price, predecessor row.
  std::vector<int> col_, pred_;
  std::vector<double> d_, vpos_;
  std::vector<int> dpred_;
};

}  // namespace

bool solve_assignment(const float* cost, int64_t rows, int64_t cols, int64_t* col_for_row,
                      const AssignmentOptions& options) {
  if (!all_finite(cost, rows * cols)) return false;
  for (int64_t r = 0; r < rows; ++r) col_for_row[r] = -1;
  if (rows == 0 || cols == 0) return true;
  if (rows > std::numeric_limits<int>::max() || cols > std::numeric_limits<int>::max())
    throw std::length_error("assignment: cost matrix too large");
  // The search runs over the longer side; a tall matrix is transposed first.
  const bool transposed = rows > cols;
  std::vector<float> flipped;
  const float* c = cost;
  if (transposed) {
    flipped.resize(static_cast<size_t>(rows * cols));
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t j = 0; j < cols; ++j) flipped[j * rows + i] = cost[i * cols + j];
    c = flipped.data();
  }
  const int n = static_cast<int>(transposed ? cols : rows);
  const int m = static_cast<int>(transposed ? rows : cols);
  Solver solver(c, n, m);
  solver.run(options.reduction_passes);
  for (int i = 0; i < n; ++i) {
    if (transposed) col_for_row[solver.col_of(i)] = i;
    else col_for_row[i] = solver.col_of(i);
  }
  return true;
}

}  // namespace nt
