#include "support/vertex_terms.h"

#include "support/ordered_sum.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace nt {

namespace {

// ---- element steps ---------------------------------------------------------

float mask_value(bool b) { return b ? 1.0f : 0.0f; }

// The sign of d, 0 for 0 and NaN: the gradient factor of |d|.
float sign_of(float d) { return static_cast<float>((0.0f < d) - (d < 0.0f)); }

// Euclidean length of (x, y), the square of y added with one rounding.
float length(float x, float y) { return std::sqrt(std::fma(y, y, x * x)); }

// max(a, low), a NaN kept.
float clamp_low(float a, float low) { return a < low ? low : a; }

// v / |v| scaled by g, 0 for a zero length: the gradient of a length.
float length_gradient(float v, float g, float len) { return g * (len == 0.0f ? 0.0f : v / len); }

// Per row, the gradients of a term formed from segment vectors v_j = s_{j+1} -
// s_j reach slot k from segment k - 1 and, negated, from segment k.
void segment_to_slots(const float* g_seg, int64_t slots, float* grad) {
  for (int64_t k = 0; k < slots; ++k)
    for (int c = 0; c < 2; ++c) {
      const float from_before = k >= 1 ? g_seg[(k - 1) * 2 + c] : 0.0f;
      const float from_after = k + 1 < slots ? -g_seg[k * 2 + c] : 0.0f;
      grad[k * 2 + c] = from_before + from_after;
    }
}

struct Segment {
  float px, py, gx, gy;  // predicted and GT segment vectors
  float gl, pl;          // their lengths
};

Segment segment(const float* pred, const float* gt, int64_t j) {
  Segment s;
  s.gx = gt[(j + 1) * 2] - gt[j * 2];
  s.gy = gt[(j + 1) * 2 + 1] - gt[j * 2 + 1];
  s.px = pred ? pred[(j + 1) * 2] - pred[j * 2] : 0.0f;
  s.py = pred ? pred[(j + 1) * 2 + 1] - pred[j * 2 + 1] : 0.0f;
  s.gl = length(s.gx, s.gy);
  s.pl = length(s.px, s.py);
  return s;
}

bool counts(const bool* valid, const Segment& s, int64_t j, float eps) {
  return (valid[j] && valid[j + 1]) && s.gl > eps;
}

// Segment j of a row with the edge direction term's parts: weight w (1 for a
// counted segment), the dot product and the clamped product of the lengths.
struct SegmentCosine {
  Segment s;
  float w, dot, product, denom;
};

SegmentCosine segment_cosine(const float* pred, const float* gt, const bool* valid, int64_t j, float eps,
                             float low) {
  SegmentCosine c;
  c.s = segment(pred, gt, j);
  c.w = mask_value(counts(valid, c.s, j, eps));
  c.dot = c.s.px * c.s.gx + c.s.py * c.s.gy;
  c.product = c.s.pl * c.s.gl;
  c.denom = clamp_low(c.product, low);
  return c;
}

// The slot a row's pad term measures to: n - 1, n its count of valid slots.
int64_t last_valid_slot(const bool* valid, int64_t slots) {
  int64_t n = 0;
  for (int64_t j = 0; j < slots; ++j) n += valid[j];
  return n > 0 ? n - 1 : 0;
}

}  // namespace

// ---- point L1 --------------------------------------------------------------

void point_l1_forward(const PolylineRows& in, float* per_instance) {
  const int64_t P = in.slots;
  std::vector<float> slot(P);
  for (int64_t i = 0; i < in.rows; ++i) {
    const float* p = in.pred + i * P * 2;
    const float* g = in.gt + i * P * 2;
    const bool* v = in.valid + i * P;
    for (int64_t j = 0; j < P; ++j)
      slot[j] = (std::fabs(p[j * 2] - g[j * 2]) + std::fabs(p[j * 2 + 1] - g[j * 2 + 1])) * mask_value(v[j]);
    per_instance[i] = ordered_sum(slot.data(), P, int64_t(1));
  }
}

void point_l1_backward(const PolylineRows& in, const float* g, int64_t g_step, float* grad_pred,
                       float* grad_gt) {
  const int64_t P = in.slots;
  for (int64_t i = 0; i < in.rows; ++i) {
    const int64_t row = i * P * 2;
    for (int64_t j = 0; j < P; ++j) {
      const float g_slot = g[i * g_step] * mask_value(in.valid[i * P + j]);
      for (int c = 0; c < 2; ++c) {
        const int64_t e = row + j * 2 + c;
        const float g_d = g_slot * sign_of(in.pred[e] - in.gt[e]);
        if (grad_pred) grad_pred[e] = g_d;
        if (grad_gt) grad_gt[e] = -g_d;
      }
    }
  }
}

// ---- segments and edge direction -------------------------------------------

void counted_segments(const PolylineRows& in, double eps, bool* mask) {
  const int64_t P = in.slots;
  const float e = static_cast<float>(eps);
  for (int64_t i = 0; i < in.rows; ++i)
    for (int64_t j = 0; j + 1 < P; ++j)
      mask[i * (P - 1) + j] = counts(in.valid + i * P, segment(nullptr, in.gt + i * P * 2, j), j, e);
}

void edge_direction_forward(const PolylineRows& in, double eps, float* per_instance) {
  const int64_t P = in.slots;
  const float e = static_cast<float>(eps);
  const float low = static_cast<float>(eps * eps);
  std::vector<float> term(P - 1);
  for (int64_t i = 0; i < in.rows; ++i) {
    for (int64_t j = 0; j + 1 < P; ++j) {
      const SegmentCosine c = segment_cosine(in.pred + i * P * 2, in.gt + i * P * 2, in.valid + i * P, j, e, low);
      term[j] = (1.0f - c.dot / c.denom) * c.w;
    }
    per_instance[i] = ordered_sum(term.data(), P - 1, int64_t(1));
  }
}

void edge_direction_backward(const PolylineRows& in, double eps, const float* g, int64_t g_step,
                             float* grad_pred, float* grad_gt) {
  const int64_t P = in.slots;
  const float e = static_cast<float>(eps);
  const float low = static_cast<float>(eps * eps);
  std::vector<float> g_pv((P - 1) * 2), g_gv((P - 1) * 2);
  for (int64_t i = 0; i < in.rows; ++i) {
    for (int64_t j = 0; j + 1 < P; ++j) {
      const SegmentCosine c = segment_cosine(in.pred + i * P * 2, in.gt + i * P * 2, in.valid + i * P, j, e, low);
      const Segment& s = c.s;
      // (1 - cos) w, cos = dot / denom, denom = max(|pv| |gv|, eps^2)
      const float g_cos = -(g[i * g_step] * c.w);
      const float g_dot = g_cos / c.denom;
      const float g_denom = -g_cos * ((c.dot / c.denom) / c.denom);
      const float g_product = c.product >= low ? g_denom : 0.0f;
      const float g_pl = g_product * s.gl;
      const float g_gl = g_product * s.pl;
      g_pv[j * 2] = g_dot * s.gx + length_gradient(s.px, g_pl, s.pl);
      g_pv[j * 2 + 1] = g_dot * s.gy + length_gradient(s.py, g_pl, s.pl);
      g_gv[j * 2] = g_dot * s.px + length_gradient(s.gx, g_gl, s.gl);
      g_gv[j * 2 + 1] = g_dot * s.py + length_gradient(s.gy, g_gl, s.gl);
    }
    if (grad_pred) segment_to_slots(g_pv.data(), P, grad_pred + i * P * 2);
    if (grad_gt) segment_to_slots(g_gv.data(), P, grad_gt + i * P * 2);
  }
}

// ---- pad slots ---------------------------------------------------------------

void pad_slot_forward(const PolylineRows& in, float* per_instance) {
  const int64_t P = in.slots;
  std::vector<float> slot(P);
  for (int64_t i = 0; i < in.rows; ++i) {
    const float* p = in.pred + i * P * 2;
    const bool* v = in.valid + i * P;
    const float* last = in.gt + (i * P + last_valid_slot(v, P)) * 2;
    for (int64_t j = 0; j < P; ++j)
      slot[j] = (std::fabs(p[j * 2] - last[0]) + std::fabs(p[j * 2 + 1] - last[1])) * mask_value(!v[j]);
    per_instance[i] = ordered_sum(slot.data(), P, int64_t(1));
  }
}

void pad_slot_backward(const PolylineRows& in, const float* g, int64_t g_step, float* grad_pred,
                       float* grad_gt) {
  const int64_t P = in.slots;
  std::vector<float> neg_g_d(P * 2);
  for (int64_t i = 0; i < in.rows; ++i) {
    const float* p = in.pred + i * P * 2;
    const bool* v = in.valid + i * P;
    const int64_t last_slot = last_valid_slot(v, P);
    const float* last = in.gt + (i * P + last_slot) * 2;
    for (int64_t j = 0; j < P; ++j) {
      const float g_slot = g[i * g_step] * mask_value(!v[j]);
      for (int c = 0; c < 2; ++c) {
        const float g_d = g_slot * sign_of(p[j * 2 + c] - last[c]);
        if (grad_pred) grad_pred[(i * P + j) * 2 + c] = g_d;
        neg_g_d[j * 2 + c] = -g_d;
      }
    }
    if (!grad_gt) continue;
    // The last vertex was broadcast over the slots: its gradient is their sum,
    // gathered back into its one slot.
    float* row = grad_gt + i * P * 2;
    for (int64_t k = 0; k < P * 2; ++k) row[k] = 0.0f;
    for (int c = 0; c < 2; ++c) row[last_slot * 2 + c] = 0.0f + ordered_sum(neg_g_d.data() + c, P, int64_t(2));
  }
}

}  // namespace nt
