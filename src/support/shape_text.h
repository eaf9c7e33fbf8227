#pragma once
// Shapes as the host prints tuples of ints: "(2, 100, 4)", "(5,)", "()".
#include <cstdint>
#include <string>
#include <vector>

namespace nt {

std::string shape_text(const std::vector<int64_t>& sizes);

}  // namespace nt
