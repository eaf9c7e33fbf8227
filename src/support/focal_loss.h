#pragma once
// The sigmoid focal loss element by element, forward and gradient, each in one
// pass. Every step is the one of the tensor formula, in its order and its
// precision:
//   p = sigmoid(x), ce = binary cross-entropy with logits of (x, t),
//   p_t = p t + (1 - p)(1 - t), loss = ce (1 - p_t)^gamma,
//   times alpha t + (1 - alpha)(1 - t) when alpha >= 0;
// and the gradient is the one automatic differentiation of that formula
// forms, product by product, so results agree with it to rounding and NaN and
// infinity reach the same elements.
#include <cstdint>

namespace nt {

struct FocalSettings {
  double alpha;  // < 0: no class weight
  double gamma;
};

// loss[i] for x[i], t[i], i < count.
template <typename T>
void focal_loss_forward(const T* x, const T* t, int64_t count, const FocalSettings& settings, T* loss);

// grad[i] = d(sum_j g_j loss_j) / dx[i], i < count; g_j = g[j * g_step]: a
// g_step of 0 broadcasts one upstream gradient over every element. The
// sigmoid and the cross-entropy are formed again from x and t, bit for bit as
// the forward pass forms them, so that nothing of the size of the inputs is
// kept between the passes.
template <typename T>
void focal_loss_backward(const T* x, const T* t, const T* g, int64_t g_step, int64_t count,
                         const FocalSettings& settings, T* grad);

}  // namespace nt
