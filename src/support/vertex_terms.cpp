#include "support/vertex_terms.h"

#include "support/ordered_sum.h"
#include "support/vector_math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <cstring>

#include <immintrin.h>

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
// s_j reach slot k from segment k - 1 and, negated, from segment k; g_seg[c]
// holds coordinate c of every segment.
void segment_to_slots(const std::array<std::vector<float>, 2>& g_seg, int64_t slots, float* grad) {
  for (int64_t k = 0; k < slots; ++k)
    for (int c = 0; c < 2; ++c) {
      const float from_before = k >= 1 ? g_seg[c][k - 1] : 0.0f;
      const float from_after = k + 1 < slots ? -g_seg[c][k] : 0.0f;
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

// ---- eight segments at a time -------------------------------------------------
//
// Where the CPU runs AVX2 and FMA, the segments of a row go eight to a
// vector, each lane taking exactly the steps of the scalar code above (the
// same roundings: no multiply-add is fused beyond the one in length), so the
// values are the same; the scalar code takes the rest of the row.

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#pragma GCC optimize("fp-contract=off")

// Slots j .. j + 7 of a row of (x, y) pairs as a vector of x and one of y.
inline void load_xy(const float* slots, int64_t j, __m256& x, __m256& y) {
  const __m256 a = _mm256_loadu_ps(slots + j * 2), b = _mm256_loadu_ps(slots + j * 2 + 8);
  const __m256 xs = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // x0 x1 x4 x5 | x2 x3 x6 x7
  const __m256 ys = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  x = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(xs), _MM_SHUFFLE(3, 1, 2, 0)));
  y = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(ys), _MM_SHUFFLE(3, 1, 2, 0)));
}

inline __m256 length8(__m256 x, __m256 y) { return _mm256_sqrt_ps(_mm256_fmadd_ps(y, y, _mm256_mul_ps(x, x))); }

// a < low ? low : a, a NaN kept.
inline __m256 clamp_low8(__m256 a, __m256 low) { return _mm256_blendv_ps(a, low, _mm256_cmp_ps(a, low, _CMP_LT_OQ)); }

// Slots j .. j + 7 of a bool row as all-ones lanes where true.
inline __m256 valid8(const bool* valid, int64_t j) {
  const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(valid + j)));
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(bytes, _mm256_setzero_si256()));
}

struct SegmentCosine8 {
  __m256 px, py, gx, gy, pl, gl, w, dot, product, denom;
};

// segment_cosine for segments j .. j + 7 of a row (slots j .. j + 8 read).
inline SegmentCosine8 segment_cosine8(const float* pred, const float* gt, const bool* valid, int64_t j, float eps,
                                      float low) {
  SegmentCosine8 c;
  __m256 x0, y0, x1, y1;
  load_xy(gt, j, x0, y0);
  load_xy(gt, j + 1, x1, y1);
  c.gx = _mm256_sub_ps(x1, x0);
  c.gy = _mm256_sub_ps(y1, y0);
  load_xy(pred, j, x0, y0);
  load_xy(pred, j + 1, x1, y1);
  c.px = _mm256_sub_ps(x1, x0);
  c.py = _mm256_sub_ps(y1, y0);
  c.gl = length8(c.gx, c.gy);
  c.pl = length8(c.px, c.py);
  const __m256 counted = _mm256_and_ps(_mm256_and_ps(valid8(valid, j), valid8(valid, j + 1)),
                                       _mm256_cmp_ps(c.gl, _mm256_set1_ps(eps), _CMP_GT_OQ));
  c.w = _mm256_and_ps(counted, _mm256_set1_ps(1.0f));
  c.dot = _mm256_add_ps(_mm256_mul_ps(c.px, c.gx), _mm256_mul_ps(c.py, c.gy));
  c.product = _mm256_mul_ps(c.pl, c.gl);
  c.denom = clamp_low8(c.product, _mm256_set1_ps(low));
  return c;
}

// The edge direction terms of the first segments of a row, eight at a time;
// returns how many were done.
int64_t edge_terms8(const float* pred, const float* gt, const bool* valid, int64_t slots, float eps, float low,
                    float* term) {
  int64_t j = 0;
  for (; j + 8 < slots; j += 8) {
    const SegmentCosine8 c = segment_cosine8(pred, gt, valid, j, eps, low);
    _mm256_storeu_ps(term + j, _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_div_ps(c.dot, c.denom)), c.w));
  }
  return j;
}

// g * (len == 0 ? 0 : v / len)
inline __m256 length_gradient8(__m256 v, __m256 g, __m256 len) {
  const __m256 zero = _mm256_setzero_ps();
  return _mm256_mul_ps(g, _mm256_blendv_ps(_mm256_div_ps(v, len), zero, _mm256_cmp_ps(len, zero, _CMP_EQ_OQ)));
}

inline __m256 negate8(__m256 a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }

// The segment-vector gradients of the first segments of a row, eight at a
// time, for the row's upstream gradient g; returns how many were done.
int64_t edge_gradients8(const float* pred, const float* gt, const bool* valid, int64_t slots, float eps, float low,
                        float g, std::array<std::vector<float>, 2>& g_pv, std::array<std::vector<float>, 2>& g_gv) {
  int64_t j = 0;
  for (; j + 8 < slots; j += 8) {
    const SegmentCosine8 c = segment_cosine8(pred, gt, valid, j, eps, low);
    const __m256 g_cos = negate8(_mm256_mul_ps(_mm256_set1_ps(g), c.w));
    const __m256 g_dot = _mm256_div_ps(g_cos, c.denom);
    const __m256 g_denom = _mm256_mul_ps(negate8(g_cos), _mm256_div_ps(_mm256_div_ps(c.dot, c.denom), c.denom));
    const __m256 g_product = _mm256_and_ps(g_denom, _mm256_cmp_ps(c.product, _mm256_set1_ps(low), _CMP_GE_OQ));
    const __m256 g_pl = _mm256_mul_ps(g_product, c.gl);
    const __m256 g_gl = _mm256_mul_ps(g_product, c.pl);
    _mm256_storeu_ps(g_pv[0].data() + j, _mm256_add_ps(_mm256_mul_ps(g_dot, c.gx), length_gradient8(c.px, g_pl, c.pl)));
    _mm256_storeu_ps(g_pv[1].data() + j, _mm256_add_ps(_mm256_mul_ps(g_dot, c.gy), length_gradient8(c.py, g_pl, c.pl)));
    _mm256_storeu_ps(g_gv[0].data() + j, _mm256_add_ps(_mm256_mul_ps(g_dot, c.px), length_gradient8(c.gx, g_gl, c.gl)));
    _mm256_storeu_ps(g_gv[1].data() + j, _mm256_add_ps(_mm256_mul_ps(g_dot, c.py), length_gradient8(c.gy, g_gl, c.gl)));
  }
  return j;
}

// counted_segments of the first segments of a row, eight at a time; returns
// how many were done.
int64_t counted_segments8(const float* gt, const bool* valid, int64_t slots, float eps, bool* mask) {
  int64_t j = 0;
  for (; j + 8 < slots; j += 8) {
    __m256 x0, y0, x1, y1;
    load_xy(gt, j, x0, y0);
    load_xy(gt, j + 1, x1, y1);
    const __m256 gl = length8(_mm256_sub_ps(x1, x0), _mm256_sub_ps(y1, y0));
    const __m256 counted = _mm256_and_ps(_mm256_and_ps(valid8(valid, j), valid8(valid, j + 1)),
                                         _mm256_cmp_ps(gl, _mm256_set1_ps(eps), _CMP_GT_OQ));
    const int bits = _mm256_movemask_ps(counted);
    for (int l = 0; l < 8; ++l) mask[j + l] = (bits >> l) & 1;
  }
  return j;
}

// The slot L1 terms |a.x - b.x| + |a.y - b.y| of slots j .. j + 7 of two rows
// (b_x, b_y broadcast instead when b is null), times the slots' mask: valid
// slots, or with padded, the padded ones.
inline __m256 slot_l1_8(const float* a, const float* b, float b_x, float b_y, const bool* valid, bool padded,
                        int64_t j) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 ax, ay, bx = _mm256_set1_ps(b_x), by = _mm256_set1_ps(b_y);
  load_xy(a, j, ax, ay);
  if (b) load_xy(b, j, bx, by);
  const __m256 l1 = _mm256_add_ps(_mm256_and_ps(_mm256_sub_ps(ax, bx), magnitude),
                                  _mm256_and_ps(_mm256_sub_ps(ay, by), magnitude));
  __m256 mask = valid8(valid, j);
  if (padded) mask = _mm256_xor_ps(mask, _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
  return _mm256_mul_ps(l1, _mm256_and_ps(mask, _mm256_set1_ps(1.0f)));
}

// slot_l1_8 over the first slots of a row into slot; returns how many were done.
int64_t slot_l1_terms8(const float* a, const float* b, float b_x, float b_y, const bool* valid, bool padded,
                       int64_t slots, float* slot) {
  int64_t j = 0;
  for (; j + 8 <= slots; j += 8) _mm256_storeu_ps(slot + j, slot_l1_8(a, b, b_x, b_y, valid, padded, j));
  return j;
}

// The gradient of an L1 slot term at the elements of slots j .. j + 3 (x and
// y interleaved): g times the slot's mask times sign_of(a - b), b a row or,
// when null, (b_x, b_y) at every slot.
inline __m256 slot_l1_gradient8(const float* a, const float* b, float b_x, float b_y, const bool* valid,
                                bool padded, float g, int64_t j) {
  const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + j * 2),
                                 b ? _mm256_loadu_ps(b + j * 2) : _mm256_setr_ps(b_x, b_y, b_x, b_y, b_x, b_y, b_x, b_y));
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_sub_ps(_mm256_and_ps(_mm256_cmp_ps(zero, d, _CMP_LT_OQ), one),
                                    _mm256_and_ps(_mm256_cmp_ps(d, zero, _CMP_LT_OQ), one));
  // each slot's flag twice, once per coordinate
  int32_t flags;
  std::memcpy(&flags, valid + j, sizeof flags);
  const __m128i pairs = _mm_unpacklo_epi8(_mm_cvtsi32_si128(flags), _mm_cvtsi32_si128(flags));
  __m256 mask = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_cvtepu8_epi32(pairs), _mm256_setzero_si256()));
  if (padded) mask = _mm256_xor_ps(mask, _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
  const __m256 g_slot = _mm256_mul_ps(_mm256_set1_ps(g), _mm256_and_ps(mask, one));
  return _mm256_mul_ps(g_slot, sign);
}

// slot_l1_gradient8 over the first slots of a row: the gradient into plus and
// its negation into minus (either skipped when null), at the row's element
// offsets; returns how many slots were done.
int64_t slot_l1_gradients8(const float* a, const float* b, float b_x, float b_y, const bool* valid, bool padded,
                           float g, int64_t slots, float* plus, float* minus) {
  int64_t j = 0;
  for (; j + 4 <= slots; j += 4) {
    const __m256 g_d = slot_l1_gradient8(a, b, b_x, b_y, valid, padded, g, j);
    if (plus) _mm256_storeu_ps(plus + j * 2, g_d);
    if (minus) _mm256_storeu_ps(minus + j * 2, negate8(g_d));
  }
  return j;
}

#pragma GCC pop_options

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
  const bool vectors = cpu_runs_avx2();
  std::vector<float> slot(P);
  for (int64_t i = 0; i < in.rows; ++i) {
    const float* p = in.pred + i * P * 2;
    const float* g = in.gt + i * P * 2;
    const bool* v = in.valid + i * P;
    for (int64_t j = vectors ? slot_l1_terms8(p, g, 0.0f, 0.0f, v, false, P, slot.data()) : 0; j < P; ++j)
      slot[j] = (std::fabs(p[j * 2] - g[j * 2]) + std::fabs(p[j * 2 + 1] - g[j * 2 + 1])) * mask_value(v[j]);
    per_instance[i] = ordered_sum(slot.data(), P, int64_t(1));
  }
}

void point_l1_backward(const PolylineRows& in, const float* g, int64_t g_step, float* grad_pred,
                       float* grad_gt) {
  const int64_t P = in.slots;
  const bool vectors = cpu_runs_avx2();
  for (int64_t i = 0; i < in.rows; ++i) {
    const int64_t row = i * P * 2;
    const int64_t done = vectors ? slot_l1_gradients8(in.pred + row, in.gt + row, 0.0f, 0.0f, in.valid + i * P,
                                                      false, g[i * g_step], P, grad_pred ? grad_pred + row : nullptr,
                                                      grad_gt ? grad_gt + row : nullptr)
                                 : 0;
    for (int64_t j = done; j < P; ++j) {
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
  const bool vectors = cpu_runs_avx2();
  for (int64_t i = 0; i < in.rows; ++i) {
    const float* gt = in.gt + i * P * 2;
    const bool* valid = in.valid + i * P;
    bool* row = mask + i * (P - 1);
    for (int64_t j = vectors ? counted_segments8(gt, valid, P, e, row) : 0; j + 1 < P; ++j)
      row[j] = counts(valid, segment(nullptr, gt, j), j, e);
  }
}

void edge_direction_forward(const PolylineRows& in, double eps, float* per_instance) {
  const int64_t P = in.slots;
  const float e = static_cast<float>(eps);
  const float low = static_cast<float>(eps * eps);
  const bool vectors = cpu_runs_avx2();
  std::vector<float> term(P - 1);
  for (int64_t i = 0; i < in.rows; ++i) {
    const float* pred = in.pred + i * P * 2;
    const float* gt = in.gt + i * P * 2;
    const bool* valid = in.valid + i * P;
    for (int64_t j = vectors ? edge_terms8(pred, gt, valid, P, e, low, term.data()) : 0; j + 1 < P; ++j) {
      const SegmentCosine c = segment_cosine(pred, gt, valid, j, e, low);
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
  const bool vectors = cpu_runs_avx2();
  std::array<std::vector<float>, 2> g_pv{std::vector<float>(P - 1), std::vector<float>(P - 1)};
  std::array<std::vector<float>, 2> g_gv = g_pv;
  for (int64_t i = 0; i < in.rows; ++i) {
    const float* pred = in.pred + i * P * 2;
    const float* gt = in.gt + i * P * 2;
    const bool* valid = in.valid + i * P;
    const float g_row = g[i * g_step];
    for (int64_t j = vectors ? edge_gradients8(pred, gt, valid, P, e, low, g_row, g_pv, g_gv) : 0; j + 1 < P; ++j) {
      const SegmentCosine c = segment_cosine(pred, gt, valid, j, e, low);
      const Segment& s = c.s;
      // (1 - cos) w, cos = dot / denom, denom = max(|pv| |gv|, eps^2)
      const float g_cos = -(g_row * c.w);
      const float g_dot = g_cos / c.denom;
      const float g_denom = -g_cos * ((c.dot / c.denom) / c.denom);
      const float g_product = c.product >= low ? g_denom : 0.0f;
      const float g_pl = g_product * s.gl;
      const float g_gl = g_product * s.pl;
      g_pv[0][j] = g_dot * s.gx + length_gradient(s.px, g_pl, s.pl);
      g_pv[1][j] = g_dot * s.gy + length_gradient(s.py, g_pl, s.pl);
      g_gv[0][j] = g_dot * s.px + length_gradient(s.gx, g_gl, s.gl);
      g_gv[1][j] = g_dot * s.py + length_gradient(s.gy, g_gl, s.gl);
    }
    if (grad_pred) segment_to_slots(g_pv, P, grad_pred + i * P * 2);
    if (grad_gt) segment_to_slots(g_gv, P, grad_gt + i * P * 2);
  }
}

// ---- pad slots ---------------------------------------------------------------

void pad_slot_forward(const PolylineRows& in, float* per_instance) {
  const int64_t P = in.slots;
  const bool vectors = cpu_runs_avx2();
  std::vector<float> slot(P);
  for (int64_t i = 0; i < in.rows; ++i) {
    const float* p = in.pred + i * P * 2;
    const bool* v = in.valid + i * P;
    const float* last = in.gt + (i * P + last_valid_slot(v, P)) * 2;
    for (int64_t j = vectors ? slot_l1_terms8(p, nullptr, last[0], last[1], v, true, P, slot.data()) : 0; j < P; ++j)
      slot[j] = (std::fabs(p[j * 2] - last[0]) + std::fabs(p[j * 2 + 1] - last[1])) * mask_value(!v[j]);
    per_instance[i] = ordered_sum(slot.data(), P, int64_t(1));
  }
}

void pad_slot_backward(const PolylineRows& in, const float* g, int64_t g_step, float* grad_pred,
                       float* grad_gt) {
  const int64_t P = in.slots;
  const bool vectors = cpu_runs_avx2();
  std::vector<float> neg_g_d(P * 2);
  for (int64_t i = 0; i < in.rows; ++i) {
    const float* p = in.pred + i * P * 2;
    const bool* v = in.valid + i * P;
    const int64_t last_slot = last_valid_slot(v, P);
    const float* last = in.gt + (i * P + last_slot) * 2;
    const int64_t done = vectors ? slot_l1_gradients8(p, nullptr, last[0], last[1], v, true, g[i * g_step], P,
                                                      grad_pred ? grad_pred + i * P * 2 : nullptr, neg_g_d.data())
                                 : 0;
    for (int64_t j = done; j < P; ++j) {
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
