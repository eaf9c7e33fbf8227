// A module of test functions over the signature mechanism: each returns the
// parameters it received, so that tests can compare binding and errors with
// Python functions of the same signatures.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "support/py/signature.h"

namespace py = pybind11;

namespace {

// Bound twice below, once through nt and once through pybind11, so that the two differ in argument
// handling and not in the work done.
py::tuple three(py::handle a, py::handle b, py::handle c) { return py::make_tuple(a, b, c); }

// Adds a method to a class that was not made with py::class_. Marking it with is_method lets
// attribute access on an instance supply self.
void nt_probe_pybind_method(py::handle cls) {
  py::setattr(cls, "pybind_method",
              py::cpp_function([](py::handle self, py::handle x, py::handle y) { return py::make_tuple(self, x, y); },
                               py::name("pybind_method"), py::is_method(cls), py::arg("x"), py::arg("y") = py::none()));
}

}  // namespace

PYBIND11_MODULE(signature_probe, m) {
  nt::bind_function(m, "none", [] { return py::make_tuple(); });
  nt::bind_function(m, "one", [](py::object a) { return py::make_tuple(a); }, nt::arg("a"));
  nt::bind_function(m, "three", &three, nt::arg("a", "int"), nt::arg("b", "str | None"), nt::arg("c") = 3,
                    nt::returns("tuple"), "Three parameters, the last with a default.");
  // Matches the Python signature (a, /, b=2, *, c, d=4). The required c may follow the default of
  // b because it is keyword-only.
  nt::bind_function(m, "kinds",
                    [](py::handle a, py::handle b, py::handle c, py::handle d) { return py::make_tuple(a, b, c, d); },
                    nt::arg("a"), nt::pos_only, nt::arg("b") = 2, nt::kw_only, nt::arg("c"), nt::arg("d") = 4);
  // Here the marker comes last, so both parameters before it are positional-only: (a, b, /).
  nt::bind_function(m, "two_posonly", [](py::handle a, py::handle b) { return py::make_tuple(a, b); },
                    nt::arg("a"), nt::arg("b"), nt::pos_only);
  // Matches (a, *args, k=1, **kw). The callable takes its named parameters first and the collected
  // tuple and dict last, so k comes before args in C++; the returned tuple puts the values back in
  // signature order.
  nt::bind_function(m, "variadic",
                    [](py::handle a, py::handle k, py::tuple args, py::dict kw) { return py::make_tuple(a, args, k, kw); },
                    nt::arg("a"), nt::var_args("args"), nt::arg("k") = 1, nt::var_kwargs("kw"));
  // A required d after the default of c is legal in Python just because all three are
  // keyword-only.
  nt::bind_function(m, "kwonly_required",
                    [](py::handle a, py::handle b, py::handle c, py::handle d) { return py::make_tuple(a, b, c, d); },
                    nt::arg("a"), nt::kw_only, nt::arg("b"), nt::arg("c") = 0, nt::arg("d"));
  nt::bind_function(m, "raises_value_error", [] { throw py::value_error("bad value"); });
  // In pybind11's own translation std::out_of_range becomes IndexError, while the py::value_error
  // above becomes ValueError.
  nt::bind_function(m, "raises_cpp_error", [] { throw std::out_of_range("out of range"); });
  nt::bind_function(m, "returns_none", [](py::handle) {}, nt::arg("x"));

  py::dict ns;
  // Without this entry, type() would take the module name from the calling frame, which during
  // import is not this module.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "Thing";
  // Calling type itself creates an ordinary Python class, whose instances have a dictionary and
  // can take the attribute n. The type object is borrowed because this code does not own a
  // reference to it.
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))("Thing", py::tuple(), ns);
  // The constructor stores both arguments as one tuple in n, so Thing(5).n is (5, False); the
  // property twice returns that same tuple.
  nt::bind_init(cls, [](py::handle self, py::handle n, py::handle flag) { self.attr("n") = py::make_tuple(n, flag); },
                nt::arg("n", "int"), nt::kw_only, nt::arg("flag", "bool") = false, nt::returns("None"));
  nt::bind_method(cls, "method", [](py::handle self, py::handle x, py::handle y) { return py::make_tuple(self, x, y); },
                  nt::arg("x"), nt::arg("y") = py::none());
  // Calls whichever class it receives, so a subclass builds its own instances, and flag keeps its
  // default.
  nt::bind_classmethod(cls, "make", [](py::handle c, py::handle n) { return c(n); }, nt::arg("n"));
  nt::bind_staticmethod(cls, "static", [](py::handle p) { return py::make_tuple(p); }, nt::arg("p"));
  nt::bind_property(cls, "twice", [](py::handle self) { return self.attr("n"); }, nt::returns("tuple"),
                    "The constructor's arguments.");
  m.attr("Thing") = cls;

  // The same callables bound by pybind11 alone, the peer of the benchmark.
  m.def("pybind_three", &three, py::arg("a"), py::arg("b"), py::arg("c") = 3);
  nt_probe_pybind_method(cls);
}
