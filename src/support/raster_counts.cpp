#include "support/raster_counts.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "support/raster_element.h"

namespace nt {

namespace {

// Cells x0 .. x1 (inclusive) of row y.
struct Run {
  int32_t y, x0, x1;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Words = std::unique_ptr<uint64_t[], FreeDeleter>;

// calloc: the pages of a large block are zeroed by the system when first
// touched, so a sparse canvas costs what it touches.
Words zeroed_words(uint64_t bits) {
  void* p = std::calloc(static_cast<size_t>((bits + 63) / 64), sizeof(uint64_t));
  if (!p && bits) throw std::bad_alloc();
  return Words(static_cast<uint64_t*>(p));
}

// Sets bits lo .. hi (inclusive).
inline void set_bits(uint64_t* w, uint64_t lo, uint64_t hi) {
  const uint64_t first = lo >> 6, last = hi >> 6;
  const uint64_t head = ~uint64_t(0) << (lo & 63), tail = ~uint64_t(0) >> (63 - (hi & 63));
  if (first == last) {
    w[first] |= head & tail;
    return;
  }
  w[first] |= head;
  for (uint64_t i = first + 1; i < last; ++i) w[i] = ~uint64_t(0);
  w[last] |= tail;
}

// Number of set bits among lo .. hi (inclusive).
inline int64_t count_bits(const uint64_t* w, uint64_t lo, uint64_t hi) {
  const uint64_t first = lo >> 6, last = hi >> 6;
  const uint64_t head = ~uint64_t(0) << (lo & 63), tail = ~uint64_t(0) >> (63 - (hi & 63));
  if (first == last) return __builtin_popcountll(w[first] & head & tail);
  int64_t n = __builtin_popcountll(w[first] & head) + __builtin_popcountll(w[last] & tail);
  for (uint64_t i = first + 1; i < last; ++i) n += __builtin_popcountll(w[i]);
  return n;
}

// Work between two calls of `stop`: stamps plus the words they cover, drawn
// cells, scanned words.
constexpr int64_t kWorkPerCheck = int64_t(1) << 16;

// Ends the tasks of a call early: on request of `stop`, or when one fails.
class Halt {
 public:
  explicit Halt(const std::function<bool()>& stop) : stop_(stop) {}
  bool halted() const { return halted_.load(std::memory_order_relaxed); }
  // Counts work done; true when the task should end now.
  bool after(int64_t& work) {
    if (work < kWorkPerCheck) return halted();
    work = 0;
    return check();
  }
  bool check() {
    if (!halted() && stop_()) halted_.store(true, std::memory_order_relaxed);
    return halted();
  }
  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = e;
    halted_.store(true, std::memory_order_relaxed);
  }
  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  const std::function<bool()>& stop_;
  std::atomic<bool> halted_{false};
  std::mutex mutex_;
  std::exception_ptr error_;
};

// Runs task(0 .. n - 1), over OpenCV's threads when `spread`; a task's
// exception ends the others and is rethrown here.
template <typename Task>
void run_tasks(size_t n, bool spread, Halt& halt, const Task& task) {
  auto one = [&](size_t i) {
    if (halt.check()) return;
    try {
      task(i);
    } catch (...) {
      halt.fail(std::current_exception());
    }
  };
  if (!spread || n < 2) {
    for (size_t i = 0; i < n; ++i) one(i);
  } else {
    cv::parallel_for_(
        cv::Range(0, static_cast<int>(n)),
        [&](const cv::Range& range) {
          for (int i = range.start; i < range.end; ++i) one(static_cast<size_t>(i));
        },
        static_cast<double>(n));
  }
  halt.rethrow();
}

// A rows x cols canvas of bits, row after row without padding, and the rows
// that its lines reached.
class BitCanvas {
 public:
  BitCanvas(int rows, int cols)
      : rows_(rows), cols_(cols), words_(zeroed_words(static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols))) {}

  // Sets the cells of the lines as cv::polylines draws them (open paths,
  // thickness 1, 8-connected): each segment is OpenCV's LineIterator from its
  // left end, clipped to the canvas.
  bool draw(const Polylines& lines, Halt& halt) {
    int64_t work = 0;
    const cv::Size size(cols_, rows_);
    uint64_t* w = words_.get();
    for (size_t i = 0; i < lines.sizes.size(); ++i) {
      const cv::Point* p = lines.starts[i];
      for (int j = 1; j < lines.sizes[i]; ++j) {
        cv::LineIterator it(size, p[j - 1], p[j], 8, true);
        if (it.count <= 0) continue;
        const int first_y = it.pos().y;
        cv::Point c;
        for (int k = 0; k < it.count; ++k, ++it) {
          c = it.pos();
          const uint64_t bit = static_cast<uint64_t>(c.y) * static_cast<uint64_t>(cols_) + static_cast<uint64_t>(c.x);
          w[bit >> 6] |= uint64_t(1) << (bit & 63);
        }
        // The rows of a segment run monotonically from one end to the other.
        top_ = std::min({top_, first_y, c.y});
        bottom_ = std::max({bottom_, first_y, c.y});
        work += it.count;
        if (halt.after(work)) return false;
      }
    }
    return true;
  }

  // The runs of set cells in row-major order.
  bool runs(std::vector<Run>& out, Halt& halt) const {
    out.clear();
    if (bottom_ < top_) return true;
    const uint64_t cols = static_cast<uint64_t>(cols_);
    const uint64_t end = (static_cast<uint64_t>(bottom_) + 1) * cols;
    const uint64_t* w = words_.get();
    int64_t work = 0;
    uint64_t pos = static_cast<uint64_t>(top_) * cols;
    uint64_t row = static_cast<uint64_t>(top_), row_start = pos, row_end = pos + cols;
    // The first bit at or after `from` whose value is `one`, or `end`.
    auto next = [&](uint64_t from, bool one) {
      const uint64_t flip = one ? 0 : ~uint64_t(0);
      uint64_t i = from >> 6;
      uint64_t word = (w[i] ^ flip) & (~uint64_t(0) << (from & 63));
      while (!word) {
        if (++i << 6 >= end) return end;
        word = w[i] ^ flip;
        ++work;
      }
      return std::min(end, (i << 6) + static_cast<uint64_t>(__builtin_ctzll(word)));
    };
    while (pos < end) {
      uint64_t s = next(pos, true);
      if (s >= end) break;
      const uint64_t e = next(s, false);
      while (s < e) {  // split at row ends
        if (s >= row_end) {
          row = s / cols;
          row_start = row * cols;
          row_end = row_start + cols;
        }
        const uint64_t stop = std::min(e, row_end);
        out.push_back({static_cast<int32_t>(row), static_cast<int32_t>(s - row_start),
                       static_cast<int32_t>(stop - 1 - row_start)});
        s = stop;
      }
      pos = e;
      if (halt.after(++work)) return false;
    }
    return true;
  }

 private:
  int rows_, cols_;
  Words words_;
  int top_ = INT32_MAX, bottom_ = -1;
};

int64_t cells_in(const std::vector<Run>& runs) {
  int64_t n = 0;
  for (const Run& run : runs) n += run.x1 - run.x0 + 1;
  return n;
}

// The first run at or after row y.
std::vector<Run>::const_iterator row_begin(const std::vector<Run>& runs, int64_t y) {
  return std::lower_bound(runs.begin(), runs.end(), y, [](const Run& run, int64_t row) { return run.y < row; });
}

// Cells of `query` in rows y0 .. y1 - 1 within the element of a cell of
// `reference`. The element (half widths by row offset, `half`) is stamped
// at every reference run into a band of bits, only over the columns that
// the query occupies in each row, and the query's cells counted in it.
bool count_hits_in_band(const std::vector<Run>& query, const std::vector<Run>& reference,
                        const std::vector<int64_t>& half, int cols, int64_t y0, int64_t y1, Halt& halt,
                        int64_t& hits) {
  hits = 0;
  const auto q_begin = row_begin(query, y0), q_end = row_begin(query, y1);
  if (q_begin == q_end) return true;
  const int64_t reach = static_cast<int64_t>(half.size()) - 1;
  const int64_t band_rows = y1 - y0;
  // The query's columns by band row (empty rows: left > right).
  std::vector<int64_t> left(static_cast<size_t>(band_rows), cols), right(static_cast<size_t>(band_rows), -1);
  for (auto q = q_begin; q != q_end; ++q) {
    const size_t i = static_cast<size_t>(q->y - y0);
    left[i] = std::min<int64_t>(left[i], q->x0);
    right[i] = std::max<int64_t>(right[i], q->x1);
  }
  const Words band = zeroed_words(static_cast<uint64_t>(band_rows) * static_cast<uint64_t>(cols));
  uint64_t* w = band.get();
  int64_t work = 0;
  for (auto t = row_begin(reference, y0 - reach), t_end = row_begin(reference, y1 + reach); t != t_end; ++t) {
    const int64_t from = std::max(y0, t->y - reach) - y0, to = std::min(y1 - 1, t->y + reach) - y0;
    for (int64_t i = from; i <= to; ++i) {
      const int64_t h = half[static_cast<size_t>(std::abs(i + y0 - t->y))];
      const int64_t lo = std::max(left[static_cast<size_t>(i)], t->x0 - h);
      const int64_t hi = std::min(right[static_cast<size_t>(i)], t->x1 + h);
      if (lo > hi) continue;
      const uint64_t base = static_cast<uint64_t>(i) * static_cast<uint64_t>(cols);
      set_bits(w, base + static_cast<uint64_t>(lo), base + static_cast<uint64_t>(hi));
      work += 1 + ((hi - lo) >> 6);
    }
    if (halt.after(++work)) return false;
  }
  for (auto q = q_begin; q != q_end; ++q) {
    const uint64_t base = static_cast<uint64_t>(q->y - y0) * static_cast<uint64_t>(cols);
    hits += count_bits(w, base + static_cast<uint64_t>(q->x0), base + static_cast<uint64_t>(q->x1));
  }
  return true;
}

// A band holds about this many cells: small enough for the cache and for
// many tasks, large enough that the rows the element reaches beyond it are
// few against the band's own.
constexpr int64_t kBandCells = int64_t(1) << 17;
// Below this much work (cells, stamps) threads cost more than they save.
constexpr int64_t kSpreadWork = int64_t(1) << 16;

struct BucketRuns {
  std::vector<Run> pred, gt, tol;  // tol: empty when it is gt
  std::vector<int64_t> half;
  const std::vector<Run>& tolerance() const { return tol.empty() ? gt : tol; }
};

}  // namespace

bool count_pixels(const std::vector<BucketLines>& buckets, std::vector<PixelCounts>& counts,
                  const std::function<bool()>& stop) {
  Halt halt(stop);
  counts.assign(buckets.size(), PixelCounts());
  std::vector<BucketRuns> runs(buckets.size());

  // Draw: the prediction mask, and the ground-truth mask with the crowd lines
  // drawn over it once it is read (drawing only sets cells, so that is the
  // tolerance mask), of every bucket.
  int64_t canvas_cells = 0;
  for (const BucketLines& b : buckets) canvas_cells += int64_t(b.rows) * b.cols;
  run_tasks(2 * buckets.size(), canvas_cells >= kSpreadWork, halt, [&](size_t task) {
    const BucketLines& b = buckets[task / 2];
    BucketRuns& r = runs[task / 2];
    BitCanvas canvas(b.rows, b.cols);
    if (task % 2 == 0) {
      if (canvas.draw(b.pred, halt)) canvas.runs(r.pred, halt);
      return;
    }
    if (!canvas.draw(b.gt, halt) || !canvas.runs(r.gt, halt) || b.crowd.empty()) return;
    if (canvas.draw(b.crowd, halt)) canvas.runs(r.tol, halt);
  });
  if (halt.halted()) return false;

  // Count: bands of rows of each bucket's two comparisons.
  struct Band {
    size_t bucket;
    bool pred_side;  // pred within reach of tol, else gt within reach of pred
    int64_t y0, y1;
  };
  std::vector<Band> bands;
  int64_t stamps = 0;
  for (size_t k = 0; k < buckets.size(); ++k) {
    const BucketLines& b = buckets[k];
    BucketRuns& r = runs[k];
    counts[k].pred_total = cells_in(r.pred);
    counts[k].gt_total = cells_in(r.gt);
    r.half = ellipse_half_widths(std::max<int64_t>(b.radius, 0), b.rows, b.cols);
    const int64_t height = std::max<int64_t>(1, std::min<int64_t>(b.rows, kBandCells / b.cols));
    for (bool pred_side : {true, false}) {
      const std::vector<Run>& query = pred_side ? r.pred : r.gt;
      const std::vector<Run>& reference = pred_side ? r.tolerance() : r.pred;
      if (query.empty() || reference.empty()) continue;
      stamps += static_cast<int64_t>(reference.size() * (2 * r.half.size() - 1));
      for (int64_t y0 = query.front().y; y0 <= query.back().y; y0 += height)
        bands.push_back({k, pred_side, y0, std::min<int64_t>(y0 + height, query.back().y + 1)});
    }
  }
  std::vector<int64_t> hits(bands.size(), 0);
  run_tasks(bands.size(), stamps >= kSpreadWork, halt, [&](size_t i) {
    const Band& band = bands[i];
    const BucketRuns& r = runs[band.bucket];
    const std::vector<Run>& query = band.pred_side ? r.pred : r.gt;
    const std::vector<Run>& reference = band.pred_side ? r.tolerance() : r.pred;
    count_hits_in_band(query, reference, r.half, buckets[band.bucket].cols, band.y0, band.y1, halt, hits[i]);
  });
  if (halt.halted()) return false;
  for (size_t i = 0; i < bands.size(); ++i)
    (bands[i].pred_side ? counts[bands[i].bucket].pred_hits : counts[bands[i].bucket].gt_hits) += hits[i];
  return true;
}

}  // namespace nt
