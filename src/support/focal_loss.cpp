#include "support/focal_loss.h"

#include <algorithm>

namespace nt {

namespace {

// Elements per pass, through buffers on the stack.
constexpr int64_t kBlock = 256;

// The values of a block of elements that the forward pass and the gradient
// both need.
template <typename T>
struct BlockTerms {
  T p[kBlock];    // sigmoid(x)
  T ce[kBlock];   // cross-entropy with logits
  T omt[kBlock];  // 1 - t
  T m[kBlock];    // 1 - p_t
  T f[kBlock];    // m^gamma
  T w[kBlock];    // class weight (unused without alpha)

  // The block's n elements; vector_count counts from the block's first.
  void form(const T* x, const T* t, int64_t n, int64_t vector_count, const FocalSettings& s) {
    const T one(1);
    vector_sigmoid(s.level, x, n, vector_count, p);
    binary_cross_entropy_with_logits(s.level, x, t, n, ce);
    for (int64_t i = 0; i < n; ++i) {
      omt[i] = one - t[i];
      const T p_t = p[i] * t[i] + (one - p[i]) * omt[i];
      m[i] = one - p_t;
    }
    pow_by_number(s.level, m, s.gamma, n, vector_count, f);
    if (s.alpha >= 0) {
      const T a = static_cast<T>(s.alpha), b = static_cast<T>(1.0 - s.alpha);
      for (int64_t i = 0; i < n; ++i) w[i] = a * t[i] + b * omt[i];
    }
  }
};

}  // namespace

template <typename T>
void focal_loss_forward(const T* x, const T* t, int64_t count, int64_t vector_count, const FocalSettings& settings,
                        T* loss) {
  BlockTerms<T> r;
  for (int64_t b = 0; b < count; b += kBlock) {
    const int64_t n = std::min(kBlock, count - b);
    r.form(x + b, t + b, n, vector_count - b, settings);
    T* out = loss + b;
    for (int64_t i = 0; i < n; ++i) out[i] = r.ce[i] * r.f[i];
    if (settings.alpha >= 0)
      for (int64_t i = 0; i < n; ++i) out[i] = out[i] * r.w[i];
  }
}

template <typename T>
void focal_loss_backward(const T* x, const T* t, const T* g, int64_t g_step, int64_t count, int64_t vector_count,
                         const FocalSettings& settings, T* grad) {
  const T one(1);
  const T gamma = static_cast<T>(settings.gamma);
  BlockTerms<T> r;
  T power[kBlock];  // m^(gamma - 1)
  for (int64_t b = 0; b < count; b += kBlock) {
    const int64_t n = std::min(kBlock, count - b);
    r.form(x + b, t + b, n, vector_count - b, settings);
    if (settings.gamma != 0.0) pow_by_number(settings.level, r.m, settings.gamma - 1.0, n, vector_count - b, power);
    const T* tb = t + b;
    const T* gb = g + b * g_step;
    for (int64_t i = 0; i < n; ++i) {
      const T g_l1 = settings.alpha >= 0 ? gb[i * g_step] * r.w[i] : gb[i * g_step];
      const T g_ce = g_l1 * r.f[i];
      // A power by 0 has the gradient 0, whatever flows into it.
      const T g_m = settings.gamma == 0.0 ? T(0) : (g_l1 * r.ce[i]) * (gamma * power[i]);
      const T g_pt = -g_m;
      // p_t = p t + (1 - p)(1 - t): one gradient through each product.
      const T g_p = g_pt * tb[i] + -(g_pt * r.omt[i]);
      const T through_sigmoid = (g_p * (one - r.p[i])) * r.p[i];
      const T through_ce = (r.p[i] - tb[i]) * g_ce;
      grad[b + i] = through_sigmoid + through_ce;
    }
  }
}

template void focal_loss_forward<float>(const float*, const float*, int64_t, int64_t, const FocalSettings&, float*);
template void focal_loss_forward<double>(const double*, const double*, int64_t, int64_t, const FocalSettings&, double*);
template void focal_loss_backward<float>(const float*, const float*, const float*, int64_t, int64_t, int64_t,
                                         const FocalSettings&, float*);
template void focal_loss_backward<double>(const double*, const double*, const double*, int64_t, int64_t, int64_t,
                                          const FocalSettings&, double*);

}  // namespace nt
