/*
 * Tests turning x, y doubles into integer cells: each value is divided by the cell size, rounded
 * down and clipped to a million either way, and the call returns false if a value is not finite.
 * The cells helper passes packed pairs; one test passes separate columns through the byte steps.
 */
#include "support/raster_cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

std::vector<cv::Point> cells(const std::vector<double>& xy, double ds, bool* finite = nullptr) {
  std::vector<cv::Point> out(xy.size() / 2);
  const bool ok = nt::cells_of(reinterpret_cast<const char*>(xy.data()), static_cast<int64_t>(out.size()),
                               2 * sizeof(double), sizeof(double), nt::CellScale(ds), out.data());
  if (finite) *finite = ok;
  return out;
}

TEST(RasterCells, FloorOfTheQuotientClipped) {
  // Rounding down sends -0.01 to -1, where a plain cast to int would give 0.
  EXPECT_EQ(cells({2.5, 3.9, -0.01, 0.0, 3.99, 4.0}, 1), (std::vector<cv::Point>{{2, 3}, {-1, 0}, {3, 4}}));
  EXPECT_EQ(cells({3.99, 4.0, -0.01, -4.0}, 2), (std::vector<cv::Point>{{1, 2}, {-1, -2}}));
  EXPECT_EQ(cells({7.0, 14.0, -7.0, 20.9}, 7), (std::vector<cv::Point>{{1, 2}, {-1, 2}}));  // exact division
  // 1e300 does not fit in an int, so it must be clipped before the conversion.
  EXPECT_EQ(cells({1e300, -1e300, 2e6, -999999.5}, 1), (std::vector<cv::Point>{{1000000, -1000000}, {1000000, -1000000}}));
}

TEST(RasterCells, NonFiniteValuesAreReported) {
  bool finite = true;
  cells({1.0, 2.0, std::nan(""), 0.0}, 1, &finite);
  EXPECT_FALSE(finite);
  cells({std::numeric_limits<double>::infinity(), 0.0}, 3, &finite);
  EXPECT_FALSE(finite);
  cells({1.0, 2.0}, 3, &finite);
  EXPECT_TRUE(finite);
}

TEST(RasterCells, StridedRowsMatchPacked) {
  // Column-major (x of every vertex, then y): steps of one and n doubles.
  const std::vector<double> columns{0.5, 9.7, -3.2, 1.1, 2.2, 3.3};
  std::vector<cv::Point> out(3);
  ASSERT_TRUE(nt::cells_of(reinterpret_cast<const char*>(columns.data()), 3, sizeof(double), 3 * sizeof(double),
                           nt::CellScale(2), out.data()));
  // Vertex 0 takes x from entry 0 and y from entry 3, giving (0.5, 1.1).
  EXPECT_EQ(out, cells({0.5, 1.1, 9.7, 2.2, -3.2, 3.3}, 2));
}

}  // namespace
