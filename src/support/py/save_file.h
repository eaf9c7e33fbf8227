#pragma once
// The writers' side of an atomic save: the target's parent directories made
// as the host's pathlib makes them, and an AtomicFile whose system calls run
// without the GIL (a save waiting for another save to the same target blocks
// no other thread) and stop on Ctrl-C.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "support/atomic_file.h"

namespace nt {
namespace py = pybind11;

// path.parent.mkdir(parents=True, exist_ok=True) for a pathlib path.
void make_parent_directories(py::handle path);

// Errors are FileError, for throw_os_error; a signal whose handler raises
// abandons the save with that exception (py::error_already_set).
class SaveFile {
 public:
  // target: the bytes fspath() gives.
  explicit SaveFile(const std::string& target);
  // Writes text and empties it.
  void write(std::string& text);
  void commit();

 private:
  std::unique_ptr<AtomicFile> file_;
};

}  // namespace nt
