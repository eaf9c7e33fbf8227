#include "support/focal_loss.h"

#include <cmath>

namespace nt {

namespace {

// base^e as the tensor library's power by a number computes it: exact
// special cases for the common exponents, the general power otherwise.
template <typename T>
T power(T base, double e) {
  if (e == 0.0) return T(1);
  if (e == 1.0) return base;
  if (e == 0.5) return std::sqrt(base);
  if (e == -0.5) return T(1) / std::sqrt(base);
  if (e == -1.0) return T(1) / base;
  if (e == 2.0) return base * base;
  if (e == 3.0) return base * base * base;
  if (e == -2.0) return T(1) / (base * base);
  return static_cast<T>(std::pow(static_cast<double>(base), e));
}

// The values of one element that follow from t, p and ce.
template <typename T>
struct Terms {
  T omt;  // 1 - t
  T m;    // 1 - p_t
  T f;    // m^gamma
  T w;    // class weight (unused without alpha)
};

template <typename T>
Terms<T> terms(T t, T p, const FocalSettings& s) {
  const T one(1);
  Terms<T> r;
  r.omt = one - t;
  const T p_t = p * t + (one - p) * r.omt;
  r.m = one - p_t;
  r.f = power(r.m, s.gamma);
  r.w = s.alpha >= 0 ? static_cast<T>(s.alpha) * t + static_cast<T>(1.0 - s.alpha) * r.omt : one;
  return r;
}

// sigmoid(x) and the cross-entropy with logits of (x, t).
template <typename T>
void sigmoid_and_cross_entropy(T x, T t, T& p, T& ce) {
  const T one(1), zero(0);
  const T neg_x = -x;
  // The cross-entropy in its overflow-safe form ((1 - t) x + m) + log(exp(-m)
  // + exp(-x - m)), m = max(-x, 0) with a NaN kept. One of the two powers is
  // exp(0) = 1, the other exp(-|x|), which the sigmoid shares for x >= 0.
  const T max_val = neg_x < zero ? zero : neg_x;
  const T e = std::exp(neg_x < zero ? neg_x : -neg_x);
  ce = ((one - t) * x + max_val) + std::log(one + e);
  p = one / (one + (neg_x < zero ? e : std::exp(neg_x)));
}

}  // namespace

template <typename T>
void focal_loss_forward(const T* x, const T* t, int64_t count, const FocalSettings& settings, T* loss) {
  for (int64_t i = 0; i < count; ++i) {
    T p, ce;
    sigmoid_and_cross_entropy(x[i], t[i], p, ce);
    const Terms<T> r = terms(t[i], p, settings);
    const T l = ce * r.f;
    loss[i] = settings.alpha >= 0 ? l * r.w : l;
  }
}

template <typename T>
void focal_loss_backward(const T* x, const T* t, const T* g, int64_t g_step, int64_t count,
                         const FocalSettings& settings, T* grad) {
  const T one(1);
  for (int64_t i = 0; i < count; ++i) {
    T p, ce;
    sigmoid_and_cross_entropy(x[i], t[i], p, ce);
    const Terms<T> r = terms(t[i], p, settings);
    const T g_l1 = settings.alpha >= 0 ? g[i * g_step] * r.w : g[i * g_step];
    const T g_ce = g_l1 * r.f;
    // A power by 0 has the gradient 0, whatever flows into it.
    const T g_m = settings.gamma == 0.0
                      ? T(0)
                      : (g_l1 * ce) * (static_cast<T>(settings.gamma) * power(r.m, settings.gamma - 1.0));
    const T g_pt = -g_m;
    // p_t = p t + (1 - p)(1 - t): one gradient through each product.
    const T g_p = g_pt * t[i] + -(g_pt * r.omt);
    const T through_sigmoid = (g_p * (one - p)) * p;
    const T through_ce = (p - t[i]) * g_ce;
    grad[i] = through_sigmoid + through_ce;
  }
}

template void focal_loss_forward<float>(const float*, const float*, int64_t, const FocalSettings&, float*);
template void focal_loss_forward<double>(const double*, const double*, int64_t, const FocalSettings&, double*);
template void focal_loss_backward<float>(const float*, const float*, const float*, int64_t, int64_t,
                                         const FocalSettings&, float*);
template void focal_loss_backward<double>(const double*, const double*, const double*, int64_t, int64_t,
                                          const FocalSettings&, double*);

}  // namespace nt
