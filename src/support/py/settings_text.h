#pragma once
// The settings of an object as the host prints them: "name=repr(value), ..."
// of the named attributes, read at each call, for nn.Module.extra_repr and
// constructor-style reprs.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace nt {
namespace py = pybind11;

std::string settings_text(py::handle obj, std::initializer_list<const char*> names);

}  // namespace nt
