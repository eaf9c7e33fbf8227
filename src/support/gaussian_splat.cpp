#include "support/gaussian_splat.h"

#include <algorithm>
#include <vector>

namespace nt {

namespace {

// table[a * (rx + 1) + b] = the splat value at |dy| = a, |dx| = b.
void fill_quadrant(VectorLevel level, std::vector<float>& table, int64_t radius, int64_t ry, int64_t rx,
                   const std::function<void(int64_t)>& poll) {
  const float sigma = (2.0f * static_cast<float>(radius) + 1.0f) / 6.0f;
  const float denom = 2.0f * (sigma * sigma);
  table.resize(static_cast<size_t>((ry + 1) * (rx + 1)));
  for (int64_t a = 0; a <= ry; ++a) {
    // An exact integer square rounded once equals the fp32 product of the
    // exact fp32 difference, and no multiply is left for the compiler to fuse
    // with the addition.
    const float sq_y = static_cast<float>(a * a);
    float* row = table.data() + a * (rx + 1);
    for (int64_t b = 0; b <= rx; ++b) row[b] = -(static_cast<float>(b * b) + sq_y) / denom;
    vector_exp(level, row, rx + 1, row);
    if (poll) poll(rx + 1);
  }
}

inline void max_into(float* dst, const float* src, int64_t n) {
  for (int64_t t = 0; t < n; ++t) dst[t] = dst[t] < src[t] ? src[t] : dst[t];
}

}  // namespace

void splat_gaussians_max(VectorLevel level, float* planes, int64_t hc, int64_t wc, const int64_t* plane_index,
                         const int64_t* ci, const int64_t* cj, const int64_t* radius, int64_t m,
                         const std::function<void(int64_t)>& poll) {
  std::vector<int64_t> order;
  order.reserve(static_cast<size_t>(m));
  for (int64_t k = 0; k < m; ++k)
    if (radius[k] >= 0 && ci[k] >= 0 && ci[k] < wc && cj[k] >= 0 && cj[k] < hc) order.push_back(k);
  std::stable_sort(order.begin(), order.end(), [radius](int64_t a, int64_t b) { return radius[a] < radius[b]; });

  std::vector<float> table;
  int64_t table_radius = -1, ry = 0, rx = 0;
  for (int64_t k : order) {
    const int64_t r = radius[k], x = ci[k], y = cj[k];
    if (r != table_radius) {
      // A window never reaches further than the grid side from a centre inside it.
      ry = std::min(r, hc - 1);
      rx = std::min(r, wc - 1);
      fill_quadrant(level, table, r, ry, rx, poll);
      table_radius = r;
    }
    const int64_t i0 = r >= y ? 0 : y - r, i1 = r >= hc - 1 - y ? hc - 1 : y + r;
    const int64_t j0 = r >= x ? 0 : x - r, j1 = r >= wc - 1 - x ? wc - 1 : x + r;
    float* plane = planes + plane_index[k] * hc * wc;
    for (int64_t i = i0; i <= i1; ++i) {
      const float* q = table.data() + (i > y ? i - y : y - i) * (rx + 1);
      float* row = plane + i * wc;
      // Right of the centre the table runs forward; left of it, mirrored.
      max_into(row + x, q, j1 - x + 1);
      for (int64_t j = j0; j < x; ++j) row[j] = row[j] < q[x - j] ? q[x - j] : row[j];
      if (poll) poll(j1 - j0 + 1);
    }
  }
}

}  // namespace nt
