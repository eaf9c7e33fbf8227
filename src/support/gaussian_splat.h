#pragma once
// Gaussian center splats drawn only inside their square window and max-merged
// into a stack of row-major heatmap planes. The values are those of the dense
// formulation, sigma = (2r + 1) / 6 and exp(-(dx^2 + dy^2) / (2 sigma^2)) in
// fp32 with the exponential of the tensor library's kernels at a vector level
// (so they equal its whole-grid result bit for bit), exactly 1 at the centre
// cell and nothing written outside the (2r + 1) x (2r + 1) window cut at the
// border.
#include <cstdint>
#include <functional>

#include "support/vector_math.h"

namespace nt {

// Draws instance k around its centre cell (column ci[k], row cj[k]) with radius
// radius[k] onto plane plane_index[k] of `planes` (each hc rows of wc floats),
// keeping the larger of the old and the new value in every cell. A negative
// radius draws nothing, and so does a centre outside the grid (callers clamp
// centres into it). Plane indices must lie in [0, number of planes); grid
// sides must stay below 2^24 cells. Instances of equal radius share one table
// of exponentials, so the extra memory is O(m) plus one quadrant of the
// largest window, cut to the grid. poll, when given, is called after each row
// of cells computed or drawn with the number of cells; it may throw to abandon
// the work (the planes then hold part of the splats).
void splat_gaussians_max(VectorLevel level, float* planes, int64_t hc, int64_t wc, const int64_t* plane_index,
                         const int64_t* ci, const int64_t* cj, const int64_t* radius, int64_t m,
                         const std::function<void(int64_t)>& poll = {});

}  // namespace nt
