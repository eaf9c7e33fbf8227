// norvex_trakel.infer.writers.trakel: writes a document in the native format
// through the common writer shape write_*(doc, path, ...) -> path; the
// document's own save does the atomic write.
#include <pybind11/pybind11.h>

#include "support/py/pyconv.h"
#include "support/py/save_file.h"
#include "support/py/signature.h"

namespace py = pybind11;

namespace {

nt::ModuleState<> state;

py::object write_trakel(py::object doc, py::object out_path, py::object indent) {
  py::object level = indent.is_none() ? py::none() : py::object(nt::declared_int(indent, "indent"));
  py::object path = state.global("Path")(out_path);
  nt::fspath(path);  // for its error: a name open() refuses changes nothing on disk
  nt::make_parent_directories(path);
  doc.attr("save")(path, py::arg("indent") = level);
  return path;
}

}  // namespace

PYBIND11_MODULE(trakel, m) {
  m.doc() = "Native document writer: write_trakel.";
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("TrakelDoc") = py::module_::import("norvex_trakel.data.trakel_json").attr("TrakelDoc");
  state.init(m);
  nt::bind_function(m, "write_trakel", &write_trakel, nt::arg("doc", "TrakelDoc"),
                    nt::arg("out_path", "str | os.PathLike[str]"), nt::arg("indent", "int | None") = py::none(),
                    nt::returns("Path"),
                    "Writes doc as TrakelJSON at out_path (one line, or indented by indent) and returns the path.");
  py::list all;
  all.append("write_trakel");
  m.attr("__all__") = all;
}
