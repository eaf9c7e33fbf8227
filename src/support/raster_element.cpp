/*
 * Computes the rows of an elliptical structuring element and builds a dilation kernel from them.
 * ellipse_half_widths evaluates ellipse_half_width per row offset, and ellipse_kernel mirrors that
 * list around the middle row when it does not take OpenCV's own element. opencv_can_dilate works
 * from the sizes alone.
 */
#include "support/raster_element.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace nt {

namespace {

// Sides up to 2^30 cells: every row of a larger element is full.
constexpr int64_t kRadiusCap = int64_t(1) << 40;
constexpr int64_t kMaxOpenCvSide = int64_t(1) << 30;

}  // namespace

int64_t ellipse_half_width(int64_t r, int64_t dy) {
  if (r <= 0) return 0;
  const double rd = static_cast<double>(std::min(r, kRadiusCap));
  const double d = static_cast<double>(dy);
  return static_cast<int64_t>(std::nearbyint(rd * std::sqrt((rd * rd - d * d) * (1.0 / (rd * rd)))));
}

std::vector<int64_t> ellipse_half_widths(int64_t r, int64_t rows, int64_t cols) {
  std::vector<int64_t> half(static_cast<size_t>(std::max<int64_t>(0, std::min(r, rows - 1)) + 1));
  for (size_t dy = 0; dy < half.size(); ++dy) half[dy] = std::min(ellipse_half_width(r, static_cast<int64_t>(dy)), cols);
  return half;
}

cv::Mat ellipse_kernel(int64_t r, int64_t rows, int64_t cols) {
  const int64_t ry = std::min(r, rows - 1), rx = std::min(r, cols - 1);
  if (ry == r && rx == r && r <= kOpenCvEllipseMaxRadius) {
    const int size = static_cast<int>(2 * r + 1);
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(size, size));
  }
  cv::Mat kernel = cv::Mat::zeros(static_cast<int>(2 * ry + 1), static_cast<int>(2 * rx + 1), CV_8U);
  // Asking for ry + 1 rows yields the offsets 0 .. ry, and the cap at rx keeps rx - w from going
  // negative below.
  const std::vector<int64_t> half = ellipse_half_widths(r, ry + 1, rx);
  for (int64_t dy = -ry; dy <= ry; ++dy) {
    const int64_t w = half[static_cast<size_t>(std::abs(dy))];
    std::memset(kernel.ptr<uchar>(static_cast<int>(dy + ry)) + (rx - w), 1, static_cast<size_t>(2 * w + 1));
  }
  return kernel;
}

bool opencv_can_dilate(int64_t r, int64_t rows, int64_t cols) {
  const int64_t ry = std::min(r, rows - 1), rx = std::min(r, cols - 1);
  const int64_t buffer = (cols + 2 * rx + 64) * (2 * ry + 8);
  return rows <= kMaxOpenCvSide && cols <= kMaxOpenCvSide && buffer <= INT_MAX;
}

}  // namespace nt
