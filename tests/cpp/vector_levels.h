#pragma once
// The vector levels a kernel test runs at: the scalar one, and the widest
// one this CPU runs.
#include <string>
#include <vector>

#include "support/vector_math.h"

namespace nt_test {

inline std::vector<nt::VectorLevel> vector_levels() {
  std::vector<nt::VectorLevel> out = {nt::VectorLevel::scalar};
  for (const char* name : {"AVX2", "AVX512"}) {
    const nt::VectorLevel level = nt::vector_level_from_config(std::string("CPU capability usage: ") + name);
    if (level != out.back()) out.push_back(level);
  }
  return out;
}

}  // namespace nt_test
