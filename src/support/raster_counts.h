#pragma once
// The four pixel counts of the pixel metric, computed from the drawn pixels
// instead of whole-canvas masks. For each bucket, on a rows x cols grid:
//   pred_hits  cells of pred within the radius of a cell of tol (= gt + crowd)
//   pred_total cells of pred
//   gt_hits    cells of gt within the radius of a cell of pred
//   gt_total   cells of gt
// exactly as cv::polylines (thickness 1, 8-connected, open paths) would draw
// the masks and cv::dilate with getStructuringElement(MORPH_ELLIPSE,
// (2r + 1, 2r + 1)) would buffer them. The lines are traversed by OpenCV's own
// LineIterator, the cells kept as bits and then as row runs; a dilated mask is
// the union of the element stamped at every run, made band by band only where
// the other mask has cells. Work follows the drawn cells times the element's
// height, never the canvas area times the element.
//
// Buckets, masks and bands are independent tasks, spread over OpenCV's
// threads (cv::setNumThreads); the counts are the same at every thread count.
#include <opencv2/core/types.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace nt {

// Polylines as cv::polylines takes them: line i is sizes[i] points from starts[i].
struct Polylines {
  std::vector<const cv::Point*> starts;
  std::vector<int> sizes;
  bool empty() const { return sizes.empty(); }
  void add(const cv::Point* start, int size) {
    starts.push_back(start);
    sizes.push_back(size);
  }
};

struct PixelCounts {
  int64_t pred_hits = 0, pred_total = 0, gt_hits = 0, gt_total = 0;
  bool operator==(const PixelCounts& o) const {
    return pred_hits == o.pred_hits && pred_total == o.pred_total && gt_hits == o.gt_hits && gt_total == o.gt_total;
  }
};

// One bucket: its lines on a grid of rows x cols cells (each side 1 .. 2^30)
// and its radius (r <= 0: exact overlaps).
struct BucketLines {
  int rows = 1, cols = 1;
  int64_t radius = 0;
  Polylines pred, gt, crowd;
};

// The counts of every bucket into `counts`. `stop` is called now and then on
// every thread that works for the call, the calling one included; once it
// returns true the work ends early and the function returns false (the
// counts are then meaningless). Throws std::bad_alloc when memory runs out.
bool count_pixels(const std::vector<BucketLines>& buckets, std::vector<PixelCounts>& counts,
                  const std::function<bool()>& stop);

}  // namespace nt
