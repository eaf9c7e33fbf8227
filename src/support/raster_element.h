#pragma once
// OpenCV's elliptical structuring element, getStructuringElement(MORPH_ELLIPSE,
// (2r + 1, 2r + 1)), by rows. Row dy of the element (|dy| <= r) holds the
// columns -w .. w with w = cvRound(r * sqrt((r^2 - dy^2) / r^2)), OpenCV's own
// expression in double; it is not a perfect disc (radius 2 keeps the rows
// dy = +-1 as wide as the middle one). OpenCV squares the radius in int, so
// beyond kOpenCvEllipseMaxRadius the same expression is taken in double.
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <vector>

namespace nt {

constexpr int64_t kOpenCvEllipseMaxRadius = 46340;

// Half width of row dy (0 <= dy <= r) of the element of radius r (0 for r <= 0).
int64_t ellipse_half_width(int64_t r, int64_t dy);

// Half widths of rows 0 .. min(r, rows - 1) of the element of radius r,
// each capped at `cols`: on a grid of rows x cols cells no other offset can
// join two cells, and a wider row reaches no further.
std::vector<int64_t> ellipse_half_widths(int64_t r, int64_t rows, int64_t cols);

// The element as a CV_8U kernel for cv::dilate on a rows x cols mask, cut to
// the offsets that can join two cells of the mask (same dilation, and no int
// overflow for radii beyond the canvas).
cv::Mat ellipse_kernel(int64_t r, int64_t rows, int64_t cols);

// Whether cv::dilate of a rows x cols mask by radius r stays within OpenCV's
// int row buffers (about the row width plus the kernel's, times the kernel's
// height plus a few rows).
bool opencv_can_dilate(int64_t r, int64_t rows, int64_t cols);

}  // namespace nt
