/*
 * Runs pending Python signal handlers, taking the GIL only when this thread lacks it.
 */
#include "support/py/interrupt.h"

namespace nt {

void check_signals() {
  if (PyGILState_Check()) {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    return;
  }
  pybind11::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace nt
