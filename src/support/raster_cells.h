#pragma once
// Grid cells of polyline vertices: with reduction factor ds the vertex (x, y)
// falls into column floor(x / ds) and row floor(y / ds), each clipped to
// [-kCellLimit, kCellLimit] before the int32 conversion.
#include <opencv2/core/types.hpp>

#include <cstdint>

namespace nt {

constexpr double kCellLimit = 1000000.0;

struct CellScale {
  explicit CellScale(double ds);
  double ds;
  // Dividing by a power of two is multiplying by its exact inverse.
  bool power_of_two;
  double inverse;
};

// The cells of n vertices whose x and y are the doubles at
// base + i * row_step and base + i * row_step + col_step (byte steps, any
// alignment); false when a value is not finite (the cells are then
// meaningless).
bool cells_of(const char* base, int64_t n, int64_t row_step, int64_t col_step, const CellScale& scale,
              cv::Point* out);

}  // namespace nt
