/*
 * Holds nt's elliptic element to the one OpenCV builds, row by row, and then checks how it is cut
 * to a canvas and when a size is refused for dilation.
 */
#include "support/raster_element.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <vector>

namespace {

// Half widths of OpenCV's own element, row by row from its centre.
std::vector<int64_t> opencv_half_widths(int r) {
  const cv::Mat e = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
  std::vector<int64_t> half;
  // A row of half width h has 2h + 1 set pixels, so 5 pixels give 2 and a single pixel gives 0.
  for (int dy = 0; dy <= r; ++dy) half.push_back((cv::countNonZero(e.row(r + dy)) - 1) / 2);
  return half;
}

TEST(RasterElement, HalfWidthsAreOpenCvs) {
  for (int r = 0; r <= 400; ++r) EXPECT_EQ(nt::ellipse_half_widths(r, r + 1, r), opencv_half_widths(r)) << r;
  for (int r : {1000, 4099}) EXPECT_EQ(nt::ellipse_half_widths(r, r + 1, r), opencv_half_widths(r)) << r;
  // Not a disc: radius 2 keeps rows +-1 as wide as the middle.
  EXPECT_EQ(nt::ellipse_half_widths(2, 3, 2), (std::vector<int64_t>{2, 2, 0}));
}

TEST(RasterElement, CutToTheCanvas) {
  EXPECT_EQ(nt::ellipse_half_widths(10, 3, 4), (std::vector<int64_t>{4, 4, 4}));
  // A negative radius acts as zero: one row of half width 0, although five rows were allowed.
  EXPECT_EQ(nt::ellipse_half_widths(-3, 5, 5), (std::vector<int64_t>{0}));
  EXPECT_EQ(nt::ellipse_half_widths(INT64_MAX, 2, 7), (std::vector<int64_t>{7, 7}));
  const cv::Mat cut = nt::ellipse_kernel(6, 3, 20), full = nt::ellipse_kernel(6, 100, 100);
  EXPECT_EQ(cut.size(), cv::Size(13, 5));
  // The full kernel has 13 rows centred on row 6, so rows 4 to 8 are the five that the cut keeps.
  EXPECT_EQ(cv::countNonZero(cut != full.rowRange(4, 9)), 0);
}

TEST(RasterElement, OpenCvBufferLimit) {
  EXPECT_TRUE(nt::opencv_can_dilate(5, 1024, 1024));
  EXPECT_FALSE(nt::opencv_can_dilate(5, 2, int64_t(1) << 31));
  EXPECT_FALSE(nt::opencv_can_dilate(1 << 20, 1 << 20, 1 << 20));
}

}  // namespace
