#pragma once
// The instruction-set level of the tensor library's CPU kernels, which fused
// kernels follow so that they round as the tensor operations do. The library
// fixes its level once per process (ATEN_CPU_CAPABILITY may lower it).
#include <ATen/Version.h>

#include "support/vector_math.h"

namespace nt {

inline VectorLevel tensor_vector_level() {
  static const VectorLevel level = vector_level_from_config(at::show_config());
  return level;
}

}  // namespace nt
