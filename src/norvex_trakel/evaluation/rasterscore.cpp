// norvex_trakel.evaluation.rasterscore: rasterised, tolerance-buffered pixel
// precision, recall and F1 of predicted against ground-truth polylines.
// rasterize_lines_mask and dilate_mask draw and buffer NumPy masks with
// OpenCV. PixelPRF counts without whole-canvas masks: the records are read
// and sorted into buckets here, their vertices converted to grid cells once
// per add, and the four counts of every bucket computed by the raster kernels
// (support/raster_counts) without the GIL, over OpenCV's threads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/py/interrupt.h"
#include "support/py/pyconv.h"
#include "support/py/settings_text.h"
#include "support/py/signature.h"
#include "support/raster_cells.h"
#include "support/raster_counts.h"
#include "support/raster_element.h"

namespace py = pybind11;

namespace {

// OpenCV steps through rows with int arithmetic: polylines crashes on rows of
// INT_MAX cells, so canvas sides stop at 2^30.
constexpr int64_t kMaxCanvasSide = int64_t(1) << 30;

py::str interned(const char* text) { return py::reinterpret_steal<py::str>(PyUnicode_InternFromString(text)); }

// What the module binds at initialisation.
struct Names {
  py::object as_gt, as_pred, zeros, uint8, round;
  py::object pixel_prf_class;
  py::object accumulate;  // the function of PixelPRF._accumulate
  // Attribute names read per record or per bucket, made once.
  py::str score = interned("score"), score_thresh = interned("score_thresh"),
          category_id = interned("category_id"), points = interned("points"), iscrowd = interned("iscrowd"),
          downsample = interned("downsample"), radius = interned("radius"), counts = interned("counts"),
          tol_px = interned("tol_px"), n_images = interned("n_images");
};
nt::ModuleState<Names> state;

py::list zero_counts() {
  py::list c(4);
  for (size_t i = 0; i < 4; ++i) c[i] = py::int_(0);
  return c;
}

// ---- canvas grid ----------------------------------------------------------------

struct Grid {
  int rows = 1, cols = 1;
  nt::CellScale scale{1.0};
  bool ds_beyond_float = false;  // float(ds) would overflow
  bool operator==(const Grid& o) const {
    return rows == o.rows && cols == o.cols && scale.ds == o.scale.ds && ds_beyond_float == o.ds_beyond_float;
  }
};

// max(1, ceil(n / ds)) in exact integer arithmetic: -((-n) // ds).
py::object cells_along(py::handle n, py::handle ds) {
  py::object neg = nt::owned(PyNumber_Negative(n.ptr()));
  py::object quot = nt::owned(PyNumber_FloorDivide(neg.ptr(), ds.ptr()));
  py::object cells = nt::owned(PyNumber_Negative(quot.ptr()));
  py::int_ one(1);
  return nt::compare(cells, one, Py_LT) ? py::object(one) : cells;
}

Grid canvas_grid(py::handle size_wh, py::handle downsample) {
  nt::require_exact_tuple(size_wh, "size_wh");
  py::object ds = nt::declared_int(downsample, "downsample");
  if (nt::compare(ds, py::int_(1), Py_LT)) ds = py::int_(1);
  const Py_ssize_t n = PyTuple_GET_SIZE(size_wh.ptr());
  if (n < 1) throw py::index_error("tuple index out of range");
  py::object width = nt::declared_int(PyTuple_GET_ITEM(size_wh.ptr(), 0), "width");
  if (n < 2) throw py::index_error("tuple index out of range");
  py::object height = nt::declared_int(PyTuple_GET_ITEM(size_wh.ptr(), 1), "height");
  py::object rows = cells_along(height, ds), cols = cells_along(width, ds);
  int overflow_rows = 0, overflow_cols = 0;
  const long long r = PyLong_AsLongLongAndOverflow(rows.ptr(), &overflow_rows);
  const long long c = PyLong_AsLongLongAndOverflow(cols.ptr(), &overflow_cols);
  if (overflow_rows || overflow_cols || r > kMaxCanvasSide || c > kMaxCanvasSide)
    throw py::value_error("canvas of shape (" + std::string(py::str(rows)) + ", " +
                          std::string(py::str(cols)) + ") is too large");
  Grid grid;
  grid.rows = static_cast<int>(r);
  grid.cols = static_cast<int>(c);
  double factor = PyLong_AsDouble(ds.ptr());
  if (factor == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    grid.ds_beyond_float = true;
  }
  grid.scale = nt::CellScale(factor);
  return grid;
}

// ---- polylines -----------------------------------------------------------------

// One line's x, y rows as NumPy regroups them (asarray float64, reshape(-1, 2)),
// read in place.
struct XyRows {
  py::object converted;  // a new array when the line was not one already
  nt::XyView view;
};

// The caller keeps line alive.
XyRows xy_rows_of(py::handle line) {
  if (std::optional<nt::XyView> view = nt::xy_view(line)) return {py::object(), *view};
  py::array values = nt::as_float64_array(line);
  if (values.ndim() != 2 || values.shape(1) != 2) values = values.attr("reshape")(-1, 2);
  return {values, *nt::xy_view(values)};
}

// The grid cells of converted lines, each drawable line a run of points.
class LineCells {
 public:
  static constexpr int kSkipped = -1;

  // Converts lines in order (the caller keeps them alive); their indices
  // (kSkipped for a line with no vertex or with a non-finite value).
  std::vector<int> add_all(const std::vector<py::handle>& lines, const Grid& grid) {
    // The records of an image are rarely cached yet: fetch the arrays, then
    // their shapes and values, for all lines at once rather than one by one.
    for (py::handle line : lines) __builtin_prefetch(line.ptr());
    std::vector<XyRows> rows;
    rows.reserve(lines.size());
    size_t vertices = 0;
    for (py::handle line : lines) {
      rows.push_back(xy_rows_of(line));
      vertices += static_cast<size_t>(std::max<Py_ssize_t>(rows.back().view.rows, 2));
      // A factor beyond float range fails at the first drawable line, before
      // later lines are read, as the division would.
      if (grid.ds_beyond_float) add(rows.back(), grid);
    }
    points_.reserve(points_.size() + vertices);
    std::vector<int> index;
    index.reserve(rows.size());
    for (const XyRows& xy : rows) index.push_back(add(xy, grid));
    return index;
  }

  // The same for the lines of any iterable, consumed once.
  std::vector<int> add_all(py::handle lines, const Grid& grid) {
    std::vector<py::object> held;
    for (py::handle line : py::iter(lines)) held.push_back(py::reinterpret_borrow<py::object>(line));
    return add_all(std::vector<py::handle>(held.begin(), held.end()), grid);
  }

  // Adds a converted line to the lines of one mask.
  void put(int line, nt::Polylines& into) const {
    if (line != kSkipped) into.add(points_.data() + offsets_[line], sizes_[line]);
  }
  void put_all(const std::vector<int>& lines, nt::Polylines& into) const {
    for (int line : lines) put(line, into);
  }

 private:
  int add(const XyRows& xy, const Grid& grid) {
    const Py_ssize_t n = xy.view.rows;
    if (n == 0) return kSkipped;
    const size_t start = points_.size();
    points_.resize(start + static_cast<size_t>(n));
    if (!nt::cells_of(xy.view.data, n, xy.view.row_stride, xy.view.col_stride, grid.scale, points_.data() + start)) {
      points_.resize(start);
      return kSkipped;
    }
    if (grid.ds_beyond_float) {
      PyErr_SetString(PyExc_OverflowError, "int too large to convert to float");
      throw py::error_already_set();
    }
    // One vertex: a path from the point to itself sets that one cell.
    if (n == 1) points_.push_back(points_.back());
    offsets_.push_back(start);
    sizes_.push_back(static_cast<int>(std::max<Py_ssize_t>(n, 2)));
    return static_cast<int>(sizes_.size() - 1);
  }

  std::vector<cv::Point> points_;
  std::vector<size_t> offsets_;
  std::vector<int> sizes_;
};

// A declared int radius, saturated to int64 (all larger radii dilate alike).
int64_t dilation_radius(py::handle radius) {
  py::object r = nt::declared_int(radius, "radius");
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(r.ptr(), &overflow);
  if (overflow) return overflow > 0 ? std::numeric_limits<int64_t>::max() : 0;
  return v;
}

// Runs OpenCV work; its out-of-memory failure becomes the host's MemoryError.
template <typename F>
auto opencv_call(F&& f) {
  try {
    return f();
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
    throw;
  }
}

// The counts of prepared buckets, computed without the GIL. The calling
// thread looks for signals while it works; what a handler raises (Ctrl-C:
// KeyboardInterrupt) ends the counting and is rethrown here, with
// `interrupted` set.
std::vector<nt::PixelCounts> count_buckets(const std::vector<nt::BucketLines>& buckets, bool& interrupted) {
  std::vector<nt::PixelCounts> counts;
  std::exception_ptr raised;
  {
    nt::InterruptCheck interrupt(1);
    const std::thread::id caller = std::this_thread::get_id();
    py::gil_scoped_release unlocked;
    nt::count_pixels(buckets, counts, [&] {
      if (std::this_thread::get_id() != caller) return false;
      try {
        interrupt.poll();
      } catch (...) {
        raised = std::current_exception();
        return true;
      }
      return false;
    });
  }
  interrupted = static_cast<bool>(raised);
  if (raised) std::rethrow_exception(raised);
  return counts;
}

// `c[i] += n` with the host's item and addition semantics.
void add_to_item(py::handle c, Py_ssize_t i, int64_t n) {
  py::int_ index(i);
  py::object old = nt::owned(PyObject_GetItem(c.ptr(), index.ptr()));
  py::object sum = nt::owned(PyNumber_InPlaceAdd(old.ptr(), py::int_(n).ptr()));
  if (PyObject_SetItem(c.ptr(), index.ptr(), sum.ptr()) < 0) throw py::error_already_set();
}

// c[0] += pred_hits, ..., c[3] += gt_total, in index order.
void add_counts(py::handle c, const nt::PixelCounts& n) {
  add_to_item(c, 0, n.pred_hits);
  add_to_item(c, 1, n.pred_total);
  add_to_item(c, 2, n.gt_hits);
  add_to_item(c, 3, n.gt_total);
}

// ---- public functions ----------------------------------------------------------

py::object rasterize_lines_mask(py::handle lines, py::handle size_wh, py::handle downsample) {
  const Grid grid = canvas_grid(size_wh, downsample);
  py::array mask = state->zeros(py::make_tuple(grid.rows, grid.cols), state->uint8);
  LineCells cells;
  nt::Polylines drawn;
  cells.put_all(cells.add_all(lines, grid), drawn);
  cv::Mat view(grid.rows, grid.cols, CV_8U, mask.mutable_data());
  if (!drawn.empty()) {
    py::gil_scoped_release unlocked;
    opencv_call([&] {
      cv::polylines(view, drawn.starts.data(), drawn.sizes.data(), static_cast<int>(drawn.sizes.size()), false,
                    cv::Scalar(1), 1, cv::LINE_8, 0);
    });
  }
  return std::move(mask);
}

py::object dilate_mask(py::object mask, py::handle radius) {
  const int64_t r = dilation_radius(radius);
  if (r <= 0) return mask;
  if (!py::array_t<uint8_t>::check_(mask) || py::reinterpret_borrow<py::array>(mask).ndim() != 2)
    throw py::type_error("mask must be a two-dimensional uint8 array, not " + nt::type_name(mask) +
                         (py::array::check_(mask) ? " of dtype " + std::string(py::str(mask.attr("dtype"))) +
                                                        " and shape " + nt::shape_text_of(mask)
                                                  : std::string()));
  py::array src = mask;
  // OpenCV needs unit column steps and non-negative row steps.
  if (src.strides(1) != 1 || src.strides(0) < src.shape(1))
    src = py::array_t<uint8_t, py::array::c_style>::ensure(mask);
  const Py_ssize_t rows = src.shape(0), cols = src.shape(1);
  if (rows == 0 || cols == 0) return py::array_t<uint8_t>({rows, cols});
  if (!nt::opencv_can_dilate(r, rows, cols))
    throw py::value_error("dilation of a (" + std::to_string(rows) + ", " + std::to_string(cols) +
                          ") mask by radius " + std::to_string(r) + " is too large for OpenCV");
  py::array_t<uint8_t> out({rows, cols});
  const cv::Mat in(static_cast<int>(rows), static_cast<int>(cols), CV_8U, const_cast<void*>(src.data()),
                   static_cast<size_t>(src.strides(0)));
  cv::Mat dst(static_cast<int>(rows), static_cast<int>(cols), CV_8U, out.mutable_data());
  {
    py::gil_scoped_release unlocked;
    opencv_call([&] { cv::dilate(in, dst, nt::ellipse_kernel(r, rows, cols)); });
  }
  return std::move(out);
}

double ratio(py::handle num, py::handle den) {
  py::object n = nt::declared_int(num, "num"), d = nt::declared_int(den, "den");
  if (!nt::compare(d, py::int_(0), Py_GT)) return std::numeric_limits<double>::quiet_NaN();
  const double nd = PyLong_AsDouble(n.ptr());
  if (nd == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  const double dd = PyLong_AsDouble(d.ptr());
  if (dd == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return nd / dd;
}

double f1(double p, double r) {
  if (std::isnan(p) || std::isnan(r)) return std::numeric_limits<double>::quiet_NaN();
  const double s = p + r;
  return s > 0 ? (2 * p) * r / s : 0.0;
}

double f1_of(py::handle p, py::handle r) { return f1(nt::declared_float(p, "p"), nt::declared_float(r, "r")); }

// ---- PixelPRF ----------------------------------------------------------------------

void pixel_prf_init(py::object self, py::handle tol_px, py::handle score_thresh, py::handle downsample,
                    py::handle per_class, py::handle class_names) {
  const double tol = nt::declared_float(tol_px, "tol_px");
  const double thresh = nt::declared_float(score_thresh, "score_thresh");
  py::object ds = nt::declared_int(downsample, "downsample");
  const bool by_class = nt::declared_bool(per_class);
  if (!class_names.is_none()) nt::require_exact_dict(class_names, "class_names");
  if (nt::compare(ds, py::int_(1), Py_LT)) ds = py::int_(1);
  py::setattr(self, "tol_px", py::float_(tol));
  py::setattr(self, "score_thresh", py::float_(thresh));
  py::setattr(self, "downsample", ds);
  py::setattr(self, "per_class", py::bool_(by_class));
  py::setattr(self, "class_names", class_names.is_none() ? py::dict() : nt::owned(PyDict_Copy(class_names.ptr())));
  self.attr("reset")();
}

py::object pixel_prf_radius(py::object self) {
  py::object tol = self.attr(state->tol_px), ds = self.attr(state->downsample);
  return state->round(nt::owned(PyNumber_TrueDivide(tol.ptr(), ds.ptr())));
}

void pixel_prf_reset(py::object self) {
  py::dict counts;
  counts[py::int_(0)] = zero_counts();
  py::setattr(self, "counts", counts);
  for (py::handle key : py::iter(self.attr("class_names"))) counts[nt::host_int(key)] = zero_counts();
  py::setattr(self, "n_images", py::int_(0));
}

py::str pixel_prf_name(py::object self, py::handle bucket) {
  py::object id = nt::declared_int(bucket, "bucket");
  py::object names = self.attr("class_names");
  if (nt::contains(names, id)) return nt::host_str(nt::owned(PyObject_GetItem(names.ptr(), id.ptr())));
  return nt::host_str(id);
}

py::dict pixel_prf_summarize(py::object self) {
  py::dict out;
  py::object counts = self.attr("counts");
  // Totals go under "pixel", a class under "pixel/" + its display name.
  auto put = [&](py::handle bucket, bool per_class_key) {
    const std::vector<py::object> c = nt::unpack_exact(nt::owned(PyObject_GetItem(counts.ptr(), bucket.ptr())), 4);
    const double p = ratio(c[0], c[1]), r = ratio(c[2], c[3]);
    py::object name = per_class_key
                          ? nt::owned(PyNumber_Add(py::str("pixel/").ptr(), self.attr("_name")(bucket).ptr()))
                          : py::str("pixel");
    auto key = [&](const char* metric) { return nt::owned(PyNumber_Add(name.ptr(), py::str(metric).ptr())); };
    out[key("/precision")] = p;
    out[key("/recall")] = r;
    out[key("/f1")] = f1(p, r);
  };
  py::int_ all(0);
  put(all, false);
  if (nt::truth(self.attr("per_class"))) {
    py::list ids;
    for (py::handle id : py::iter(counts))
      if (nt::compare(id, all, Py_NE)) ids.append(id);
    if (PyList_Sort(ids.ptr()) < 0) throw py::error_already_set();
    for (py::handle id : ids) put(id, true);
  }
  return out;
}

// What a bucket reads of the accumulator once its lines are known: the
// radius, then its counter list.
struct BucketSettings {
  int64_t radius;
  py::object counters;
};

BucketSettings bucket_settings(py::handle self, py::handle id) {
  py::object r = self.attr(state->radius);
  py::object c = nt::owned(PyObject_GetItem(py::object(self.attr(state->counts)).ptr(), id.ptr()));
  return {dilation_radius(r), c};
}

nt::BucketLines bucket_lines(const Grid& grid, int64_t radius) {
  nt::BucketLines lines;
  lines.rows = grid.rows;
  lines.cols = grid.cols;
  lines.radius = radius;
  return lines;
}

void pixel_prf_accumulate(py::object self, py::handle bucket, py::handle pred_lines,
                          py::handle gt_lines, py::handle crowd_lines, py::handle size_wh) {
  py::object id = nt::declared_int(bucket, "bucket");
  nt::require_exact_list(pred_lines, "pred_lines");
  nt::require_exact_list(gt_lines, "gt_lines");
  nt::require_exact_list(crowd_lines, "crowd_lines");
  nt::require_exact_tuple(size_wh, "size_wh");
  const Grid grid = canvas_grid(size_wh, self.attr(state->downsample));
  LineCells cells;
  const std::vector<int> pred = cells.add_all(pred_lines, grid);
  const std::vector<int> gt = cells.add_all(gt_lines, grid);
  const std::vector<int> crowd = cells.add_all(crowd_lines, grid);
  const BucketSettings settings = bucket_settings(self, id);
  std::vector<nt::BucketLines> lines{bucket_lines(grid, settings.radius)};
  cells.put_all(pred, lines[0].pred);
  cells.put_all(gt, lines[0].gt);
  cells.put_all(crowd, lines[0].crowd);
  bool interrupted = false;
  add_counts(settings.counters, count_buckets(lines, interrupted)[0]);
}

// A category id, with its value when it is an exact int that fits a long:
// for those, `==` is plain value equality and needs no Python call.
struct CategoryId {
  py::object id;
  bool is_long = false;
  long value = 0;
  CategoryId() = default;
  explicit CategoryId(py::object v) : id(std::move(v)) {
    if (id && PyLong_CheckExact(id.ptr())) {
      int overflow = 0;
      value = PyLong_AsLongAndOverflow(id.ptr(), &overflow);
      is_long = !overflow;
    }
  }
  bool operator==(const CategoryId& b) const {
    return is_long && b.is_long ? value == b.value : nt::compare(id, b.id, Py_EQ);
  }
};

// One converted record and what add reads of it, each read once.
struct Record {
  explicit Record(py::object r) : rec(std::move(r)) {}
  py::object rec;
  CategoryId category;
  py::object points;
  bool crowd = false;
  int line = LineCells::kSkipped;  // its cells, when add draws the buckets itself
};

bool passes(py::handle score, py::handle thresh) {  // score >= thresh
  if (PyFloat_CheckExact(score.ptr()) && PyFloat_CheckExact(thresh.ptr()))
    return PyFloat_AS_DOUBLE(score.ptr()) >= PyFloat_AS_DOUBLE(thresh.ptr());
  return nt::compare(score, thresh, Py_GE);
}

// Converts the points of every record once, in the order the ALL bucket's
// lists hold them: predictions, ground truth, crowd lines.
void convert_records(std::vector<Record>& kept, std::vector<Record>& truth, const Grid& grid, LineCells& cells) {
  auto convert = [&](std::vector<Record*> records) {
    std::vector<py::handle> points;
    for (Record* rec : records) points.push_back(rec->points);
    const std::vector<int> index = cells.add_all(points, grid);
    for (size_t i = 0; i < records.size(); ++i) records[i]->line = index[i];
  };
  std::vector<Record*> preds, gts, crowds;
  for (Record& rec : kept) preds.push_back(&rec);
  for (Record& rec : truth) (rec.crowd ? crowds : gts).push_back(&rec);
  convert(preds);
  convert(gts);
  convert(crowds);
}

// Python's `except KeyboardInterrupt`.
bool is_keyboard_interrupt(const py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

// The buckets of one add when PixelPRF's own _accumulate counts them: each
// bucket reads its id, grid, radius and counters in the order of the steps,
// the lines are converted once per grid, then every bucket is counted at once
// and the counts added in bucket order. A failure while reading bucket k
// comes after the counts of the buckets before it, as when they are counted
// one by one.
void count_own_buckets(py::handle self, const std::vector<CategoryId>& buckets,
                       std::vector<Record>& kept, std::vector<Record>& truth, py::handle size_wh,
                       bool& interrupted) {
  std::vector<std::unique_ptr<LineCells>> conversions;
  Grid converted_for;
  std::vector<nt::BucketLines> lines;
  std::vector<py::object> counters;
  std::exception_ptr failure;  // what ended the reading
  try {
    for (size_t k = 0; k < buckets.size(); ++k) {
      py::object id = nt::declared_int(buckets[k].id, "bucket");
      const Grid grid = canvas_grid(size_wh, self.attr(state->downsample));
      if (conversions.empty() || !(grid == converted_for)) {
        conversions.push_back(std::make_unique<LineCells>());
        convert_records(kept, truth, grid, *conversions.back());
        converted_for = grid;
      }
      const BucketSettings settings = bucket_settings(self, id);
      nt::BucketLines bucket = bucket_lines(grid, settings.radius);
      auto belongs = [&](const Record& rec) { return k == 0 || rec.category == buckets[k]; };
      for (const Record& rec : kept)
        if (belongs(rec)) conversions.back()->put(rec.line, bucket.pred);
      for (const Record& rec : truth)
        if (belongs(rec)) conversions.back()->put(rec.line, rec.crowd ? bucket.crowd : bucket.gt);
      lines.push_back(std::move(bucket));
      counters.push_back(settings.counters);
    }
  } catch (py::error_already_set& e) {
    if (is_keyboard_interrupt(e)) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  const std::vector<nt::PixelCounts> counts = count_buckets(lines, interrupted);
  for (size_t k = 0; k < counts.size(); ++k) add_counts(counters[k], counts[k]);
  if (failure) std::rethrow_exception(failure);
}

void pixel_prf_add(py::object self, py::handle preds, py::handle gts, py::handle size_wh) {
  nt::require_exact_tuple(size_wh, "size_wh");
  std::vector<Record> kept, truth;
  for (py::handle x : py::iter(preds)) {
    py::object p = state->as_pred(x);
    py::object score = p.attr(state->score);
    if (passes(score, self.attr(state->score_thresh))) kept.emplace_back(p);
  }
  for (py::handle x : py::iter(gts)) truth.emplace_back(state->as_gt(x));
  py::object n_images = self.attr(state->n_images);
  py::setattr(self, state->n_images, nt::owned(PyNumber_InPlaceAdd(n_images.ptr(), py::int_(1).ptr())));

  // An interrupted add counts nothing: the image, and the entries it made,
  // are taken back, so that the add can be repeated. (An overriding
  // _accumulate counts on its own; what it did cannot be taken back.)
  py::object counts;
  std::vector<py::object> created;
  bool counting_elsewhere = false, interrupted = false;
  try {
    // ALL, then the category ids in order of first appearance.
    std::vector<CategoryId> buckets{CategoryId(py::int_(0))};
    if (nt::truth(self.attr("per_class"))) {
      counts = self.attr(state->counts);
      py::list seen;
      seen.append(buckets[0].id);
      for (std::vector<Record>* records : {&kept, &truth})
        for (Record& rec : *records) {
          rec.category = CategoryId(rec.rec.attr(state->category_id));
          // An int met before in this call is in counts and in the buckets.
          if (rec.category.is_long && std::any_of(buckets.begin() + 1, buckets.end(), [&](const CategoryId& b) {
                return b.is_long && b.value == rec.category.value;
              }))
            continue;
          py::handle id = rec.category.id;
          if (!nt::contains(counts, id)) {
            if (PyObject_SetItem(counts.ptr(), id.ptr(), zero_counts().ptr()) < 0) throw py::error_already_set();
            created.push_back(rec.category.id);
          }
          if (!nt::contains(seen, id)) {
            seen.append(id);
            buckets.push_back(rec.category);
          }
        }
    }
    for (Record& rec : kept) rec.points = rec.rec.attr(state->points);
    for (Record& rec : truth) {
      rec.points = rec.rec.attr(state->points);
      rec.crowd = nt::truth(rec.rec.attr(state->iscrowd));
    }

    py::object accumulate_fn = self.attr("_accumulate");
    const bool own = PyMethod_Check(accumulate_fn.ptr()) && PyMethod_GET_SELF(accumulate_fn.ptr()) == self.ptr() &&
                     PyMethod_GET_FUNCTION(accumulate_fn.ptr()) == state->accumulate.ptr();
    if (own) return count_own_buckets(self, buckets, kept, truth, size_wh, interrupted);
    counting_elsewhere = true;
    for (size_t k = 0; k < buckets.size(); ++k) {
      auto belongs = [&](const Record& rec) { return k == 0 || rec.category == buckets[k]; };
      py::list pred_lines, gt_lines, crowd_lines;
      for (Record& rec : kept)
        if (belongs(rec)) pred_lines.append(rec.points);
      for (Record& rec : truth)
        if (belongs(rec)) (rec.crowd ? crowd_lines : gt_lines).append(rec.points);
      accumulate_fn(buckets[k].id, pred_lines, gt_lines, crowd_lines, size_wh);
    }
  } catch (py::error_already_set& e) {
    if ((interrupted || is_keyboard_interrupt(e)) && !counting_elsewhere) {
      if (PyObject_SetAttr(self.ptr(), state->n_images.ptr(), n_images.ptr()) < 0) PyErr_Clear();
      for (const py::object& id : created)
        if (PyObject_DelItem(counts.ptr(), id.ptr()) < 0) PyErr_Clear();
    }
    throw;
  }
}

py::object pixel_prf(py::handle preds, py::handle gts, py::handle size_wh, py::handle tol_px,
                     py::handle score_thresh, py::handle downsample, py::handle per_class, py::handle class_names) {
  nt::require_exact_tuple(size_wh, "size_wh");
  const double tol = nt::declared_float(tol_px, "tol_px");
  const double thresh = nt::declared_float(score_thresh, "score_thresh");
  py::object ds = nt::declared_int(downsample, "downsample");
  const bool by_class = nt::declared_bool(per_class);
  if (!class_names.is_none()) nt::require_exact_dict(class_names, "class_names");
  py::object acc = state->pixel_prf_class(py::arg("tol_px") = tol, py::arg("score_thresh") = thresh,
                                         py::arg("downsample") = ds, py::arg("per_class") = by_class,
                                         py::arg("class_names") = class_names);
  acc.attr("add")(preds, gts, size_wh);
  return acc.attr("summarize")();
}

const char* const kPixelPrfDoc =
    "Pixel precision, recall and F1 of predicted against ground-truth polylines.\n\n"
    "Lines are drawn one pixel wide on canvases reduced by `downsample`, buffered by an\n"
    "elliptical dilation of radius round(tol_px / downsample), and counted per image into\n"
    "the class-agnostic bucket ALL and, with per_class, one bucket per category id.\n"
    "Crowd ground truth widens the tolerance but need not be found. summarize() gives\n"
    "\"pixel/precision\", \"pixel/recall\", \"pixel/f1\" and \"pixel/<class>/...\" keys.";

}  // namespace

PYBIND11_MODULE(rasterscore, m) {
  m.doc() = "Rasterised, tolerance-buffered pixel precision, recall and F1 of polylines.";
  Names& names = state.init(m);
  // OpenCV is linked in; NumPy and the Chamfer-AP records are imported.
  py::module_ np = py::module_::import("numpy");
  names.zeros = np.attr("zeros");
  names.uint8 = np.attr("uint8");
  names.round = py::module_::import("builtins").attr("round");
  const char* records = "norvex_trakel.evaluation.chamfer_ap";
  m.attr("GTLine") = nt::import_from(records, "GTLine");
  m.attr("PredLine") = nt::import_from(records, "PredLine");
  names.as_gt = nt::import_from(records, "as_gt");
  names.as_pred = nt::import_from(records, "as_pred");
  m.attr("as_gt") = names.as_gt;
  m.attr("as_pred") = names.as_pred;

  m.attr("ALL") = py::int_(0);
  nt::bind_function(m, "rasterize_lines_mask", &rasterize_lines_mask, nt::arg("lines", "Iterable[np.ndarray]"),
                    nt::arg("size_wh", "tuple[int, int]"), nt::arg("downsample", "int") = 1, nt::returns("np.ndarray"),
                    "Draws the polylines one pixel wide on a new (ceil(H/ds), ceil(W/ds)) uint8 canvas.");
  nt::bind_function(m, "dilate_mask", &dilate_mask, nt::arg("mask", "np.ndarray"), nt::arg("radius", "int"),
                    nt::returns("np.ndarray"),
                    "Dilates a line mask with OpenCV's elliptical element of the radius; radius <= 0 returns mask.");
  nt::bind_function(m, "_ratio", &ratio, nt::arg("num", "int"), nt::arg("den", "int"), nt::returns("float"));
  nt::bind_function(m, "_f1", &f1_of, nt::arg("p", "float"), nt::arg("r", "float"), nt::returns("float"));

  py::dict ns;
  ns["__doc__"] = kPixelPrfDoc;
  py::object cls = nt::make_class(m, "PixelPRF", py::tuple(), ns);
  nt::bind_init(cls, &pixel_prf_init, nt::arg("tol_px", "float") = 5.0, nt::arg("score_thresh", "float") = 0.3,
                nt::arg("downsample", "int") = 1, nt::arg("per_class", "bool") = true,
                nt::arg("class_names", "dict[int, str] | None") = py::none(), nt::returns("None"));
  nt::bind_property(cls, "radius", &pixel_prf_radius, nt::returns("int"));
  nt::bind_method(cls, "reset", &pixel_prf_reset, nt::returns("None"));
  nt::bind_method(cls, "add", &pixel_prf_add, nt::arg("preds", "Iterable[PredLine]"),
                  nt::arg("gts", "Iterable[GTLine]"), nt::arg("size_wh", "tuple[int, int]"), nt::returns("None"));
  nt::bind_method(cls, "_accumulate", &pixel_prf_accumulate, nt::arg("bucket", "int"),
                  nt::arg("pred_lines", "list[np.ndarray]"), nt::arg("gt_lines", "list[np.ndarray]"),
                  nt::arg("crowd_lines", "list[np.ndarray]"), nt::arg("size_wh", "tuple[int, int]"),
                  nt::returns("None"));
  nt::bind_method(cls, "_name", &pixel_prf_name, nt::arg("bucket", "int"), nt::returns("str"));
  nt::bind_method(cls, "summarize", &pixel_prf_summarize, nt::returns("dict[str, float]"));
  nt::bind_method(
      cls, "__repr__",
      [](py::handle self) {
        return "PixelPRF(" +
               nt::settings_text(self, {"tol_px", "score_thresh", "downsample", "per_class", "class_names"}) + ")";
      },
      nt::returns("str"));
  m.attr("PixelPRF") = cls;
  names.pixel_prf_class = cls;
  names.accumulate = cls.attr("__dict__")["_accumulate"];

  nt::bind_function(m, "pixel_prf", &pixel_prf, nt::arg("preds"), nt::arg("gts"), nt::arg("size_wh", "tuple[int, int]"),
                    nt::arg("tol_px", "float") = 5.0, nt::arg("score_thresh", "float") = 0.3,
                    nt::arg("downsample", "int") = 1, nt::arg("per_class", "bool") = true,
                    nt::arg("class_names", "dict[int, str] | None") = py::none(), nt::returns("dict[str, float]"),
                    "Pixel precision, recall and F1 of one image: the summary of a fresh PixelPRF after one add.");
}
