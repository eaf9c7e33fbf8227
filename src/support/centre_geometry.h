#pragma once
// The per-instance geometry of dense centre targets on a grid of hc rows and
// wc columns, from vertex slots in normalised frame units: the arc-length
// midpoint of the valid vertices with lengths measured in grid cells, its
// cell and its position inside that cell, the offsets of every slot from it,
// and the splat radius of the CornerNet / CenterNet rule on the valid
// vertices' bounding box. Every value is formed as the whole-tensor
// formulation forms it (fp32 arithmetic in its order, running lengths summed
// in double as the tensor library's cumulative sum sums them, scalars
// rounded to fp32 before they are applied), so the two agree bit for bit.
#include <cstdint>

namespace nt {

struct CentreGeometry {
  float* center;    // (m, 2) midpoint x, y
  int64_t* ci;      // (m,) column of its cell, clamped into the grid
  int64_t* cj;      // (m,) row of its cell, clamped into the grid
  float* subpixel;  // (m, 2) position inside the cell, clamped to [0, 1]
  float* offsets;   // (m, p, 2) every slot minus the midpoint
  int64_t* radius;  // (m,) splat radius, at least min_radius
};

// points (m, p, 2) and valid (m, p), p >= 2. eps is the length below which
// a segment length is not divided by and at or below which an instance counts
// as having no length (its midpoint is then its first slot).
void centre_geometry(const float* points, const bool* valid, int64_t m, int64_t p, int64_t hc, int64_t wc,
                     double eps, double min_overlap, int64_t min_radius, const CentreGeometry& out);

// The CornerNet / CenterNet radius of a box of height h and width w for the
// overlap min_overlap, unrounded (NaN for a NaN side).
float gaussian_radius_rule(float h, float w, double min_overlap);

}  // namespace nt
