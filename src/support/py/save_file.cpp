/*
 * Creates a target's parent directories through pathlib, and forwards writing and committing to an
 * AtomicFile with the GIL released.
 */
#include "support/py/save_file.h"

#include "support/py/interrupt.h"

namespace nt {

void make_parent_directories(py::handle path) {
  py::object mkdir = path.attr("parent").attr("mkdir");
  mkdir(py::arg("parents") = true, py::arg("exist_ok") = true);
}

SaveFile::SaveFile(const std::string& target) {
  py::gil_scoped_release nogil;
  file_ = std::make_unique<AtomicFile>(target, &check_signals);
}

void SaveFile::write(std::string& text) {
  py::gil_scoped_release nogil;
  file_->write(text);
  // Reached only when the write succeeded; after an exception the caller still has its text.
  text.clear();
}

void SaveFile::commit() {
  py::gil_scoped_release nogil;
  file_->commit();
}

}  // namespace nt
