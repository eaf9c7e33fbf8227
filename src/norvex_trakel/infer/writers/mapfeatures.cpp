// norvex_trakel.infer.writers.mapfeatures: a document as one RFC 7946 feature
// collection in world coordinates (EPSG:4326 by default, or the images' one
// shared CRS), optionally without duplicate chip fragments.
//
// The three per-annotation builders (_class_name, _parent_frame_points,
// _feature) are module globals that write_mapfeatures looks up at every use,
// so the host may replace them. While they are the module's own, their work is
// done here directly: a feature of the default builder keeps its coordinates
// as doubles and is written without ever becoming Python objects.
#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/py/interrupt.h"
#include "support/py/json_writer.h"
#include "support/py/pyconv.h"
#include "support/py/save_file.h"
#include "support/py/signature.h"
#include "support/py_round.h"

namespace py = pybind11;

namespace {

struct Names {
  py::object own_class_name;  // the module's own builders, to recognise them
  py::object own_parent_frame_points;
  py::object own_feature;
};
nt::ModuleState<Names> state;

py::object global(const char* name) { return state.global(name); }

[[noreturn]] void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  throw py::error_already_set();
}

// ---- _feature ------------------------------------------------------------

// Appends x, y of every row of coords: a float64 (N, 2) array in place, any
// other iterable of rows the way _feature iterates it.
void append_positions(py::handle coords, std::vector<double>& xy) {
  if (const std::optional<nt::XyView> v = nt::xy_view(coords)) {
    for (Py_ssize_t i = 0; i < v->rows; ++i) {
      xy.push_back(v->x(i));
      xy.push_back(v->y(i));
    }
    return;
  }
  py::object iter = nt::owned(PyObject_GetIter(coords.ptr()));
  while (PyObject* row = PyIter_Next(iter.ptr())) {
    std::vector<py::object> pair = nt::unpack_exact(py::reinterpret_steal<py::object>(row), 2);
    xy.push_back(nt::host_float_value(pair[0]));
    xy.push_back(nt::host_float_value(pair[1]));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

py::dict feature(py::object coords, py::object props) {
  nt::require_exact_dict(props, "props");
  py::dict out;
  out["type"] = "Feature";
  py::dict geometry;
  geometry["type"] = "LineString";
  std::vector<double> xy;
  append_positions(coords, xy);
  py::list positions(xy.size() / 2);
  for (size_t i = 0; i < xy.size() / 2; ++i) {
    py::list position(2);
    position[0] = py::float_(xy[2 * i]);
    position[1] = py::float_(xy[2 * i + 1]);
    PyList_SET_ITEM(positions.ptr(), static_cast<Py_ssize_t>(i), position.release().ptr());
  }
  geometry["coordinates"] = positions;
  out["geometry"] = geometry;
  out["properties"] = props;
  return out;
}

// ---- _class_name ---------------------------------------------------------

py::object class_name(py::object doc, py::object labelspace, py::object cid_in) {
  py::int_ cid = nt::declared_int(cid_in, "cid");
  if (!labelspace.is_none()) {
    try {
      py::object name = labelspace.attr("spec")(cid).attr("name");
      if (nt::is_exact_str(name) || name.is_none()) return name;
    } catch (py::error_already_set& e) {
      // Only ordinary errors select the document's name; interrupts go on.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  py::object name = doc.attr("category_name")(cid);
  if (!nt::is_exact_str(name) && !name.is_none())
    nt::throw_kind_error("category_name()", "a str or None", name);
  return name;
}

// ---- _parent_frame_points ------------------------------------------------

py::object parent_frame_points(py::object a, py::object im) {
  py::object lineage = im.attr("parent");
  if (!nt::truth(lineage)) lineage = py::dict();
  py::object points = a.attr("points");
  py::object get = lineage.attr("get");
  double x0 = nt::host_float_value(get("x0", 0.0));
  double y0 = nt::host_float_value(get("y0", 0.0));
  double scale = nt::host_float_value(get("scale", 1.0));
  return global("chip_to_parent")(points, x0, y0, scale);
}

// ---- write_mapfeatures ---------------------------------------------------

// Calls the module global `name`; while it is the module's own builder, its
// C++ body runs instead of a call through the host.
template <typename Body, typename... Args>
py::object call_builder(const char* name, const py::object& own, Body body, Args&&... args) {
  py::object fn = global(name);
  if (fn.is(own)) return body(std::forward<Args>(args)...);
  return fn(std::forward<Args>(args)...);
}

std::string plain_text(py::handle h) { return nt::host_str(h).cast<std::string>(); }

[[noreturn]] void raise_image_error(py::handle im, const char* what) {
  raise(PyExc_ValueError, "image " + plain_text(im.attr("id")) + " (" + nt::repr(im.attr("file_name")) + ") " + what);
}

// NumPy's round(v, 3): scale by 1000, round half to even, scale back.
double round3(double v) { return std::nearbyint(v * 1000.0) / 1000.0; }

// Appends the parent-frame vertices, rounded to 3 decimals and flattened row
// by row, to a duplicate-chip key as raw doubles. False when a value is NaN:
// such a key equals no other, not even itself.
bool append_rounded(py::handle points, std::string& key) {
  auto add = [&key](double v) {
    double r = round3(v);
    if (r == 0.0) r = 0.0;  // -0.0 equals 0.0
    key.append(reinterpret_cast<const char*>(&r), sizeof r);
    return !std::isnan(r);
  };
  bool comparable = true;
  if (const std::optional<nt::XyView> v = nt::xy_view(points)) {
    for (Py_ssize_t i = 0; i < v->rows; ++i) {
      comparable &= add(v->x(i));
      comparable &= add(v->y(i));
    }
    return comparable;
  }
  py::object values = global("np").attr("round")(points, 3).attr("ravel")().attr("tolist")();
  for (py::handle v : values) comparable &= add(nt::host_float_value(v));
  return comparable;
}

void append_sized(std::string& key, const std::string& part) {
  size_t n = part.size();
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key += part;
}

// Text of the lineage's parent image and the class id, the first two parts of
// a duplicate-chip key, in an encoding that two keys share only when both
// parts are equal.
std::string key_prefix(py::handle parent_image, py::handle category_id) {
  std::string key;
  py::bytes text = py::reinterpret_steal<py::bytes>(
      PyUnicode_AsEncodedString(nt::host_str(parent_image).ptr(), "utf-8", "surrogatepass"));
  if (!text) throw py::error_already_set();
  append_sized(key, text);
  append_sized(key, plain_text(category_id));
  return key;
}

// One written feature: either the object a replaced _feature returned, or the
// properties and the coordinate range of a feature of the module's own builder.
struct Entry {
  py::object object;
  bool own = false;
  size_t begin = 0, end = 0;
};

// The features of a collection, in annotation order; the coordinates of the
// own builder's features as x, y pairs in one buffer.
struct Features {
  std::vector<Entry> entries;
  std::vector<double> xy;
};

// What the document checks give the feature loop.
struct ImageFrames {
  py::dict georefs;                   // image id -> GeoRef
  py::object native_crs = py::none(); // the shared CRS written into the file
};

// Every image has a geo-reference with a CRS; without to_wgs84 all share one.
ImageFrames check_images(const py::list& doc_images, bool to_wgs84) {
  ImageFrames frames;
  for (py::handle im : doc_images)
    if (!nt::truth(im.attr("geo"))) raise_image_error(im, "has no 'geo' - cannot write MapFeatures");
  py::object from_json = global("GeoRef").attr("from_json");
  for (py::handle im : doc_images) frames.georefs[im.attr("id")] = from_json(im.attr("geo"));
  for (py::handle im : doc_images)
    if (!nt::truth(frames.georefs[im.attr("id")].attr("crs"))) raise_image_error(im, "has a 'geo' without a CRS");
  if (to_wgs84 || doc_images.empty()) return frames;
  std::vector<py::object> crss;
  for (py::handle im : doc_images) crss.push_back(frames.georefs[im.attr("id")].attr("crs"));
  py::object crs_equal = global("crs_equal");
  for (size_t i = 1; i < crss.size(); ++i) {
    if (!nt::truth(crs_equal(crss[0], crss[i])))
      raise(PyExc_ValueError, "images use different CRSs (" + nt::repr(crss[0]) + " vs " + nt::repr(crss[i]) +
                                  "); use to_wgs84=True");
  }
  if (!PyUnicode_Check(crss[0].ptr())) nt::throw_kind_error("GeoRef.crs", "a str", crss[0]);
  frames.native_crs = crss[0];
  return frames;
}

// World coordinates to the file's: unchanged, or to WGS84 through one
// transform per CRS string, built at its first use.
class OutputFrame {
 public:
  explicit OutputFrame(bool to_wgs84) : to_wgs84_(to_wgs84) {}
  py::object operator()(const py::object& xy, const py::object& crs) {
    if (!to_wgs84_) return xy;
    if (!PyUnicode_Check(crs.ptr())) nt::throw_kind_error("GeoRef.crs", "a str", crs);
    PyObject* cached = PyDict_GetItemWithError(reprojectors_.ptr(), crs.ptr());
    if (!cached && PyErr_Occurred()) throw py::error_already_set();
    py::object transform = py::reinterpret_borrow<py::object>(cached);
    if (!cached) {
      transform = global("reproject_fn")(crs, global("WGS84"));
      reprojectors_[crs] = transform;
    }
    return transform(xy);
  }

 private:
  bool to_wgs84_;
  py::dict reprojectors_;
};

// images.get(image_id), straight from the dict image_by_id() gives.
py::object image_of(const py::object& images, py::handle image_id) {
  if (PyDict_CheckExact(images.ptr())) {
    PyObject* im = PyDict_GetItemWithError(images.ptr(), image_id.ptr());
    if (!im && PyErr_Occurred()) throw py::error_already_set();
    return im ? py::reinterpret_borrow<py::object>(im) : py::none();
  }
  return images.attr("get")(image_id);
}

// GeoJSON is strict JSON: NaN and the infinities have no token there.
[[noreturn]] void raise_non_finite(py::handle a, py::handle im, const char* what) {
  raise(PyExc_ValueError, "annotation " + plain_text(a.attr("id")) + " (image " + plain_text(im.attr("id")) +
                              "): non-finite " + what + " - GeoJSON allows only finite numbers");
}

bool all_finite(const double* begin, const double* end) {
  for (const double* p = begin; p != end; ++p)
    if (!std::isfinite(*p)) return false;
  return true;
}

// The call's settings, shared by every annotation.
struct FeatureContext {
  py::object doc, labelspace, images;
  const ImageFrames& frames;
  bool dissolve_chips;
  OutputFrame to_out;
  std::unordered_set<std::string> seen;  // duplicate-chip keys
};

// The feature of annotation a, appended to out; nothing when it duplicates
// an earlier chip fragment.
void add_feature(FeatureContext& ctx, py::handle a_handle, Features& out) {
  py::object a = py::reinterpret_borrow<py::object>(a_handle);
  py::object image_id = a.attr("image_id");
  py::object im = image_of(ctx.images, image_id);
  if (im.is_none())
    raise(PyExc_ValueError, "annotation " + plain_text(a.attr("id")) + ": unknown image_id " + plain_text(image_id));
  py::object g = ctx.frames.georefs[im.attr("id")];

  py::object category_id = a.attr("category_id");
  py::dict props;
  props["class"] =
      call_builder("_class_name", state->own_class_name, class_name, ctx.doc, ctx.labelspace, category_id);
  py::object cid = nt::host_int(category_id);
  props["category_id"] = cid;
  py::object score = a.attr("score");
  double rounded_score = 0.0;
  if (!score.is_none()) {
    rounded_score = nt::py_round(nt::host_float_value(score), 5);
    props["score"] = py::float_(rounded_score);
  }
  props["image_id"] = nt::host_int(im.attr("id"));
  py::object points = a.attr("points");
  Py_ssize_t n_vertices = PyObject_Length(points.ptr());
  if (n_vertices < 0) throw py::error_already_set();
  props["n_vertices"] = py::int_(n_vertices);
  props["image"] = im.attr("file_name");
  py::object parent = im.attr("parent");
  const bool chip = nt::truth(parent);
  if (chip && !parent.attr("get")("image").is_none()) props["parent_image"] = nt::host_str(parent["image"]);

  if (ctx.dissolve_chips && chip) {
    std::string key = key_prefix(parent.attr("get")("image"), cid);
    py::object parent_points =
        call_builder("_parent_frame_points", state->own_parent_frame_points, parent_frame_points, a, im);
    if (append_rounded(parent_points, key) && !ctx.seen.insert(std::move(key)).second) return;
  }
  if (!std::isfinite(rounded_score)) raise_non_finite(a, im, "score");

  py::object coords = ctx.to_out(g.attr("pixel_to_world")(points), g.attr("crs"));
  py::object feature_fn = global("_feature");
  Entry entry;
  if (feature_fn.is(state->own_feature)) {
    entry.own = true;
    entry.begin = out.xy.size();
    append_positions(coords, out.xy);
    entry.end = out.xy.size();
    if (!all_finite(out.xy.data() + entry.begin, out.xy.data() + entry.end)) raise_non_finite(a, im, "coordinate");
    entry.object = std::move(props);
  } else {
    entry.object = feature_fn(coords, props);
  }
  out.entries.push_back(std::move(entry));
}

// The collection's JSON text, written as it grows.
void write_collection(nt::SaveFile& file, const Features& features, const py::object& native_crs) {
  std::string text = "{\"type\": \"FeatureCollection\", \"features\": [";
  nt::InterruptCheck interrupt(64);
  for (size_t i = 0; i < features.entries.size(); ++i) {
    interrupt.poll();
    const Entry& e = features.entries[i];
    if (i) text += ", ";
    if (!e.own) {
      nt::append_json(text, e.object);
    } else {
      text += "{\"type\": \"Feature\", \"geometry\": {\"type\": \"LineString\", \"coordinates\": [";
      for (size_t k = e.begin; k < e.end; k += 2) {
        if (k != e.begin) text += ", ";
        text += '[';
        nt::append_json_double(text, features.xy[k]);
        text += ", ";
        nt::append_json_double(text, features.xy[k + 1]);
        text += ']';
      }
      text += "]}, \"properties\": ";
      nt::append_json(text, e.object);
      text += '}';
    }
    if (text.size() >= (1u << 20)) file.write(text);
  }
  text += ']';
  if (!native_crs.is_none()) {
    text += ", \"crs\": {\"type\": \"name\", \"properties\": {\"name\": ";
    nt::append_json(text, native_crs);
    text += "}}";
  }
  text += '}';
  file.write(text);
  file.commit();
}

py::object write_mapfeatures(py::object doc, py::object out, py::object labelspace, py::object to_wgs84_in,
                             py::object dissolve_chips_in) {
  const bool to_wgs84 = nt::truth(to_wgs84_in);
  const bool dissolve_chips = nt::truth(dissolve_chips_in);
  py::object out_path = global("Path")(out);
  const std::string target = nt::fspath(out_path);
  py::object images = doc.attr("image_by_id")();
  py::list doc_images = py::reinterpret_steal<py::list>(PySequence_List(doc.attr("images").ptr()));
  if (!doc_images) throw py::error_already_set();

  // Every check on the document comes before anything touches the disk.
  const ImageFrames frames = check_images(doc_images, to_wgs84);
  FeatureContext ctx{doc, labelspace, images, frames, dissolve_chips, OutputFrame(to_wgs84), {}};
  Features features;
  nt::InterruptCheck interrupt(16);
  for (py::handle a : doc.attr("annotations")) {
    interrupt.poll();
    add_feature(ctx, a, features);
  }

  nt::make_parent_directories(out_path);
  try {
    nt::SaveFile file(target);
    write_collection(file, features, frames.native_crs);
  } catch (const nt::FileError& e) {
    nt::throw_os_error(e);
  }
  return out_path;
}

}  // namespace

PYBIND11_MODULE(mapfeatures, m) {
  m.doc() = "Feature collection writer: write_mapfeatures (RFC 7946, world coordinates).";
  m.attr("json") = py::module_::import("json");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  py::module_ np = py::module_::import("numpy");
  m.attr("np") = np;
  py::module_ documents = py::module_::import("norvex_trakel.data.trakel_json");
  for (const char* name : {"TrakelAnnotation", "TrakelDoc", "TrakelImage"}) m.attr(name) = documents.attr(name);
  py::module_ geo = py::module_::import("norvex_trakel.data.geo");
  for (const char* name : {"GeoRef", "crs_equal", "reproject_fn"}) m.attr(name) = geo.attr(name);
  m.attr("chip_to_parent") = py::module_::import("norvex_trakel.data.tiling").attr("chip_to_parent");
  m.attr("LabelSpace") = py::module_::import("norvex_trakel.labelspace").attr("LabelSpace");
  m.attr("WGS84") = "EPSG:4326";

  Names& names = state.init(m);
  nt::bind_function(m, "_class_name", &class_name, nt::arg("doc", "TrakelDoc"),
                    nt::arg("labelspace", "LabelSpace | None"), nt::arg("cid", "int"), nt::returns("str | None"),
                    "Class name of category cid: the label space's, else the document's.");
  nt::bind_function(m, "_parent_frame_points", &parent_frame_points, nt::arg("a", "TrakelAnnotation"),
                    nt::arg("im", "TrakelImage"), nt::returns("np.ndarray"),
                    "Vertices of annotation a mapped into the pixel frame of its chip's parent image.");
  nt::bind_function(m, "_feature", &feature, nt::arg("coords", "np.ndarray"), nt::arg("props", "dict"),
                    nt::returns("dict"),
                    "A new RFC 7946 LineString feature from rows of world coordinates and a properties dict.");
  nt::bind_function(m, "write_mapfeatures", &write_mapfeatures, nt::arg("doc", "TrakelDoc"),
                    nt::arg("out", "str | os.PathLike[str]"), nt::arg("labelspace", "LabelSpace | None") = py::none(),
                    nt::arg("to_wgs84", "bool") = true, nt::arg("dissolve_chips", "bool") = false, nt::returns("Path"),
                    "Writes doc as an RFC 7946 feature collection at out and returns the path.");
  names.own_class_name = m.attr("_class_name");
  names.own_parent_frame_points = m.attr("_parent_frame_points");
  names.own_feature = m.attr("_feature");
  py::list all;
  all.append("write_mapfeatures");
  m.attr("__all__") = all;
}
