#pragma once
// The sigmoid focal loss element by element, forward and gradient, each in one
// pass. Every step is the one of the tensor formula, in its order and its
// precision:
//   p = sigmoid(x), ce = binary cross-entropy with logits of (x, t),
//   p_t = p t + (1 - p)(1 - t), loss = ce (1 - p_t)^gamma,
//   times alpha t + (1 - alpha)(1 - t) when alpha >= 0;
// and the gradient is the one automatic differentiation of that formula
// forms, product by product. The exponentials, logarithms and powers are the
// tensor library's own at its instruction-set level (support/vector_math.h),
// so values, gradients, NaN and infinity agree with the formula element for
// element.
#include <cstdint>

#include "support/vector_math.h"

namespace nt {

struct FocalSettings {
  double alpha;  // < 0: no class weight
  double gamma;
  VectorLevel level = VectorLevel::scalar;
};

// loss[i] for x[i], t[i], i < count. The elements from vector_count on are
// those that the tensor library's element-wise loops compute on their scalar
// fallback (a chunk's last elements; see scalar_loop_tail).
template <typename T>
void focal_loss_forward(const T* x, const T* t, int64_t count, int64_t vector_count, const FocalSettings& settings,
                        T* loss);

// grad[i] = d(sum_j g_j loss_j) / dx[i], i < count; g_j = g[j * g_step]: a
// g_step of 0 broadcasts one upstream gradient over every element. The
// sigmoid and the cross-entropy are formed again from x and t, bit for bit as
// the forward pass forms them, so that nothing of the size of the inputs is
// kept between the passes.
template <typename T>
void focal_loss_backward(const T* x, const T* t, const T* g, int64_t g_step, int64_t count, int64_t vector_count,
                         const FocalSettings& settings, T* grad);

}  // namespace nt
