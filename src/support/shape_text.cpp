/*
 * Joins the sizes left to right; a lone size gets a trailing comma, marking a one-element tuple.
 */
#include "support/shape_text.h"

namespace nt {

std::string shape_text(const std::vector<int64_t>& sizes) {
  std::string out = "(";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(sizes[i]);
  }
  if (sizes.size() == 1) out += ",";
  out += ")";
  return out;
}

}  // namespace nt
