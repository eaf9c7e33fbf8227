#include "support/lsap.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nt {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The helpers marked target_clones are built for AVX2 as well as for the
// baseline, over GCC vector types (which the baseline build emulates); they
// give the same results in both builds. The vector helpers are internal and
// inlined, so the calling convention GCC warns about for 32-byte vectors
// outside AVX code never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef uint32_t Bits8 __attribute__((vector_size(8 * sizeof(uint32_t))));
typedef double Distances __attribute__((vector_size(4 * sizeof(double))));
typedef int64_t DistanceMask __attribute__((vector_size(4 * sizeof(double))));
typedef float Costs4 __attribute__((vector_size(4 * sizeof(float))));
typedef int32_t Rows4 __attribute__((vector_size(4 * sizeof(int32_t))));

template <typename V, typename T>
V load_vector(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V, typename T>
void store_vector(const V& v, T* p) {
  std::memcpy(p, &v, sizeof v);
}

__attribute__((target_clones("avx2", "default"))) bool all_finite(const float* cost, int64_t count) {
  // Exponent bits all set means an infinity or a NaN.
  const uint32_t exponent = 0x7f800000u;
  Bits8 bad = {};
  int64_t t = 0;
  for (; t + 8 <= count; t += 8) bad |= (load_vector<Bits8>(cost + t) & exponent) == exponent;
  uint32_t any = 0;
  for (int k = 0; k < 8; ++k) any |= bad[k];
  for (; t < count; ++t) {
    uint32_t bits;
    std::memcpy(&bits, cost + t, sizeof bits);
    any |= (bits & exponent) == exponent;
  }
  return any == 0;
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

// The least d[j] over j < m that is not minus infinity (a scanned sink).
__attribute__((target_clones("avx2", "default"))) double least_unscanned(const double* d, int m) {
  const Distances infinite = {kInf, kInf, kInf, kInf};
  Distances lowest = infinite;
  int j = 0;
  for (; j + 4 <= m; j += 4) {
    const Distances dj = load_vector<Distances>(d + j);
    const Distances candidate = dj > -kInf ? dj : infinite;
    lowest = candidate < lowest ? candidate : lowest;
  }
  double least = std::min(std::min(lowest[0], lowest[1]), std::min(lowest[2], lowest[3]));
  for (; j < m; ++j)
    if (d[j] > -kInf) least = std::min(least, d[j]);
  return least;
}

// Lowers d[j] to c[j] - v[j] + offset for j < m, recording row i as pred[j]
// where it does. A scanned sink's d[j] is minus infinity, so nothing lowers
// it. Branch-free (which sinks improve is close to random); the AVX2 build
// does the same operations, so it gives the same values.
__attribute__((target_clones("avx2", "default"))) void relax_through_row(const float* c, const double* v, double offset,
                                                                         int i, int m, double* d, int* pred) {
  int j = 0;
  for (; j + 4 <= m; j += 4) {
    const Distances r =
        __builtin_convertvector(load_vector<Costs4>(c + j), Distances) - load_vector<Distances>(v + j) + offset;
    const Distances dj = load_vector<Distances>(d + j);
    const DistanceMask better = r < dj;
    store_vector(better ? r : dj, d + j);
    const Rows4 take = __builtin_convertvector(better, Rows4);
    store_vector((load_vector<Rows4>(pred + j) & ~take) | (i & take), pred + j);
  }
  for (; j < m; ++j) {
    const double r = c[j] - v[j] + offset;
    if (r < d[j]) {
      d[j] = r;
      pred[j] = i;
    }
  }
}

// Minimum-cost assignment of n rows to m sinks where sink j takes up to
// capacity[j] rows (the capacities sum to at least n) and every row is
// assigned. One search per row, from the row to the nearest sink with room,
// over reduced costs c[i][j] - v[j] - u[i], u[i] kept implicit as
// c[i][j] - v[j] for the sink j of row i. As in Solver, prices fall only for
// full sinks, so a sink with room keeps price 0, the highest. The sinks are
// few (the distinct columns), so the searches index them directly.
class CapacitySolver {
 public:
  CapacitySolver(const float* cost, int n, int m, const int* capacity)
      : c_(cost),
        n_(n),
        m_(m),
        capacity_(capacity, capacity + m),
        v_(m, 0.0),
        first_(m + 1, 0),
        load_(m, 0),
        sink_of_(n, -1),
        seen_(n, 0),
        d_(m),
        pred_(m),
        final_(m) {
    for (int j = 0; j < m; ++j) first_[j + 1] = first_[j] + capacity[j];
    rows_.resize(static_cast<size_t>(first_[m]));
  }

  // Rows with the cheapest entries search first: they take their sinks with
  // short searches, and the rows after them displace fewer.
  void run() {
    std::vector<float> least(n_);
    std::vector<int> order(n_);
    for (int i = 0; i < n_; ++i) {
      least[i] = *std::min_element(row(i), row(i) + m_);
      order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return least[a] < least[b]; });
    for (int i : order) augment(i);
  }

  int sink_of(int i) const { return sink_of_[i]; }

 private:
  const float* row(int i) const { return c_ + static_cast<int64_t>(i) * m_; }
  bool has_room(int j) const { return load_[j] < capacity_[j]; }

  void relax(int i, double offset) { relax_through_row(row(i), v_.data(), offset, i, m_, d_.data(), pred_.data()); }

  // The unscanned sink of least distance: among equals the last with room,
  // else the first.
  int nearest() const {
    const double lowest = least_unscanned(d_.data(), m_);
    for (int j = m_ - 1; j >= 0; --j)
      if (d_[j] == lowest && has_room(j)) return j;
    int j = 0;
    while (d_[j] != lowest) ++j;
    return j;
  }

  // One Dijkstra search from free row f. Scanning a full sink reaches every
  // row assigned to it, each of which could move to another sink.
  void augment(int f) {
    ++epoch_;
    seen_[f] = epoch_;
    std::fill(d_.begin(), d_.end(), kInf);
    relax(f, 0.0);
    std::vector<int>& order = order_;
    order.clear();
    int j = nearest();
    while (!has_room(j)) {
      const double dj = d_[j];
      final_[j] = dj;
      d_[j] = -kInf;
      order.push_back(j);
      for (int t = first_[j]; t < first_[j] + load_[j]; ++t) {
        const int i = rows_[t];
        if (seen_[i] == epoch_) continue;
        seen_[i] = epoch_;
        relax(i, dj - (row(i)[j] - v_[j]));
      }
      j = nearest();
    }
    const double lowest = d_[j];
    for (int k : order) v_[k] += final_[k] - lowest;
    // Along the path each row moves to the sink that reached it; the row that
    // leaves a full sink frees its place for the next.
    while (true) {
      const int i = pred_[j];
      const int from = sink_of_[i];
      place(i, j);
      if (i == f) break;
      remove(i, from);
      j = from;
    }
  }

  void place(int i, int j) {
    rows_[first_[j] + load_[j]++] = i;
    sink_of_[i] = j;
  }

  void remove(int i, int j) {
    int* r = &rows_[first_[j]];
    const int last = --load_[j];
    for (int k = 0; k < last; ++k)
      if (r[k] == i) {
        r[k] = r[last];
        break;
      }
  }

  const float* c_;
  int n_, m_;
  std::vector<int> capacity_;
  std::vector<double> v_;
  // Rows of sink j: rows_[first_[j] .. first_[j] + load_[j]).
  std::vector<int> first_, load_, rows_, sink_of_;
  // Per search: the search that last reached each row, the sinks' distances,
  // predecessor rows and final distances once scanned, and the scanned
  // sinks in order.
  std::vector<unsigned> seen_;
  unsigned epoch_ = 0;
  std::vector<double> d_;
  std::vector<int> pred_;
  std::vector<double> final_;
  std::vector<int> order_;
};

// The columns of a row-major rows x cols matrix, grouped into sets of
// bitwise-identical columns. Groups are ordered by their first column and
// list their columns in ascending order.
struct ColumnCopies {
  std::vector<int> first_member;  // per group, its start in `members`
  std::vector<int> members;
  int groups() const { return static_cast<int>(first_member.size()) - 1; }
  int size(int g) const { return first_member[g + 1] - first_member[g]; }
  int column(int g, int k) const { return members[first_member[g] + k]; }
};

// A 32-bit FNV-1a hash of every column of a row-major matrix, updated row
// by row so that the loop runs along memory.
__attribute__((target_clones("avx2", "default"))) void hash_columns(const float* cost, int rows, int cols,
                                                                    uint32_t* hash) {
  for (int j = 0; j < cols; ++j) hash[j] = 2166136261u;
  for (int i = 0; i < rows; ++i) {
    const float* ci = cost + static_cast<int64_t>(i) * cols;
    int j = 0;
    for (; j + 8 <= cols; j += 8)
      store_vector((load_vector<Bits8>(hash + j) ^ load_vector<Bits8>(ci + j)) * 16777619u, hash + j);
    for (; j < cols; ++j) {
      uint32_t bits;
      std::memcpy(&bits, ci + j, sizeof bits);
      hash[j] = (hash[j] ^ bits) * 16777619u;
    }
  }
}

ColumnCopies column_copies(const float* cost, int rows, int cols) {
  // Columns of equal hashes are then compared in full.
  std::vector<uint32_t> hash(cols);
  hash_columns(cost, rows, cols, hash.data());
  std::vector<int> order(cols);
  for (int j = 0; j < cols; ++j) order[j] = j;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return hash[a] != hash[b] ? hash[a] < hash[b] : a < b; });
  auto same = [&](int a, int b) {
    for (int i = 0; i < rows; ++i) {
      const float* ci = cost + static_cast<int64_t>(i) * cols;
      if (std::memcmp(ci + a, ci + b, sizeof(float)) != 0) return false;
    }
    return true;
  };
  // Within a run of equal hashes each column joins the first earlier column
  // it equals; group_of is indexed by column.
  std::vector<int> group_of(cols, -1), leaders;
  for (int start = 0; start < cols;) {
    int end = start;
    while (end < cols && hash[order[end]] == hash[order[start]]) ++end;
    for (int k = start; k < end; ++k) {
      const int j = order[k];
      for (int l = start; l < k && group_of[j] < 0; ++l)
        if (group_of[order[l]] == order[l] && same(order[l], j)) group_of[j] = order[l];
      if (group_of[j] < 0) group_of[j] = j;
    }
    start = end;
  }
  // Leaders in column order become groups 0, 1, ...; members by column.
  std::vector<int> index(cols, -1), count;
  for (int j = 0; j < cols; ++j)
    if (group_of[j] == j) {
      index[j] = static_cast<int>(count.size());
      count.push_back(0);
    }
  for (int j = 0; j < cols; ++j) ++count[index[group_of[j]]];
  ColumnCopies out;
  out.first_member.assign(count.size() + 1, 0);
  for (size_t g = 0; g < count.size(); ++g) out.first_member[g + 1] = out.first_member[g] + count[g];
  out.members.resize(cols);
  std::vector<int> fill(out.first_member.begin(), out.first_member.end() - 1);
  for (int j = 0; j < cols; ++j) out.members[fill[index[group_of[j]]]++] = j;
  return out;
}

// The assignment with the copies of each column solved as one column of that
// capacity. Every row is assigned: to a group of columns or, when the
// columns are fewer than the rows, to one spare column that takes the rows
// left out. Any constant cost would do for it (every row pays it or a real
// cost); the mean cost makes it an ordinary choice, so that the searches that
// end there stop early. Each group then hands its columns to the rows it
// received in ascending order.
void solve_with_copies(const float* cost, int rows, int cols, const ColumnCopies& copies, int64_t* col_for_row) {
  const int groups = copies.groups();
  const int spare = std::max(rows - cols, 0);
  const int sinks = groups + (spare > 0 ? 1 : 0);
  std::vector<float> distinct(static_cast<size_t>(rows) * sinks);
  double sum = 0.0;
  for (int i = 0; i < rows; ++i)
    for (int g = 0; g < groups; ++g) {
      const float c = cost[static_cast<int64_t>(i) * cols + copies.column(g, 0)];
      distinct[static_cast<size_t>(i) * sinks + g] = c;
      sum += c;
    }
  if (spare > 0) {
    const float mean = static_cast<float>(sum / (static_cast<double>(rows) * groups));
    for (int i = 0; i < rows; ++i) distinct[static_cast<size_t>(i) * sinks + groups] = mean;
  }
  std::vector<int> capacity(sinks, spare);
  for (int g = 0; g < groups; ++g) capacity[g] = copies.size(g);
  CapacitySolver solver(distinct.data(), rows, sinks, capacity.data());
  solver.run();
  std::vector<int> handed(groups, 0);
  for (int i = 0; i < rows; ++i) {
    const int g = solver.sink_of(i);
    if (g < groups) col_for_row[i] = copies.column(g, handed[g]++);
  }
}

}  // namespace

bool solve_assignment(const float* cost, int64_t rows, int64_t cols, int64_t* col_for_row,
                      const AssignmentOptions& options) {
  if (!all_finite(cost, rows * cols)) return false;
  for (int64_t r = 0; r < rows; ++r) col_for_row[r] = -1;
  if (rows == 0 || cols == 0) return true;
  if (rows > std::numeric_limits<int>::max() || cols > std::numeric_limits<int>::max())
    throw std::length_error("assignment: cost matrix too large");
  if (options.merge_copies) {
    const ColumnCopies copies = column_copies(cost, static_cast<int>(rows), static_cast<int>(cols));
    if (copies.groups() < cols) {
      solve_with_copies(cost, static_cast<int>(rows), static_cast<int>(cols), copies, col_for_row);
      return true;
    }
  }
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
