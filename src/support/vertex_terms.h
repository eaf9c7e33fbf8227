#pragma once
// The per-instance vertex loss terms of matched polyline pairs, forward and
// gradient, one pass each over rows of fp32 vertex slots:
//   pred, gt  (rows, slots, 2), x then y, row-major
//   valid     (rows, slots)
// Every value is formed with the steps, order and fp32 precision of the
// tensor formulas (masks multiply, so a non-finite value in a masked slot
// still reaches the result), and every gradient is the one automatic
// differentiation of those formulas forms, product by product, so that NaN
// and infinity reach the same elements. Per-instance sums run over the slots
// in order. Rows are independent: a caller may split them into ranges.
//
// A gradient pass takes the upstream gradient of row i at g[i * g_step] (a
// g_step of 0 broadcasts one value), writes every element of its rows of
// grad_pred and grad_gt, and skips either when it is null.
#include <cstdint>

namespace nt {

struct PolylineRows {
  const float* pred;  // null for the passes that do not read it
  const float* gt;
  const bool* valid;
  int64_t rows;
  int64_t slots;
};

// Sum over the slots of (|dx| + |dy|) * valid, d = pred - gt.
void point_l1_forward(const PolylineRows& in, float* per_instance);
void point_l1_backward(const PolylineRows& in, const float* g, int64_t g_step, float* grad_pred,
                       float* grad_gt);

// Which segments count: slots j and j + 1 valid and the GT segment longer
// than eps (strictly): (rows, slots - 1); slots >= 2.
void counted_segments(const PolylineRows& in, double eps, bool* mask);

// Sum over the counted segments of 1 - cos, cos = (pv . gv) / max(|pv| |gv|,
// eps^2), pv and gv the predicted and GT segment vectors; slots >= 2.
void edge_direction_forward(const PolylineRows& in, double eps, float* per_instance);
void edge_direction_backward(const PolylineRows& in, double eps, const float* g, int64_t g_step,
                             float* grad_pred, float* grad_gt);

// Sum over the padded slots of |pred - last|_1, last being GT slot n - 1 (slot
// 0 when n is 0), n the row's count of valid slots; slots >= 1.
void pad_slot_forward(const PolylineRows& in, float* per_instance);
void pad_slot_backward(const PolylineRows& in, const float* g, int64_t g_step, float* grad_pred,
                       float* grad_gt);

}  // namespace nt
