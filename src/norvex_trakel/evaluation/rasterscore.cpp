// norvex_trakel.evaluation.rasterscore: rasterised, tolerance-buffered pixel
// precision, recall and F1 of predicted against ground-truth polylines.
// Lines are drawn one pixel wide with OpenCV on uint8 canvases at a reduced
// resolution and buffered by elliptical dilation. Python only converts and
// sorts the records; every canvas is drawn, dilated and counted in C++ without
// the GIL, and the buckets of one image share their canvases and, unless a
// subclass takes over _accumulate, the grid cells of its lines.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/py/pyconv.h"

namespace py = pybind11;

namespace {

// Grid coordinates are clipped to this range before the int32 conversion.
constexpr double kCellLimit = 1000000.0;
// getStructuringElement squares the radius in int: beyond this it overflows.
constexpr int64_t kOpenCvEllipseMaxRadius = 46340;
// OpenCV steps through rows with int arithmetic: polylines crashes on rows of
// INT_MAX cells, and dilate once its row buffers (about the row width, plus
// the element's, times the element's height plus a few rows) pass INT_MAX.
constexpr int64_t kMaxCanvasSide = int64_t(1) << 30;
// The window of an ellipse this large that a canvas of kMaxCanvasSide cells a
// side can use is full, so larger radii give the same dilation.
constexpr int64_t kRadiusCap = int64_t(1) << 40;

py::str interned(const char* text) { return py::reinterpret_steal<py::str>(PyUnicode_InternFromString(text)); }

struct Bound {
  py::object as_gt, as_pred, zeros, uint8, round;
  py::object pixel_prf_class;
  py::object accumulate;  // the function of PixelPRF._accumulate
  // Attribute names read per record or per bucket, made once.
  py::str score = interned("score"), score_thresh = interned("score_thresh"),
          category_id = interned("category_id"), points = interned("points"), iscrowd = interned("iscrowd"),
          downsample = interned("downsample"), radius = interned("radius"), counts = interned("counts"),
          tol_px = interned("tol_px");
};

py::object owned(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

bool contains(py::handle container, py::handle item) {  // `item in container`
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool compare(py::handle a, py::handle b, int op) {  // truth of `a <op> b`
  return nt::truth(owned(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

py::list zero_counts() {
  py::list c(4);
  for (size_t i = 0; i < 4; ++i) c[i] = py::int_(0);
  return c;
}

// ---- canvas geometry ---------------------------------------------------------

struct Canvas {
  int rows = 1, cols = 1;
  double ds = 1.0;
  // Dividing by a power of two is multiplying by its exact inverse.
  bool ds_power_of_two = true;
  double inverse_ds = 1.0;
  bool ds_beyond_float = false;  // float(ds) would overflow
};

// max(1, ceil(n / ds)) in exact integer arithmetic: -((-n) // ds).
py::object cells_along(py::handle n, py::handle ds) {
  py::object neg = owned(PyNumber_Negative(n.ptr()));
  py::object quot = owned(PyNumber_FloorDivide(neg.ptr(), ds.ptr()));
  py::object cells = owned(PyNumber_Negative(quot.ptr()));
  py::int_ one(1);
  return compare(cells, one, Py_LT) ? py::object(one) : cells;
}

Canvas canvas_geometry(py::handle size_wh, py::handle downsample) {
  nt::require_exact_tuple(size_wh, "size_wh");
  py::object ds = nt::declared_int(downsample, "downsample");
  if (compare(ds, py::int_(1), Py_LT)) ds = py::int_(1);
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
  Canvas canvas;
  canvas.rows = static_cast<int>(r);
  canvas.cols = static_cast<int>(c);
  canvas.ds = PyLong_AsDouble(ds.ptr());
  if (canvas.ds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    canvas.ds_beyond_float = true;
  }
  int exponent = 0;
  canvas.ds_power_of_two = std::frexp(canvas.ds, &exponent) == 0.5;
  canvas.inverse_ds = 1.0 / canvas.ds;
  return canvas;
}

// ---- polylines -----------------------------------------------------------------

// One line's x, y rows as NumPy regroups them (asarray float64, reshape(-1, 2)),
// read in place through the array's strides.
struct XyRows {
  py::object converted;  // a new array when the line was not one already
  const char* base;
  Py_ssize_t n, row_step, col_step;
};

bool is_plain_xy_array(py::handle h) {
  using py::detail::npy_api;
  if (Py_TYPE(h.ptr()) != npy_api::get().PyArray_Type_) return false;
  const auto* a = py::detail::array_proxy(h.ptr());
  const auto* d = py::detail::array_descriptor_proxy(a->descr);
  return d->type_num == npy_api::NPY_DOUBLE_ && d->byteorder != '>' && a->nd == 2 && a->dimensions[1] == 2;
}

// The caller keeps line alive.
XyRows xy_rows_of(py::handle line) {
  py::object converted;
  if (!is_plain_xy_array(line)) {
    py::array values = nt::as_float64_array(line);
    if (values.ndim() != 2 || values.shape(1) != 2) values = values.attr("reshape")(-1, 2);
    converted = values;
  }
  const auto* v = py::detail::array_proxy(converted ? converted.ptr() : line.ptr());
  return {converted, v->data, v->dimensions[0], v->strides[0], v->strides[1]};
}

// q clipped to the cell range, NaN to its lower end; without branches where
// SSE2 allows (random coordinates defeat branch prediction).
inline double clip_cell(double q) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_min_sd(_mm_max_sd(_mm_set_sd(q), _mm_set_sd(-kCellLimit)), _mm_set_sd(kCellLimit)));
#else
  return q < kCellLimit ? (-kCellLimit < q ? q : -kCellLimit) : kCellLimit;
#endif
}

// The cells of n vertices; false when a value is not finite. Each coordinate
// is divided by ds, clipped (NaN goes to a bound, so the int conversion is
// always defined) and floored; clipping to integral bounds commutes with floor.
template <typename Value>
bool cells_of(Py_ssize_t n, Value value, const Canvas& canvas, cv::Point* out) {
  int not_finite = 0;
  auto cell = [&](double v) {
    not_finite += !(std::fabs(v) <= DBL_MAX);
    const double q = canvas.ds_power_of_two ? v * canvas.inverse_ds : v / canvas.ds;
    const double c = clip_cell(q);
    const int t = static_cast<int>(c);
    return t - (c < t);
  };
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i].x = cell(value(i, 0));
    out[i].y = cell(value(i, 1));
  }
  return not_finite == 0;
}

// cells_of for packed x, y rows, both coordinates of a vertex at once.
bool packed_cells_of(Py_ssize_t n, const char* values, const Canvas& canvas, cv::Point* out) {
#if defined(__SSE2__)
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  const __m128d largest = _mm_set1_pd(DBL_MAX), low = _mm_set1_pd(-kCellLimit), high = _mm_set1_pd(kCellLimit);
  const __m128d ds = _mm_set1_pd(canvas.ds), inverse = _mm_set1_pd(canvas.inverse_ds);
  __m128d finite = _mm_castsi128_pd(_mm_set1_epi32(-1));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const __m128d v = _mm_loadu_pd(reinterpret_cast<const double*>(values + 16 * i));
    finite = _mm_and_pd(finite, _mm_cmple_pd(_mm_and_pd(v, abs_mask), largest));  // NaN fails too
    const __m128d q = canvas.ds_power_of_two ? _mm_mul_pd(v, inverse) : _mm_div_pd(v, ds);
    const __m128d c = _mm_min_pd(_mm_max_pd(q, low), high);  // NaN goes to low
    const __m128i t = _mm_cvttpd_epi32(c);
    // Truncation rounds up below zero: subtract 1 where c < t.
    const __m128i below = _mm_castpd_si128(_mm_cmplt_pd(c, _mm_cvtepi32_pd(t)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_add_epi32(t, _mm_shuffle_epi32(below, 0x08)));
  }
  return _mm_movemask_pd(finite) == 3;
#else
  return cells_of(
      n,
      [values](Py_ssize_t i, int j) {
        double v;
        std::memcpy(&v, values + 16 * i + 8 * j, sizeof v);
        return v;
      },
      canvas, out);
#endif
}

// The grid cells of converted lines, each drawable line a run of points.
class LineCells {
 public:
  static constexpr int kSkipped = -1;

  // Converts lines in order (the caller keeps them alive); their indices
  // (kSkipped for a line with no vertex or with a non-finite value).
  std::vector<int> add_all(const std::vector<py::handle>& lines, const Canvas& canvas) {
    // The records of an image are rarely cached yet: fetch the arrays, then
    // their shapes and values, for all lines at once rather than one by one.
    for (py::handle line : lines) __builtin_prefetch(line.ptr());
    for (py::handle line : lines)
      if (is_plain_xy_array(line)) {
        __builtin_prefetch(py::detail::array_proxy(line.ptr())->dimensions);
        __builtin_prefetch(py::detail::array_proxy(line.ptr())->data);
      }
    std::vector<XyRows> rows;
    rows.reserve(lines.size());
    size_t vertices = 0;
    for (py::handle line : lines) {
      rows.push_back(xy_rows_of(line));
      vertices += static_cast<size_t>(std::max<Py_ssize_t>(rows.back().n, 2));
      // A factor beyond float range fails at the first drawable line, before
      // later lines are read, as the division would.
      if (canvas.ds_beyond_float) add(rows.back(), canvas);
    }
    points_.reserve(points_.size() + vertices);
    std::vector<int> index;
    index.reserve(rows.size());
    for (const XyRows& xy : rows) index.push_back(add(xy, canvas));
    return index;
  }

  // The same for the lines of any iterable, consumed once.
  std::vector<int> add_all(py::handle lines, const Canvas& canvas) {
    std::vector<py::object> held;
    for (py::handle line : py::iter(lines)) held.push_back(py::reinterpret_borrow<py::object>(line));
    return add_all(std::vector<py::handle>(held.begin(), held.end()), canvas);
  }

  const cv::Point* start(int line) const { return points_.data() + offsets_[line]; }
  int size(int line) const { return sizes_[line]; }

 private:
  int add(const XyRows& xy, const Canvas& canvas) {
    const Py_ssize_t n = xy.n;
    if (n == 0) return kSkipped;
    const size_t start = points_.size();
    points_.resize(start + static_cast<size_t>(n));
    cv::Point* out = points_.data() + start;
    bool finite;
    if (xy.col_step == sizeof(double) && xy.row_step == 2 * sizeof(double)) {
      finite = packed_cells_of(n, xy.base, canvas, out);
    } else {
      finite = cells_of(
          n,
          [&xy](Py_ssize_t i, int j) {
            double v;
            std::memcpy(&v, xy.base + i * xy.row_step + j * xy.col_step, sizeof v);
            return v;
          },
          canvas, out);
    }
    if (!finite) {
      points_.resize(start);
      return kSkipped;
    }
    if (canvas.ds_beyond_float) {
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

// The lines of one mask, runs of a finished LineCells, for one polylines call.
struct LineSet {
  std::vector<const cv::Point*> starts;
  std::vector<int> sizes;
  bool empty() const { return sizes.empty(); }
  void add(const LineCells& cells, int line) {
    if (line == LineCells::kSkipped) return;
    starts.push_back(cells.start(line));
    sizes.push_back(cells.size(line));
  }
  void add_all(const LineCells& cells, const std::vector<int>& lines) {
    for (int line : lines) add(cells, line);
  }
};

void draw(cv::Mat& canvas, const LineSet& set) {
  if (set.empty()) return;
  cv::polylines(canvas, set.starts.data(), set.sizes.data(), static_cast<int>(set.sizes.size()), false,
                cv::Scalar(1), 1, cv::LINE_8, 0);
}

// ---- dilation --------------------------------------------------------------------

// The half sizes of the element of radius r on a rows x cols canvas: OpenCV's
// MORPH_ELLIPSE element cut to the offsets that can join two of its cells.
// Offsets beyond the canvas only ever reach the border, which never switches
// a cell on, so the dilation is the same.
struct KernelReach {
  int64_t rows, cols;
};
KernelReach kernel_reach(int64_t r, int64_t rows, int64_t cols) {
  return {std::min<int64_t>(r, rows - 1), std::min<int64_t>(r, cols - 1)};
}

// ValueError where OpenCV's dilation buffers would overflow (see kMaxCanvasSide).
void check_dilation(int64_t r, int64_t rows, int64_t cols) {
  const KernelReach reach = kernel_reach(r, rows, cols);
  const int64_t buffer = (cols + 2 * reach.cols + 64) * (2 * reach.rows + 8);
  if (rows > kMaxCanvasSide || cols > kMaxCanvasSide || buffer > INT_MAX)
    throw py::value_error("dilation of a (" + std::to_string(rows) + ", " + std::to_string(cols) +
                          ") mask by radius " + std::to_string(r) + " is too large for OpenCV");
}

cv::Mat ellipse_kernel(int64_t r, int rows, int cols) {
  const KernelReach reach = kernel_reach(r, rows, cols);
  const int64_t ry = reach.rows, rx = reach.cols;
  if (ry == r && rx == r && r <= kOpenCvEllipseMaxRadius) {
    const int size = static_cast<int>(2 * r + 1);
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(size, size));
  }
  // The rows of getStructuringElement, computed in double, then cut.
  const double rd = static_cast<double>(std::min(r, kRadiusCap));
  const double inv_r2 = 1.0 / (rd * rd);
  cv::Mat kernel = cv::Mat::zeros(static_cast<int>(2 * ry + 1), static_cast<int>(2 * rx + 1), CV_8U);
  for (int64_t dy = -ry; dy <= ry; ++dy) {
    const double d = static_cast<double>(dy);
    const double half = std::nearbyint(rd * std::sqrt((rd * rd - d * d) * inv_r2));
    const int64_t dx = static_cast<int64_t>(std::min(half, static_cast<double>(rx)));
    std::memset(kernel.ptr<uchar>(static_cast<int>(dy + ry)) + (rx - dx), 1, static_cast<size_t>(2 * dx + 1));
  }
  return kernel;
}

void dilate_into(const cv::Mat& src, cv::Mat& dst, int64_t r) {
  cv::dilate(src, dst, ellipse_kernel(r, src.rows, src.cols));
}

// A declared int radius, saturated to int64 (all larger radii dilate alike).
int64_t dilation_radius(py::handle radius) {
  py::object r = nt::declared_int(radius, "radius");
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(r.ptr(), &overflow);
  if (overflow) return overflow > 0 ? std::numeric_limits<int64_t>::max() : 0;
  return v;
}

// ---- pixel counts ----------------------------------------------------------------

// countNonZero counts in int: canvases larger than that go in row bands.
int64_t count_nonzero(const cv::Mat& m) {
  const int64_t band = std::max<int64_t>(1, INT_MAX / std::max(m.cols, 1));
  int64_t total = 0;
  for (int64_t y = 0; y < m.rows; y += band)
    total += cv::countNonZero(m.rowRange(static_cast<int>(y), static_cast<int>(std::min<int64_t>(m.rows, y + band))));
  return total;
}

struct PixelCounts {
  int64_t pred_hits = 0, pred_total = 0, gt_hits = 0, gt_total = 0;
};

// Times the OpenCV calls when asked to, for the benchmark's share figure.
class OpenCvClock {
 public:
  explicit OpenCvClock(bool on) : on_(on) {}
  template <typename F>
  void operator()(F&& f) {
    if (!on_) return f();
    const auto start = std::chrono::steady_clock::now();
    f();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double seconds = 0.0;

 private:
  bool on_;
};

// The three canvases of a bucket in one block, kept for the next bucket of
// the same call: one allocation, and no pages given back and faulted in again.
class Canvases {
 public:
  // Planes 0 and 1 zeroed, 2 as it is.
  void prepare(const Canvas& canvas) {
    const size_t plane = static_cast<size_t>(canvas.rows) * static_cast<size_t>(canvas.cols);
    if (plane != plane_) {
      block_.reset();
      block_.reset(new uint8_t[3 * plane]);
      plane_ = plane;
    }
    rows_ = canvas.rows;
    cols_ = canvas.cols;
    std::memset(block_.get(), 0, 2 * plane_);
  }
  cv::Mat plane(int i) { return cv::Mat(rows_, cols_, CV_8U, block_.get() + plane_ * i); }

 private:
  int rows_ = 0, cols_ = 0;
  size_t plane_ = 0;
  std::unique_ptr<uint8_t[]> block_;
};

struct BucketLines {
  LineSet pred, gt, crowd;
};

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

// The four counts of one bucket. Only the reference side of each comparison
// is dilated; crowd lines join the tolerance mask, never the ground truth.
PixelCounts count_bucket(const Canvas& canvas, const BucketLines& lines, int64_t r, Canvases& planes,
                         OpenCvClock& clock) {
  return opencv_call([&] {
    planes.prepare(canvas);
    cv::Mat pred = planes.plane(0), gt = planes.plane(1), work = planes.plane(2);
    clock([&] { draw(pred, lines.pred); });
    clock([&] { draw(gt, lines.gt); });
    // Cells of side within radius r of a cell of reference.
    auto hits = [&](const cv::Mat& side, const cv::Mat& reference) {
      if (r > 0) {
        dilate_into(reference, work, r);
        cv::bitwise_and(side, work, work);
      } else {
        cv::bitwise_and(side, reference, work);
      }
      return count_nonzero(work);
    };
    PixelCounts n;
    clock([&] {
      n.gt_hits = hits(gt, pred);
      n.gt_total = count_nonzero(gt);
      // Drawing only sets cells, so drawing the crowd lines over the ground
      // truth, now counted, gives the tolerance mask: their pixelwise maximum.
      draw(gt, lines.crowd);
      n.pred_hits = hits(pred, gt);
      n.pred_total = count_nonzero(pred);
    });
    return n;
  });
}

// `c[i] += n` with the host's item and addition semantics.
void add_to_item(py::handle c, Py_ssize_t i, int64_t n) {
  py::int_ index(i);
  py::object old = owned(PyObject_GetItem(c.ptr(), index.ptr()));
  py::object sum = owned(PyNumber_InPlaceAdd(old.ptr(), py::int_(n).ptr()));
  if (PyObject_SetItem(c.ptr(), index.ptr(), sum.ptr()) < 0) throw py::error_already_set();
}

// ---- public functions ----------------------------------------------------------

py::object rasterize_lines_mask(const Bound& bound, py::handle lines, py::handle size_wh, py::handle downsample) {
  const Canvas canvas = canvas_geometry(size_wh, downsample);
  py::array mask = bound.zeros(py::make_tuple(canvas.rows, canvas.cols), bound.uint8);
  LineCells cells;
  const std::vector<int> drawn = cells.add_all(lines, canvas);
  LineSet set;
  set.add_all(cells, drawn);
  cv::Mat view(canvas.rows, canvas.cols, CV_8U, mask.mutable_data());
  {
    py::gil_scoped_release unlocked;
    opencv_call([&] { draw(view, set); });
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
  check_dilation(r, rows, cols);
  py::array_t<uint8_t> out({rows, cols});
  const cv::Mat in(static_cast<int>(rows), static_cast<int>(cols), CV_8U, const_cast<void*>(src.data()),
                   static_cast<size_t>(src.strides(0)));
  cv::Mat dst(static_cast<int>(rows), static_cast<int>(cols), CV_8U, out.mutable_data());
  {
    py::gil_scoped_release unlocked;
    opencv_call([&] { dilate_into(in, dst, r); });
  }
  return std::move(out);
}

double ratio(py::handle num, py::handle den) {
  py::object n = nt::declared_int(num, "num"), d = nt::declared_int(den, "den");
  if (!compare(d, py::int_(0), Py_GT)) return std::numeric_limits<double>::quiet_NaN();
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

// ---- PixelPRF ----------------------------------------------------------------------

void init(py::object self, py::handle tol_px, py::handle score_thresh, py::handle downsample,
          py::handle per_class, py::handle class_names) {
  const double tol = nt::declared_float(tol_px, "tol_px");
  const double thresh = nt::declared_float(score_thresh, "score_thresh");
  py::object ds = nt::declared_int(downsample, "downsample");
  const bool by_class = nt::declared_bool(per_class);
  if (!class_names.is_none()) nt::require_exact_dict(class_names, "class_names");
  if (compare(ds, py::int_(1), Py_LT)) ds = py::int_(1);
  py::setattr(self, "tol_px", py::float_(tol));
  py::setattr(self, "score_thresh", py::float_(thresh));
  py::setattr(self, "downsample", ds);
  py::setattr(self, "per_class", py::bool_(by_class));
  py::setattr(self, "class_names", class_names.is_none() ? py::dict() : owned(PyDict_Copy(class_names.ptr())));
  self.attr("reset")();
}

py::object radius(const Bound& bound, py::object self) {
  py::object tol = self.attr(bound.tol_px), ds = self.attr(bound.downsample);
  return bound.round(owned(PyNumber_TrueDivide(tol.ptr(), ds.ptr())));
}

void reset(py::object self) {
  py::dict counts;
  counts[py::int_(0)] = zero_counts();
  py::setattr(self, "counts", counts);
  for (py::handle key : py::iter(self.attr("class_names"))) counts[nt::host_int(key)] = zero_counts();
  py::setattr(self, "n_images", py::int_(0));
}

py::str name_of(py::object self, py::handle bucket) {
  py::object id = nt::declared_int(bucket, "bucket");
  py::object names = self.attr("class_names");
  if (contains(names, id)) return nt::host_str(owned(PyObject_GetItem(names.ptr(), id.ptr())));
  return nt::host_str(id);
}

py::dict summarize(py::object self) {
  py::dict out;
  py::object counts = self.attr("counts");
  // Totals go under "pixel", a class under "pixel/" + its display name.
  auto put = [&](py::handle bucket, bool per_class_key) {
    const std::vector<py::object> c = nt::unpack_exact(owned(PyObject_GetItem(counts.ptr(), bucket.ptr())), 4);
    const double p = ratio(c[0], c[1]), r = ratio(c[2], c[3]);
    py::object name = per_class_key
                          ? owned(PyNumber_Add(py::str("pixel/").ptr(), self.attr("_name")(bucket).ptr()))
                          : py::str("pixel");
    auto key = [&](const char* metric) { return owned(PyNumber_Add(name.ptr(), py::str(metric).ptr())); };
    out[key("/precision")] = p;
    out[key("/recall")] = r;
    out[key("/f1")] = f1(p, r);
  };
  py::int_ all(0);
  put(all, false);
  if (nt::truth(self.attr("per_class"))) {
    py::list ids;
    for (py::handle id : py::iter(counts))
      if (compare(id, all, Py_NE)) ids.append(id);
    if (PyList_Sort(ids.ptr()) < 0) throw py::error_already_set();
    for (py::handle id : ids) put(id, true);
  }
  return out;
}

// The rest of one bucket once its lines are known: radius, counter list, the
// pixel work without the GIL, then `c[i] += count` in index order.
void count_into(const Bound& bound, py::object self, py::handle id, const Canvas& canvas,
                const BucketLines& lines, Canvases& planes) {
  py::object r = self.attr(bound.radius);
  py::object c = owned(PyObject_GetItem(py::object(self.attr(bound.counts)).ptr(), id.ptr()));
  const int64_t radius_cells = dilation_radius(r);
  if (radius_cells > 0) check_dilation(radius_cells, canvas.rows, canvas.cols);
  // Private hook of the benchmark: a float `_opencv_seconds` in the instance's
  // own dict receives the time spent inside the OpenCV calls.
  py::object own_dict = owned(PyObject_GenericGetDict(self.ptr(), nullptr));
  py::object timer = py::reinterpret_borrow<py::object>(PyDict_GetItemString(own_dict.ptr(), "_opencv_seconds"));
  OpenCvClock clock(static_cast<bool>(timer));
  PixelCounts n;
  {
    py::gil_scoped_release unlocked;
    n = count_bucket(canvas, lines, radius_cells, planes, clock);
  }
  if (timer)
    py::setattr(self, "_opencv_seconds", py::float_(nt::declared_float(timer, "_opencv_seconds") + clock.seconds));
  add_to_item(c, 0, n.pred_hits);
  add_to_item(c, 1, n.pred_total);
  add_to_item(c, 2, n.gt_hits);
  add_to_item(c, 3, n.gt_total);
}

void accumulate(const Bound& bound, py::object self, py::handle bucket, py::handle pred_lines, py::handle gt_lines,
                py::handle crowd_lines, py::handle size_wh) {
  py::object id = nt::declared_int(bucket, "bucket");
  nt::require_exact_list(pred_lines, "pred_lines");
  nt::require_exact_list(gt_lines, "gt_lines");
  nt::require_exact_list(crowd_lines, "crowd_lines");
  nt::require_exact_tuple(size_wh, "size_wh");
  const Canvas canvas = canvas_geometry(size_wh, self.attr(bound.downsample));
  LineCells cells;
  const std::vector<int> pred = cells.add_all(pred_lines, canvas);
  const std::vector<int> gt = cells.add_all(gt_lines, canvas);
  const std::vector<int> crowd = cells.add_all(crowd_lines, canvas);
  BucketLines lines;
  lines.pred.add_all(cells, pred);
  lines.gt.add_all(cells, gt);
  lines.crowd.add_all(cells, crowd);
  Canvases planes;
  count_into(bound, self, id, canvas, lines, planes);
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
    return is_long && b.is_long ? value == b.value : compare(id, b.id, Py_EQ);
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
  return compare(score, thresh, Py_GE);
}

bool same_canvas(const Canvas& a, const Canvas& b) {
  return a.rows == b.rows && a.cols == b.cols && a.ds == b.ds && a.ds_beyond_float == b.ds_beyond_float;
}

// Converts the points of every record once, in the order the ALL bucket's
// lists hold them: predictions, ground truth, crowd lines.
LineCells convert_records(std::vector<Record>& kept, std::vector<Record>& truth, const Canvas& canvas) {
  LineCells cells;
  auto convert = [&](std::vector<Record*> records) {
    std::vector<py::handle> points;
    for (Record* rec : records) points.push_back(rec->points);
    const std::vector<int> index = cells.add_all(points, canvas);
    for (size_t i = 0; i < records.size(); ++i) records[i]->line = index[i];
  };
  std::vector<Record*> preds, gts, crowds;
  for (Record& rec : kept) preds.push_back(&rec);
  for (Record& rec : truth) (rec.crowd ? crowds : gts).push_back(&rec);
  convert(preds);
  convert(gts);
  convert(crowds);
  return cells;
}

void add(const Bound& bound, py::object self, py::handle preds, py::handle gts, py::handle size_wh) {
  nt::require_exact_tuple(size_wh, "size_wh");
  std::vector<Record> kept, truth;
  for (py::handle x : py::iter(preds)) {
    py::object p = bound.as_pred(x);
    py::object score = p.attr(bound.score);
    if (passes(score, self.attr(bound.score_thresh))) kept.emplace_back(p);
  }
  for (py::handle x : py::iter(gts)) truth.emplace_back(bound.as_gt(x));
  py::object n_images = self.attr("n_images");
  py::setattr(self, "n_images", owned(PyNumber_InPlaceAdd(n_images.ptr(), py::int_(1).ptr())));

  // ALL, then the category ids in order of first appearance.
  std::vector<CategoryId> buckets{CategoryId(py::int_(0))};
  if (nt::truth(self.attr("per_class"))) {
    py::object counts = self.attr(bound.counts);
    py::list seen;
    seen.append(buckets[0].id);
    for (std::vector<Record>* records : {&kept, &truth})
      for (Record& rec : *records) {
        rec.category = CategoryId(rec.rec.attr(bound.category_id));
        // An int met before in this call is in counts and in the buckets.
        if (rec.category.is_long && std::any_of(buckets.begin() + 1, buckets.end(), [&](const CategoryId& b) {
              return b.is_long && b.value == rec.category.value;
            }))
          continue;
        py::handle id = rec.category.id;
        if (!contains(counts, id))
          if (PyObject_SetItem(counts.ptr(), id.ptr(), zero_counts().ptr()) < 0) throw py::error_already_set();
        if (!contains(seen, id)) {
          seen.append(id);
          buckets.push_back(rec.category);
        }
      }
  }
  for (Record& rec : kept) rec.points = rec.rec.attr(bound.points);
  for (Record& rec : truth) {
    rec.points = rec.rec.attr(bound.points);
    rec.crowd = nt::truth(rec.rec.attr(bound.iscrowd));
  }

  py::object accumulate_fn = self.attr("_accumulate");
  // With the class's own _accumulate the buckets are counted here, each line
  // converted once for all buckets; the steps and their order are the same.
  const bool own = PyMethod_Check(accumulate_fn.ptr()) && PyMethod_GET_SELF(accumulate_fn.ptr()) == self.ptr() &&
                   PyMethod_GET_FUNCTION(accumulate_fn.ptr()) == bound.accumulate.ptr();
  LineCells cells;
  Canvas converted_for;
  bool converted = false;
  Canvases planes;
  for (size_t k = 0; k < buckets.size(); ++k) {
    auto belongs = [&](const Record& rec) { return k == 0 || rec.category == buckets[k]; };
    if (!own) {
      py::list pred_lines, gt_lines, crowd_lines;
      for (Record& rec : kept)
        if (belongs(rec)) pred_lines.append(rec.points);
      for (Record& rec : truth)
        if (belongs(rec)) (rec.crowd ? crowd_lines : gt_lines).append(rec.points);
      accumulate_fn(buckets[k].id, pred_lines, gt_lines, crowd_lines, size_wh);
      continue;
    }
    py::object id = nt::declared_int(buckets[k].id, "bucket");
    const Canvas canvas = canvas_geometry(size_wh, self.attr(bound.downsample));
    if (!converted || !same_canvas(canvas, converted_for)) {
      cells = convert_records(kept, truth, canvas);
      converted_for = canvas;
      converted = true;
    }
    BucketLines lines;
    for (Record& rec : kept)
      if (belongs(rec)) lines.pred.add(cells, rec.line);
    for (Record& rec : truth)
      if (belongs(rec)) (rec.crowd ? lines.crowd : lines.gt).add(cells, rec.line);
    count_into(bound, self, id, canvas, lines, planes);
  }
}

py::object pixel_prf(const Bound& bound, py::handle preds, py::handle gts, py::handle size_wh, py::handle tol_px,
                     py::handle score_thresh, py::handle downsample, py::handle per_class, py::handle class_names) {
  nt::require_exact_tuple(size_wh, "size_wh");
  const double tol = nt::declared_float(tol_px, "tol_px");
  const double thresh = nt::declared_float(score_thresh, "score_thresh");
  py::object ds = nt::declared_int(downsample, "downsample");
  const bool by_class = nt::declared_bool(per_class);
  if (!class_names.is_none()) nt::require_exact_dict(class_names, "class_names");
  py::object acc = bound.pixel_prf_class(py::arg("tol_px") = tol, py::arg("score_thresh") = thresh,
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
  auto bound = std::make_shared<Bound>();
  // OpenCV is linked in; NumPy and the Chamfer-AP records are imported.
  py::module_ np = py::module_::import("numpy");
  bound->zeros = np.attr("zeros");
  bound->uint8 = np.attr("uint8");
  bound->round = py::module_::import("builtins").attr("round");
  const char* records = "norvex_trakel.evaluation.chamfer_ap";
  m.attr("GTLine") = nt::import_from(records, "GTLine");
  m.attr("PredLine") = nt::import_from(records, "PredLine");
  bound->as_gt = nt::import_from(records, "as_gt");
  bound->as_pred = nt::import_from(records, "as_pred");
  m.attr("as_gt") = bound->as_gt;
  m.attr("as_pred") = bound->as_pred;

  m.attr("ALL") = py::int_(0);
  m.def(
      "rasterize_lines_mask",
      [bound](py::handle lines, py::handle size_wh, py::handle downsample) {
        return rasterize_lines_mask(*bound, lines, size_wh, downsample);
      },
      py::arg("lines"), py::arg("size_wh"), py::arg("downsample") = 1,
      "Draws the polylines one pixel wide on a new (ceil(H/ds), ceil(W/ds)) uint8 canvas.");
  m.def("dilate_mask", &dilate_mask, py::arg("mask"), py::arg("radius"),
        "Dilates a line mask with OpenCV's elliptical element of the radius; radius <= 0 returns mask.");
  m.def("_ratio", &ratio, py::arg("num"), py::arg("den"));
  m.def(
      "_f1",
      [](py::handle p, py::handle r) { return f1(nt::declared_float(p, "p"), nt::declared_float(r, "r")); },
      py::arg("p"), py::arg("r"));

  py::dict ns;
  ns["__doc__"] = kPixelPrfDoc;
  py::object cls = nt::make_class(m, "PixelPRF", py::tuple(), ns);
  nt::def_init(cls, &init, py::arg("tol_px") = 5.0, py::arg("score_thresh") = 0.3,
               py::arg("downsample") = 1, py::arg("per_class") = true, py::arg("class_names") = py::none());
  nt::def_property(cls, "radius", [bound](py::object self) { return radius(*bound, self); });
  nt::def_method(cls, "reset", &reset);
  nt::def_method(
      cls, "add",
      [bound](py::object self, py::handle preds, py::handle gts, py::handle size_wh) {
        add(*bound, self, preds, gts, size_wh);
      },
      py::arg("preds"), py::arg("gts"), py::arg("size_wh"));
  nt::def_method(
      cls, "_accumulate",
      [bound](py::object self, py::handle bucket, py::handle pred_lines, py::handle gt_lines, py::handle crowd_lines,
              py::handle size_wh) { accumulate(*bound, self, bucket, pred_lines, gt_lines, crowd_lines, size_wh); },
      py::arg("bucket"), py::arg("pred_lines"),
                 py::arg("gt_lines"), py::arg("crowd_lines"), py::arg("size_wh"));
  nt::def_method(cls, "_name", &name_of, py::arg("bucket"));
  nt::def_method(cls, "summarize", &summarize);
  m.attr("PixelPRF") = cls;
  bound->pixel_prf_class = cls;
  bound->accumulate = py::reinterpret_borrow<py::object>(
      PyInstanceMethod_GET_FUNCTION(py::object(cls.attr("__dict__")["_accumulate"]).ptr()));

  m.def(
      "pixel_prf",
      [bound](py::handle preds, py::handle gts, py::handle size_wh, py::handle tol_px, py::handle score_thresh,
              py::handle downsample, py::handle per_class, py::handle class_names) {
        return pixel_prf(*bound, preds, gts, size_wh, tol_px, score_thresh, downsample, per_class, class_names);
      },
      py::arg("preds"), py::arg("gts"), py::arg("size_wh"), py::arg("tol_px") = 5.0, py::arg("score_thresh") = 0.3,
      py::arg("downsample") = 1, py::arg("per_class") = true, py::arg("class_names") = py::none(),
      "Pixel precision, recall and F1 of one image: the summary of a fresh PixelPRF after one add.");
}
