/*
 * Joins the attributes in the order given, so a=1 and b='x' become "a=1, b='x'"; no names give an
 * empty text.
 */
#include "support/py/settings_text.h"

#include "support/py/pyconv.h"

namespace nt {

std::string settings_text(py::handle obj, std::initializer_list<const char*> names) {
  std::string text;
  for (const char* name : names) {
    if (!text.empty()) text += ", ";
    text += std::string(name) + "=" + repr(obj.attr(name));
  }
  return text;
}

}  // namespace nt
