/*
 * Compares nt::count_pixels with counts taken from whole OpenCV masks. Random open polylines go
 * into BucketLines, whose points stay in a RandomLines store, and the same buckets then pass
 * through counted() and reference_counts(). The four counts of each bucket must agree exactly,
 * with no tolerance. The last two tests cover what random buckets do not reach: a radius at the
 * integer limit and a callback that asks to stop.
 */
#include "support/raster_counts.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <random>
#include <vector>

#include "support/raster_element.h"

namespace {

using nt::BucketLines;
using nt::PixelCounts;

// The masks drawn, dilated and counted by OpenCV as a whole-canvas reference.
cv::Mat mask_of(const nt::Polylines& lines, int rows, int cols) {
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
  // Lines are drawn open, one pixel thick and with value 1. An empty set skips the call and leaves
  // the canvas all zero.
  if (!lines.empty())
    cv::polylines(m, lines.starts.data(), lines.sizes.data(), static_cast<int>(lines.sizes.size()), false,
                  cv::Scalar(1), 1, cv::LINE_8, 0);
  return m;
}

// Counts the set pixels of side that lie within reach of a set pixel of reference. Both masks hold
// 0 or 1, so the bitwise AND is nonzero exactly where both are set. A radius of zero or less
// leaves the reference undilated, which gives the negative radii of the random test the same
// result as zero.
int64_t hits(const cv::Mat& side, const cv::Mat& reference, int64_t r) {
  cv::Mat reach = reference.clone();
  if (r > 0) cv::dilate(reference, reach, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1)));
  cv::Mat both;
  cv::bitwise_and(side, reach, both);
  return cv::countNonZero(both);
}

PixelCounts reference_counts(const BucketLines& b) {
  const cv::Mat pred = mask_of(b.pred, b.rows, b.cols), gt = mask_of(b.gt, b.rows, b.cols);
  // Crowd pixels widen the area in which a prediction counts as a hit, but they enter neither
  // gt_hits nor gt_total.
  cv::Mat tol = gt.clone();
  cv::bitwise_or(tol, mask_of(b.crowd, b.rows, b.cols), tol);
  PixelCounts c;
  c.pred_hits = hits(pred, tol, b.radius);
  c.pred_total = cv::countNonZero(pred);
  c.gt_hits = hits(gt, pred, b.radius);
  c.gt_total = cv::countNonZero(gt);
  return c;
}

// Random polylines whose points live in `points` (kept alive by the caller):
// mostly near the canvas, some on its edges, some far outside.
struct RandomLines {
  // One store serves several make() calls. When the outer vector grows, the inner vectors are
  // moved and their heap buffers keep their addresses, so point pointers handed out earlier stay
  // valid.
  std::vector<std::vector<cv::Point>> points;
  nt::Polylines make(std::mt19937& rng, int n, int rows, int cols) {
    nt::Polylines lines;
    for (int i = 0; i < n; ++i) {
      std::vector<cv::Point> line(std::uniform_int_distribution<int>(1, 8)(rng));
      for (cv::Point& p : line) {
        // Of the 20 kinds, 0 is far outside, 1 to 3 lie on the left, right and bottom edge lines,
        // and the other 16 fall near the canvas.
        const int kind = std::uniform_int_distribution<int>(0, 19)(rng);
        if (kind == 0) {
          p = {std::uniform_int_distribution<int>(-1000000, 1000000)(rng),
               std::uniform_int_distribution<int>(-1000000, 1000000)(rng)};
        } else if (kind < 4) {  // on an edge
          p = {kind == 1 ? 0 : cols - 1, std::uniform_int_distribution<int>(-3, rows + 2)(rng)};
          if (kind == 3) p = {std::uniform_int_distribution<int>(-3, cols + 2)(rng), rows - 1};
        } else {
          // The margin is a quarter of the side in integer division: 90 columns give x from -22 to
          // 112, while 3 columns give 0 to 3.
          p = {std::uniform_int_distribution<int>(-cols / 4, cols + cols / 4)(rng),
               std::uniform_int_distribution<int>(-rows / 4, rows + rows / 4)(rng)};
        }
      }
      // A lone point is doubled into a zero-length segment, so each line has at least two points
      // and still draws its pixel.
      if (line.size() == 1) line.push_back(line[0]);
      points.push_back(line);
    }
    for (const auto& line : points) lines.add(line.data(), static_cast<int>(line.size()));
    return lines;
  }
};

const std::function<bool()> kNever = [] { return false; };

std::vector<PixelCounts> counted(const std::vector<BucketLines>& buckets) {
  std::vector<PixelCounts> counts;
  EXPECT_TRUE(nt::count_pixels(buckets, counts, kNever));
  return counts;
}

TEST(RasterCounts, MatchOpenCvOnRandomBuckets) {
  // The fixed seed repeats the same buckets on each run, so the round and bucket in a failure
  // message can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    RandomLines store;
    std::vector<BucketLines> buckets(std::uniform_int_distribution<int>(1, 4)(rng));
    for (BucketLines& b : buckets) {
      b.rows = std::uniform_int_distribution<int>(1, 90)(rng);
      b.cols = std::uniform_int_distribution<int>(1, 90)(rng);
      b.radius = std::uniform_int_distribution<int>(-2, 25)(rng);
      b.pred = store.make(rng, std::uniform_int_distribution<int>(0, 6)(rng), b.rows, b.cols);
      b.gt = store.make(rng, std::uniform_int_distribution<int>(0, 6)(rng), b.rows, b.cols);
      b.crowd = store.make(rng, std::uniform_int_distribution<int>(0, 2)(rng), b.rows, b.cols);
    }
    const std::vector<PixelCounts> counts = counted(buckets);
    for (size_t k = 0; k < buckets.size(); ++k) {
      const PixelCounts want = reference_counts(buckets[k]);
      EXPECT_EQ(counts[k], want) << "round " << round << " bucket " << k << ": " << counts[k].pred_hits << " "
                                 << counts[k].pred_total << " " << counts[k].gt_hits << " " << counts[k].gt_total;
    }
  }
}

// Canvases of several bands, at every thread count.
TEST(RasterCounts, LargeCanvasesAtEveryThreadCount) {
  std::mt19937 rng(99);
  // The OpenCV thread count is shared by the whole process, so it is saved here and put back at
  // the end. EXPECT_EQ does not leave the test on failure, so a mismatch still reaches the
  // restoring call.
  const int saved = cv::getNumThreads();
  for (int round = 0; round < 6; ++round) {
    RandomLines store;
    std::vector<BucketLines> buckets(3);
    for (BucketLines& b : buckets) {
      b.rows = std::uniform_int_distribution<int>(300, 700)(rng);
      b.cols = std::uniform_int_distribution<int>(500, 1300)(rng);
      b.radius = std::uniform_int_distribution<int>(0, 25)(rng);
      b.pred = store.make(rng, 30, b.rows, b.cols);
      b.gt = store.make(rng, 30, b.rows, b.cols);
      b.crowd = store.make(rng, round % 2 ? 3 : 0, b.rows, b.cols);
    }
    std::vector<PixelCounts> want;
    for (const BucketLines& b : buckets) want.push_back(reference_counts(b));
    for (int threads : {1, 2, 4, 8}) {
      cv::setNumThreads(threads);
      EXPECT_EQ(counted(buckets), want) << "round " << round << " threads " << threads;
    }
  }
  cv::setNumThreads(saved);
}

TEST(RasterCounts, RadiusBeyondTheCanvasFillsIt) {
  // The two sides are single pixels in opposite corners, 39 columns and 29 rows apart.
  const std::vector<cv::Point> corner{{0, 0}, {0, 0}}, far{{39, 29}, {39, 29}};
  BucketLines b;
  b.rows = 30;
  b.cols = 40;
  b.radius = INT64_MAX;
  b.pred.add(corner.data(), 2);
  b.gt.add(far.data(), 2);
  // The expected counts are written by hand because the reference would overflow on 2 * r + 1 at
  // this radius.
  EXPECT_EQ(counted({b})[0], (PixelCounts{1, 1, 1, 1}));
  b.radius = 40;  // the ellipse of radius 40 misses the opposite corner
  // At 29 rows from its centre, an ellipse of radius 40 is about sqrt(1600 - 841) = 27.5 wide to
  // each side, short of the 39 columns needed.
  EXPECT_EQ(counted({b})[0], reference_counts(b));
}

TEST(RasterCounts, StopEndsTheWork) {
  const std::vector<cv::Point> line{{0, 0}, {99, 99}};
  BucketLines b;
  b.rows = b.cols = 100;
  b.radius = 5;
  b.pred.add(line.data(), 2);
  b.gt.add(line.data(), 2);
  std::vector<PixelCounts> counts;
  EXPECT_FALSE(nt::count_pixels({b, b}, counts, [] { return true; }));
  int calls = 0;
  // This callback never asks to stop within a small number of calls; it counts how often it was
  // asked, which shows that the work does consult it.
  EXPECT_TRUE(nt::count_pixels({b}, counts, [&] { return ++calls < 0; }));
  EXPECT_GT(calls, 0);
  // The diagonal from (0, 0) to (99, 99) sets 100 pixels, and identical sides make each of them a
  // hit.
  EXPECT_EQ(counts[0], (PixelCounts{100, 100, 100, 100}));
}

}  // namespace
