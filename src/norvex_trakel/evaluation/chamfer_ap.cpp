// norvex_trakel.evaluation.chamfer_ap: the evaluation records of polyline
// ground truth and predictions, and the converters that accept the package's
// other forms of them (dicts as read from JSON, document annotations).
#include <pybind11/pybind11.h>

#include "support/py/pyconv.h"
#include "support/py/signature.h"

namespace py = pybind11;

namespace {

// Builds two Python data classes when the module is initialised and turns outside values into
// instances of them. Initialisation stores the classes and as_points in the module state, and both
// converters read them from there, so it must be filled before either runs. A converter hands back
// an instance of its own record as it is; other input passes through source_of, has its fields
// converted one by one, and ends in a call of the record class.
struct Names {
  py::object as_points;  // norvex_trakel.geometry.as_points
  py::object gt_line;    // the records made at initialisation
  py::object pred_line;
};
nt::ModuleState<Names> state;

// One source's fields: a dict's items or an object's attributes, points and
// category_id read once each.
struct Source {
  // Borrowed: the caller's reference must outlive the Source, since optional() still reads from
  // it.
  py::handle x;
  bool is_dict;
  py::object points;
  py::object category_id;
  // For a dict, the fallback stands in for an absent key; a stored None comes back as None.
  py::object optional(const char* key, py::handle fallback) const {
    if (!is_dict) return nt::getattr_or(x, key, fallback);
    return x.attr("get")(key, fallback);
  }
};

// The fields of x, or a TypeError when x is neither a dict nor has the
// attributes points and category_id.
Source source_of(py::handle x, const char* record) {
  // Dict subclasses count as dicts too. A plain dict lacking points or category_id raises KeyError
  // from the lookup, not the TypeError below.
  if (PyDict_Check(x.ptr())) {
    py::object d = py::reinterpret_borrow<py::object>(x);
    return {x, true, d["points"], d["category_id"]};
  }
  // A fresh object serves as the marker because no attribute can already hold it, so an attribute
  // set to None still counts as present.
  py::object missing = py::module_::import("builtins").attr("object")();
  Source s{x, false, nt::getattr_or(x, "points", missing), nt::getattr_or(x, "category_id", missing)};
  if (s.points.is(missing) || s.category_id.is(missing))
    throw py::type_error(std::string("cannot make a ") + record + " from " + nt::type_name(x) +
                         ": expected a " + record +
                         ", a dict or an object with points and category_id");
  return s;
}

py::object as_gt(py::handle x) {
  if (py::isinstance(x, state->gt_line)) return py::reinterpret_borrow<py::object>(x);
  Source s = source_of(x, "GTLine");
  py::object points = state->as_points(s.points);
  py::object category_id = nt::host_int(s.category_id);
  // Truthiness decides, so a JSON 1 becomes True and 0 becomes False.
  py::bool_ iscrowd(nt::truth(s.optional("iscrowd", Py_False)));
  py::object image_id = s.optional("image_id", Py_None);
  // Arguments are positional: their order must match the field list given to make_record for
  // GTLine.
  return state->gt_line(points, category_id, iscrowd, image_id);
}

py::object as_pred(py::handle x) {
  if (py::isinstance(x, state->pred_line)) return py::reinterpret_borrow<py::object>(x);
  Source s = source_of(x, "PredLine");
  py::object points = state->as_points(s.points);
  py::object score = s.optional("score", Py_None);
  // An absent score and an explicit None both end here, after the points have been converted, so
  // bad points are reported first.
  if (score.is_none()) throw py::value_error("prediction without a score");
  score = nt::host_float(score);
  py::object category_id = nt::host_int(s.category_id);
  py::object image_id = s.optional("image_id", Py_None);
  return state->pred_line(points, score, category_id, image_id);
}

// A data class with string annotations and the given defaults, in field order.
py::object make_record(py::module_& m, const char* name, const char* doc,
                       std::initializer_list<std::pair<const char*, const char*>> fields,
                       py::dict defaults) {
  py::dict annotations;
  // Insertion order becomes the field order, and with it the constructor's positional order.
  // Fields without a default must precede those with one, or dataclass() raises TypeError.
  for (const auto& [field, kind] : fields) annotations[field] = kind;
  // This shares the caller's dict rather than copying it, so the entries added below land there
  // too; each record needs its own defaults dict. Its entries become class attributes, which
  // dataclass() reads as field defaults.
  py::dict ns = defaults;
  ns["__annotations__"] = annotations;
  ns["__doc__"] = doc;
  py::object cls = nt::make_class(m, name, py::tuple(), ns);
  return py::module_::import("dataclasses").attr("dataclass")(cls);
}

}  // namespace

PYBIND11_MODULE(chamfer_ap, m) {
  m.doc() = "Chamfer-AP evaluation records (GTLine, PredLine) and converters (as_gt, as_pred).";
  Names& names = state.init(m);
  // Comes before make_record because dataclass() looks in sys.modules for a class's module when it
  // examines string annotations.
  nt::register_in_sys_modules(m);
  names.as_points = nt::import_from("norvex_trakel.geometry", "as_points");

  py::dict gt_defaults;
  gt_defaults["iscrowd"] = false;
  gt_defaults["image_id"] = py::none();
  names.gt_line = make_record(m, "GTLine", "A ground-truth polyline: points is an (N, 2) float64 array.",
                              {{"points", "np.ndarray"},
                               {"category_id", "int"},
                               {"iscrowd", "bool"},
                               {"image_id", "Optional[int]"}},
                              gt_defaults);
  py::dict pred_defaults;
  pred_defaults["image_id"] = py::none();
  names.pred_line = make_record(m, "PredLine",
                                "A predicted polyline with its score: points is an (N, 2) float64 array.",
                                {{"points", "np.ndarray"},
                                 {"score", "float"},
                                 {"category_id", "int"},
                                 {"image_id", "Optional[int]"}},
                                pred_defaults);
  m.attr("GTLine") = names.gt_line;
  m.attr("PredLine") = names.pred_line;

  nt::bind_function(m, "as_gt", &as_gt, nt::arg("x"),
                    "x as a GTLine: a GTLine itself, a dict, or an object with points and category_id "
                    "(iscrowd and image_id optional).");
  nt::bind_function(m, "as_pred", &as_pred, nt::arg("x"),
                    "x as a PredLine: a PredLine itself, a dict, or an object with points, score and "
                    "category_id (image_id optional).");
}
