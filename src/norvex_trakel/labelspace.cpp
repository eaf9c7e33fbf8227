// norvex_trakel.labelspace: the package's label space. Class ids are 1..K in
// the order the names were given; id 0 is left to the callers (an empty
// instance slot on the loss side).
#include <pybind11/pybind11.h>

#include "support/py/pyconv.h"
#include "support/py/signature.h"

namespace py = pybind11;

namespace {

struct Names {
  py::object class_spec;  // the ClassSpec record made at initialisation
};
nt::ModuleState<Names> state;

// The name tuple: a list or tuple of distinct non-empty str.
py::tuple checked_names(py::handle names) {
  // A bare str is iterable too, so without this test "abc" would pass as three one-letter classes.
  if (!PyList_Check(names.ptr()) && !PyTuple_Check(names.ptr()))
    nt::throw_kind_error("names", "a list or tuple", names);
  py::tuple out(py::len(names));
  py::set seen;
  size_t i = 0;
  for (py::handle name : names) {
    if (!PyUnicode_Check(name.ptr()))
      throw py::value_error("names must be str, not " + nt::type_name(name) + " at position " +
                            std::to_string(i));
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0)
      throw py::value_error("names: empty class name at position " + std::to_string(i));
    // The str test above has already run, so the set lookup hashes a string and not an arbitrary
    // object. Equality is exact: "Road" and "road" count as two classes.
    if (seen.contains(name)) throw py::value_error("names: " + nt::repr(name) + " is repeated");
    seen.add(name);
    out[i++] = name;
  }
  return out;
}

// The bound is tested on the Python integer, before any narrowing to a C type; 2 is the smallest
// value accepted.
py::int_ checked_p_max(py::handle p_max) {
  py::int_ value = nt::declared_int(p_max, "p_max");
  if (nt::compare(value, py::int_(2), Py_LT)) throw py::value_error("p_max must be at least 2, not " + nt::repr(value));
  return value;
}

// Both arguments are checked before the first attribute is set, so a rejected call leaves self
// without a partial state.
void label_space_init(py::object self, py::handle names, py::handle p_max) {
  py::tuple checked = checked_names(names);
  py::int_ slots = checked_p_max(p_max);
  self.attr("names") = checked;
  self.attr("num_classes") = py::int_(checked.size());
  self.attr("p_max") = slots;
}

// Looks a class up by its 1-based id: with names ("a", "b", "c"), cid 3 reads index 2 and gives
// "c", while 0, -1 and 4 raise KeyError.
py::object label_space_spec(py::object self, py::handle cid) {
  py::int_ id = nt::declared_int(cid, "cid");
  py::tuple names = self.attr("names");
  int overflow = 0;
  // An integer too large for long long sets overflow and raises no exception, so it ends in the
  // same KeyError as any other unknown id.
  long long value = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
  // -1 is both the error marker and a possible id; only a pending Python error tells them apart.
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || value < 1 || value > static_cast<long long>(names.size())) {
    PyErr_SetObject(PyExc_KeyError, id.ptr());
    throw py::error_already_set();
  }
  return state->class_spec(id, names[static_cast<size_t>(value - 1)]);
}

std::string label_space_repr(py::object self) {
  return "LabelSpace(names=" + nt::repr(self.attr("names")) + ", p_max=" + nt::repr(self.attr("p_max")) + ")";
}

}  // namespace

PYBIND11_MODULE(labelspace, m) {
  m.doc() = "The package's label space (LabelSpace).";
  Names& names = state.init(m);
  nt::register_in_sys_modules(m);
  py::object dataclass = py::module_::import("dataclasses").attr("dataclass");

  py::dict spec_ns;
  py::dict spec_fields;
  spec_fields["id"] = "int";
  spec_fields["name"] = "str";
  // dataclass builds its fields from these annotations in insertion order, and label_space_spec
  // passes id and name by position, so the order must stay.
  spec_ns["__annotations__"] = spec_fields;
  spec_ns["__doc__"] = "One class of a label space: its id (1..K) and name.";
  names.class_spec =
      dataclass(py::arg("frozen") = true)(nt::make_class(m, "ClassSpec", py::tuple(), spec_ns));
  m.attr("ClassSpec") = names.class_spec;

  py::dict ns;
  ns["__doc__"] =
      "LabelSpace(names, p_max=20): class ids 1..K in the order of names; "
      "p_max vertex slots per polyline.";
  py::object cls = nt::make_class(m, "LabelSpace", py::tuple(), ns);

  nt::bind_init(cls, &label_space_init, nt::arg("names"), nt::arg("p_max") = 20);
  nt::bind_method(cls, "spec", &label_space_spec, nt::arg("cid"));
  nt::bind_method(cls, "__repr__", &label_space_repr);

  m.attr("LabelSpace") = cls;
}
