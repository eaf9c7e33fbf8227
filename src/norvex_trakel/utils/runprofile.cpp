// norvex_trakel.utils.runprofile: the environment snapshot a run stores in its
// checkpoints (package, interpreter, platform, source commit, tensor library
// and GPU, optional modules). Nothing is cached: every call reads afresh.
#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/child_process.h"
#include "support/py/interrupt.h"
#include "support/py/pyconv.h"
#include "support/py/signature.h"
#include "support/py_round.h"

namespace py = pybind11;

namespace {

constexpr auto kGitTimeout = std::chrono::seconds(5);
// How often a waiting call looks for a pending interrupt of the host.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(50);

struct Names {
  py::object module;
  py::object platform;
  py::object sys;
  py::object locale;
  py::object path_type;  // pathlib.Path
  py::object version;    // norvex_trakel.__version__
};
nt::ModuleState<Names> state;

// Each wait for the child runs without the GIL; after it, a pending signal
// handler of the host (Ctrl-C) runs, and its exception ends the run.
void wait_without_gil(const std::function<void()>& wait) {
  {
    py::gil_scoped_release nogil;
    wait();
  }
  nt::check_signals();
}

// The platform's default text encoding, as the host's child-process facility
// chooses it.
py::str default_text_encoding() {
  if (state->sys.attr("flags").attr("utf8_mode").cast<bool>()) return py::str("utf-8");
  return state->locale.attr("getencoding")();
}

py::object git_sha_or_raise(py::handle root) {
  py::object tree;
  if (nt::truth(root)) {
    tree = state->path_type(root);  // a relative root stays relative
  } else {
    tree = state->path_type(state->module.attr("__file__")).attr("resolve")().attr("parents")[py::int_(2)];
  }
  py::bytes tree_arg = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(nt::host_str(tree).ptr()));
  if (!tree_arg) throw py::error_already_set();
  std::string tree_text = tree_arg;
  if (tree_text.find('\0') != std::string::npos) return py::none();  // no such argument can be passed

  std::string out = nt::run_captured({"git", "-C", tree_text, "rev-parse", "--short", "HEAD"}, kGitTimeout,
                                     kSignalCheckInterval, wait_without_gil);
  std::string encoding = default_text_encoding();
  PyObject* decoded = PyUnicode_Decode(out.data(), static_cast<Py_ssize_t>(out.size()), encoding.c_str(), "strict");
  if (!decoded) throw py::error_already_set();
  py::str text = py::reinterpret_steal<py::str>(decoded);
  text = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n").attr("strip")();
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
  return std::move(text);
}

// The short commit id of the source tree, or None on every ordinary failure;
// only an interrupt or exit request of the host propagates.
py::object git_sha(py::object root) {
  try {
    return git_sha_or_raise(root);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  } catch (const std::exception&) {  // nt::ChildFailure among them
    return py::none();
  }
}

void add_tensor_library(py::dict& env) {
  py::object torch = py::module_::import("torch");
  env["torch"] = torch.attr("__version__");
  env["cuda"] = torch.attr("version").attr("cuda");
  env["cudnn"] = torch.attr("backends").attr("cudnn").attr("version")();
  py::object cuda = torch.attr("cuda");
  if (!nt::truth(cuda.attr("is_available")())) return;
  env["gpu"] = cuda.attr("get_device_name")(0);
  py::list parts;
  for (py::handle part : cuda.attr("get_device_capability")(0)) parts.append(nt::host_str(part));
  env["capability"] = py::str(".").attr("join")(parts);
  py::object total = cuda.attr("get_device_properties")(0).attr("total_memory");
  PyObject* gib = PyNumber_TrueDivide(total.ptr(), py::int_(1073741824).ptr());
  if (!gib) throw py::error_already_set();
  py::object gib_value = py::reinterpret_steal<py::object>(gib);
  env["vram_gb"] = py::float_(nt::py_round(nt::host_float_value(gib_value), 2));
}

// __version__ of an optional module: "?" when it has none, None when the
// import or the read fails.
py::object optional_version(const char* name) {
  try {
    py::object mod = py::module_::import(name);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), "__version__");
    if (v) return py::reinterpret_steal<py::object>(v);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return py::str("?");
    }
    throw py::error_already_set();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

py::dict collect_env() {
  py::dict env;
  env["norvex_trakel"] = state->version;
  env["python"] = state->sys.attr("version").attr("split")()[py::int_(0)];
  env["platform"] = state->platform.attr("platform")();
  env["git"] = state->module.attr("git_sha")();
  try {
    add_tensor_library(env);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // Keys the block already set stay; "torch" keeps its place when it has one.
    env["torch"] = py::str("unavailable: ") + nt::host_str(e.value());
  }
  for (const char* name : {"timm", "numpy", "cv2", "shapely", "rasterio"}) env[name] = optional_version(name);
  return env;
}

}  // namespace

PYBIND11_MODULE(runprofile, m) {
  m.doc() = "Environment snapshot: git_sha and collect_env.";
  Names& names = state.init(m);
  names.module = py::reinterpret_borrow<py::object>(m);
  names.platform = py::module_::import("platform");
  names.sys = py::module_::import("sys");
  names.locale = py::module_::import("locale");
  names.path_type = py::module_::import("pathlib").attr("Path");
  names.version = nt::import_from("norvex_trakel", "__version__");

  nt::bind_function(m, "git_sha", &git_sha, nt::arg("root", "str | os.PathLike[str] | None") = py::none(),
                    nt::returns("str | None"),
                    "Short commit id of the source tree at root (default: the package's), or None.");
  nt::bind_function(m, "collect_env", &collect_env, nt::returns("dict[str, Any]"),
                    "A new dictionary describing the run environment.");
}
