// norvex_trakel.models.queries: the decoder's learned query embedding. Every
// point query (instance i, vertex slot j) is an instance term plus a vertex
// term, for content and static position alike, and the rows are instance-major
// (row i * p_max + j): the decoder, the matcher and saved checkpoints all rely
// on that order. The class is a real torch.nn.Module subclass whose
// sub-modules are created through Python in a fixed order, so the state
// dictionary keys and the random draws match a plain PyTorch construction.
#include <torch/extension.h>

#include "support/py/pyconv.h"
#include "support/py/signature.h"
#include "support/py/tensor_arg.h"

namespace py = pybind11;

namespace {

// What the module binds at initialisation.
struct Names {
  py::object nn;  // torch.nn
};
nt::ModuleState<Names> state;

at::Tensor weight_of(py::handle self, const char* table) {
  return self.attr(table).attr("weight").cast<at::Tensor>();
}

at::Tensor combine(py::object self, const at::Tensor& inst, const at::Tensor& pt) {
  // The target shape comes from the stored sizes, not from the operands.
  int64_t rows = nt::int_attr(self, "num_instances") * nt::int_attr(self, "p_max");
  return (inst.unsqueeze(1) + pt.unsqueeze(0)).reshape({rows, nt::int_attr(self, "d_model")});
}

at::Tensor static_queries(py::object self, const char* inst_table, const char* pt_table) {
  return self.attr("_combine")(weight_of(self, inst_table), weight_of(self, pt_table)).cast<at::Tensor>();
}

// The dtype of the module's first parameter; fp32 for one without any.
at::ScalarType parameter_dtype(py::handle module) {
  for (py::handle parameter : module.attr("parameters")()) return parameter.cast<at::Tensor>().scalar_type();
  return at::kFloat;
}

at::Tensor initial_reference(py::object self) {
  py::object ref_init = self.attr("ref_init");
  // The linear map runs in its own parameters' dtype (and lower under
  // autocast); the anchors are fp32 whatever the module's precision.
  at::Tensor pos = self.attr("query_pos_static").cast<at::Tensor>().to(parameter_dtype(ref_init));
  at::Tensor logits = ref_init(pos).cast<at::Tensor>().to(at::kFloat);
  return logits.sigmoid();
}

// batch_size is a declared int, and also any integer that only converts
// through __index__: x.shape[0] is a 0-dim integer tensor under tracing and
// export.
int64_t batch_size_arg(py::handle h) {
  if (!nt::is_number(h) && PyIndex_Check(h.ptr())) {
    PyObject* index = PyNumber_Index(h.ptr());
    if (index) return nt::declared_int64(py::reinterpret_steal<py::object>(index), "batch_size");
    // Not an integer after all (a float tensor): refused below like any
    // other non-number.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return nt::declared_int64(h, "batch_size");
}

py::tuple forward(py::object self, py::handle batch_size) {
  int64_t b = batch_size_arg(batch_size);
  at::Tensor content = self.attr("query_content_static").cast<at::Tensor>().unsqueeze(0).expand({b, -1, -1});
  at::Tensor pos = self.attr("query_pos_static").cast<at::Tensor>().unsqueeze(0).expand({b, -1, -1});
  at::Tensor ref = self.attr("initial_reference")().cast<at::Tensor>().unsqueeze(0).expand({b, -1, -1});
  return py::make_tuple(content, pos, ref);
}

void construct(py::object self, py::handle num_instances, py::handle p_max, py::handle d_model) {
  // Convert every size before any state changes.
  py::int_ n = nt::declared_int(num_instances, "num_instances");
  py::int_ p = nt::declared_int(p_max, "p_max");
  py::int_ d = nt::declared_int(d_model, "d_model");
  const py::object& nn = state->nn;
  nn.attr("Module").attr("__init__")(self);
  self.attr("num_instances") = n;
  self.attr("p_max") = p;
  self.attr("d_model") = d;
  // Creation order fixes both the state-dictionary keys and the random draws.
  py::object embedding = nn.attr("Embedding");
  self.attr("inst_pos") = embedding(n, d);
  self.attr("inst_content") = embedding(n, d);
  self.attr("pt_pos") = embedding(p, d);
  self.attr("pt_content") = embedding(p, d);
  self.attr("ref_init") = nn.attr("Linear")(d, 2);
  py::object ref_init = self.attr("ref_init");
  py::object init = nn.attr("init");
  init.attr("xavier_uniform_")(ref_init.attr("weight"));
  init.attr("zeros_")(ref_init.attr("bias"));
}

}  // namespace

PYBIND11_MODULE(queries, m) {
  m.doc() = "Hierarchical (instance + vertex) query embedding of the transformer line detector.";
  Names& names = state.init(m);
  names.nn = py::module_::import("torch.nn");
  const py::object& nn = names.nn;
  py::dict ns;
  ns["__doc__"] = py::str(
      "Instance x vertex queries: row i * p_max + j is instance term i plus vertex term j, "
      "for the content and the static positional queries; anchors are sigmoid(ref_init(pos)).");
  py::object cls = nt::make_class(m, "HierarchicalQueryEmbed", py::make_tuple(nn.attr("Module")), ns);

  nt::bind_init(cls, &construct, nt::arg("num_instances", "int"), nt::arg("p_max", "int"), nt::arg("d_model", "int"),
                nt::returns("None"));
  nt::bind_property(
      cls, "num_queries",
      [](py::object self) { return py::int_(self.attr("num_instances")) * py::int_(self.attr("p_max")); },
      nt::returns("int"));
  nt::bind_method(
      cls, "_combine",
      [](py::object self, py::handle inst, py::handle pt) {
        return combine(self, nt::tensor_arg(inst, "inst"), nt::tensor_arg(pt, "pt"));
      },
      nt::arg("inst", "Tensor"), nt::arg("pt", "Tensor"), nt::returns("Tensor"));
  nt::bind_property(
      cls, "query_pos_static", [](py::object self) { return static_queries(self, "inst_pos", "pt_pos"); },
      nt::returns("Tensor"));
  nt::bind_property(
      cls, "query_content_static", [](py::object self) { return static_queries(self, "inst_content", "pt_content"); },
      nt::returns("Tensor"));
  nt::bind_method(cls, "initial_reference", &initial_reference, nt::returns("Tensor"));
  nt::bind_method(cls, "forward", &forward, nt::arg("batch_size", "int"), nt::returns("tuple[Tensor, Tensor, Tensor]"));
  m.attr("HierarchicalQueryEmbed") = cls;
}
