#pragma once
// Tensor parameters taken as plain Python objects, so that a function can run
// its own argument tests first and a non-tensor fails with a readable
// TypeError instead of pybind11's generic cast failure.
#include <torch/extension.h>

#include "support/py/pyconv.h"

namespace nt {

// The tensor behind h (a Tensor or a subclass), sharing its autograd history;
// anything else raises TypeError "<what> must be a Tensor, not <type>".
inline at::Tensor tensor_arg(py::handle h, const char* what) {
  if (!THPVariable_Check(h.ptr())) throw_kind_error(what, "a Tensor", h);
  return THPVariable_Unpack(h.ptr());
}

}  // namespace nt
