// norvex_trakel.data.trakel_json: the native annotation document (TrakelDoc
// with its TrakelImage and TrakelAnnotation records) and its JSON file format.
// The records are the host's data classes; what they do runs here with the
// host's semantics, reading module globals at each use the way Python
// functions do. Saving writes the file text straight from the records when
// the document and its records are the module's own and of the plain kinds,
// and otherwise builds the dictionary form and writes that; the bytes and the
// errors are the host's json module's either way.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/json_reader.h"
#include "support/py/interrupt.h"
#include "support/py/json_writer.h"
#include "support/py/pyconv.h"
#include "support/py/save_file.h"
#include "support/py/signature.h"
#include "support/py_round.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc =
    "Native annotation documents (TrakelJSON): TrakelDoc, TrakelImage, TrakelAnnotation.\n\n"
    "- Coordinates are continuous pixel coordinates of the referenced image, with the origin (0, 0)\n"
    "  at the image's top-left corner; x grows to the right and is bounded by the image width, y\n"
    "  grows downwards and is bounded by the image height.\n"
    "- The vertex order stored in a document is the order the annotator gave; this module never\n"
    "  reorders vertices (a canonical ordering, where wanted, is applied by the dataset).\n"
    "- file_name is relative to an image root directory that whoever reads the images supplies at\n"
    "  that time (TrakelDoc.validate takes it as image_root); the root is never stored in a document.";

// Indents up to this are written here; larger ones (whose text is mostly
// spaces) go to the host's writer, which also gives its errors for absurd ones.
constexpr int64_t kMaxOwnIndent = 1 << 16;

// What the module binds at initialisation (the module's globals are read at
// each use through state.global).
struct Names {
  // image_from_dict files every key outside this set under extra, so it must name exactly the
  // members that function reads itself.
  PyObject* image_members = nullptr;  // frozenset of the named image members
  PyObject* image_to_dict = nullptr;  // the module's own methods, to tell them from overrides
  PyObject* annotation_to_dict = nullptr;
  PyObject* doc_to_dict = nullptr;
  PyObject* category_name = nullptr;
  // Each tuple must keep the order of the value lists given to call_with_keywords, which pairs
  // names and values by position and checks nothing.
  PyObject* image_kwnames = nullptr;  // keyword names of the record constructions
  PyObject* annotation_kwnames = nullptr;
  PyObject* doc_kwnames = nullptr;
  // read_tape compares this address with the module's current json global, to notice that json has
  // been replaced.
  PyObject* json_module = nullptr;  // json as bound at initialisation, with its readers
  PyObject* json_load = nullptr;
  PyObject* json_loads = nullptr;
  PyObject* nan = nullptr;  // json's objects for the NaN, Infinity and -Infinity tokens
  PyObject* infinity = nullptr;
  PyObject* negative_infinity = nullptr;
  py::object text_io_wrapper;
  py::object int_max_str_digits;  // sys.get_int_max_str_digits
  // Keying by address is sound for string literals alone: the address of a temporary buffer could
  // come back with other text and yield the wrong name. Equal literals at two addresses get two
  // entries, both holding the same interned str.
  std::unordered_map<const char*, PyObject*> member_names;  // by the address of the name's literal
};
nt::ModuleState<Names> state;

using nt::owned;

py::object attr(py::handle o, const char* name) { return owned(PyObject_GetAttrString(o.ptr(), name)); }

bool is_none(py::handle o) { return o.ptr() == Py_None; }

// o[i] with the host's semantics (a dict looks i up as a key).
py::object item(py::handle o, long i) {
  // The long way through a key object is what lets cut_ends be a list, a tuple or any other object
  // with __getitem__.
  py::object key = owned(PyLong_FromLong(i));
  return owned(PyObject_GetItem(o.ptr(), key.ptr()));
}

// The str of a member name this module looks up, made once: every record
// of a load looks up the same few names.
py::handle member_name(const char* key) {
  // An empty slot means the first use of this literal. The reference released into the map keeps
  // the str alive, so the handle returned is borrowed and callers need not release it.
  PyObject*& name = state->member_names[key];
  if (!name) name = owned(PyUnicode_InternFromString(key)).release().ptr();
  return name;
}

// d[key] for a mapping read from a file or given by the caller.
py::object subscript(py::handle d, const char* key) {
  py::handle k = member_name(key);
  // Restricted to exact dicts because a subclass may define __getitem__ or __missing__, which a
  // direct table lookup would bypass.
  if (PyDict_CheckExact(d.ptr())) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    // A null result stands both for an absent key and for a failed lookup (a key comparison that
    // raised); the error indicator tells them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    throw py::key_error(key);
  }
  return owned(PyObject_GetItem(d.ptr(), k.ptr()));
}

// d.get(key, fallback): exact dicts directly, anything else through its own
// get (an object without one raises AttributeError, as the host does).
py::object get_or(py::handle d, const char* key, py::handle fallback) {
  py::handle k = member_name(key);
  if (PyDict_CheckExact(d.ptr())) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    // A key that is present with the value None returns None, not the fallback: {"iscrowd": null}
    // does not read as the default 0.
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v ? v : fallback.ptr());
  }
  return attr(d, "get")(k, fallback);
}

bool less_than_two(py::handle o) {
  // PyObject_Size answers -1 when the object has no length or its __len__ raises, so the sign is
  // tested before the size is compared.
  const Py_ssize_t n = PyObject_Size(o.ptr());
  if (n < 0) throw py::error_already_set();
  return n < 2;
}

py::object int_of(py::handle o) {
  // An exact int comes back as the same object. True is an int only by inheritance, so it takes
  // the conversion and is written as a number, not as a JSON boolean.
  return PyLong_CheckExact(o.ptr()) ? py::reinterpret_borrow<py::object>(o) : nt::host_int(o);
}

// cls(**{names[i]: values[i]}) through the vectorcall protocol.
py::object call_with_keywords(py::handle callable, PyObject* kwnames, std::initializer_list<py::handle> values) {
  // Slot 0 stays free because PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to overwrite the
  // element before the first argument for a while. The count of positional arguments is zero; the
  // values all belong to kwnames. They are borrowed, which holds for temporaries in the caller's
  // braces too, since those live until the call's full expression ends.
  std::vector<PyObject*> args(values.size() + 1);
  size_t i = 1;
  for (py::handle v : values) args[i++] = v.ptr();
  return owned(PyObject_Vectorcall(callable.ptr(), args.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// True when obj.name is the module's own method fn bound to obj (not replaced
// on a subclass or on the instance).
bool uses_own_method(py::handle obj, const char* name, PyObject* fn) {
  // An attribute that cannot be read counts as not the module's own. The error is dropped here
  // because the caller then takes the general road, which looks the method up again.
  PyObject* m = PyObject_GetAttrString(obj.ptr(), name);
  if (!m) {
    PyErr_Clear();
    return false;
  }
  // All three tests are needed: an override in a subclass is a bound method of another function,
  // an instance attribute may be no method at all, and a method borrowed from another record has a
  // different self.
  const bool own = PyMethod_Check(m) && PyMethod_GET_FUNCTION(m) == fn && PyMethod_GET_SELF(m) == obj.ptr();
  Py_DECREF(m);
  return own;
}

// Lets only ordinary exceptions through to a fallback; interrupts, exits and
// memory exhaustion propagate.
void rethrow_unless_ordinary(py::error_already_set& e) {
  // Must be called from inside a catch block, as the bare throw re-raises the exception being
  // handled. KeyboardInterrupt and SystemExit do not derive from Exception and so fail the first
  // test; MemoryError does derive from it and has to be named.
  if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
}

// ---- vertex arrays ------------------------------------------------------------

py::list float_pair(double x, double y) {
  // PyList_SET_ITEM takes over the reference and does not release what was in the slot, so it
  // suits a new list like this one, whose slots are still null.
  py::list pair(2);
  PyList_SET_ITEM(pair.ptr(), 0, owned(PyFloat_FromDouble(x)).release().ptr());
  PyList_SET_ITEM(pair.ptr(), 1, owned(PyFloat_FromDouble(y)).release().ptr());
  return pair;
}

// [[round(float(x), ndigits), round(float(y), ndigits)] for x, y in points].
py::list points_list(py::handle points, int64_t ndigits) {
  // With a view the coordinates are read as doubles straight from the array and the list is made
  // at its final size. Points without one are iterated row by row with Python's conversions.
  if (const std::optional<nt::XyView> v = nt::xy_view(points)) {
    py::list out(v->rows);
    for (Py_ssize_t i = 0; i < v->rows; ++i)
      PyList_SET_ITEM(out.ptr(), i,
                      float_pair(nt::py_round(v->x(i), ndigits), nt::py_round(v->y(i), ndigits)).release().ptr());
    return out;
  }
  py::list out;
  for (py::handle row : py::iter(points)) {
    // x is converted and rounded before y, so when both are bad the error is the one for x, as in
    // the expression above.
    const std::vector<py::object> xy = nt::unpack_exact(row, 2);
    const double x = nt::py_round(nt::host_float_value(xy[0]), ndigits);
    const double y = nt::py_round(nt::host_float_value(xy[1]), ndigits);
    out.append(float_pair(x, y));
  }
  return out;
}

// A number that reads as a double exactly: a float, or an int of at most 2^53.
bool exact_double(PyObject* o, double* v) {
  // Subclasses are refused on purpose: they may convert in their own way, and the general road in
  // points_array respects that.
  if (PyFloat_CheckExact(o)) {
    *v = PyFloat_AS_DOUBLE(o);
    return true;
  }
  // True and False are not exact ints, so a list holding them is left to NumPy.
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  const long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
  // Above 2^53 = 9007199254740992 not every integer has a double: 2^53 + 1 would silently become
  // 2^53. An int beyond long long sets overflow and is refused as well.
  if (overflow || i > (1LL << 53) || i < -(1LL << 53)) return false;
  *v = static_cast<double>(i);
  return true;
}

// The file's vertex list as an (N, 2) float64 array: pairs or a flat list of
// plain numbers directly, anything else through np.asarray(..., float64)
// .reshape(-1, 2) with NumPy's own conversions and errors.
py::object points_array(py::handle value) {
  PyObject* o = value.ptr();
  if (PyList_CheckExact(o)) {
    const Py_ssize_t n = PyList_GET_SIZE(o);
    // The first element decides how the whole list is read. [[1, 2], [3, 4]] is taken as pairs and
    // [1, 2, 3, 4] as flat; both give 2 rows. An empty list counts as flat and gives an array of
    // shape (0, 2).
    const bool pairs = n > 0 && PyList_CheckExact(PyList_GET_ITEM(o, 0));
    const Py_ssize_t rows = pairs ? n : n / 2;
    // A flat list of odd length, such as [1, 2, 3], skips the direct road so that reshape(-1, 2)
    // raises its error.
    if (pairs || n % 2 == 0) {
      py::array_t<double> out({rows, Py_ssize_t{2}});
      double* dst = out.mutable_data();
      // Turns false at the first element that is not plain. The half-filled array is then dropped
      // and the whole value converted again from the start, so no mixture of the two conversions
      // can result.
      bool plain = true;
      for (Py_ssize_t i = 0; i < n && plain; ++i) {
        PyObject* e = PyList_GET_ITEM(o, i);
        if (pairs) {
          // The type and length of the row are tested before its elements are touched, because
          // PyList_GET_ITEM checks neither.
          plain = PyList_CheckExact(e) && PyList_GET_SIZE(e) == 2 && exact_double(PyList_GET_ITEM(e, 0), dst + 2 * i) &&
                  exact_double(PyList_GET_ITEM(e, 1), dst + 2 * i + 1);
        } else {
          plain = exact_double(e, dst + i);
        }
      }
      if (plain) return std::move(out);
    }
  }
  return nt::as_float64_array(value).reshape({-1, 2});
}

// ---- records to dictionaries and text ---------------------------------------

// Where the members of an annotation's file object go: a dict (to_dict) or
// straight into the file text (save).
struct DictMembers {
  py::dict d;
  // Applies to the coordinates alone; the score has its own fixed rounding in annotation_members.
  int64_t ndigits;
  void member(const char* key, py::handle v) { d[key] = v; }
  void points(py::handle pts) { d["points"] = points_list(pts, ndigits); }
};

// Offers annotation_members the same two calls as DictMembers, member and points, so one function
// fixes the content of both forms. The caller opens the JSON object before the first call and
// closes it after the last.
struct TextMembers {
  nt::JsonWriter& w;
  int64_t ndigits;
  void member(const char* key, py::handle v) {
    w.key(key);
    w.value(v);
  }
  // The vertex rows laid out here, as the host lays out a list of pairs.
  void points(py::handle pts) {
    w.key("points");
    const std::optional<nt::XyView> v = nt::xy_view(pts);
    if (!v) {
      // Points without a direct view become a list first, and the writer lays that out like any
      // other value.
      w.value(points_list(pts, ndigits));
      return;
    }
    // From here the rows go into the writer's buffer behind its back: the key is already written,
    // and no begin_array is called, so the brackets, commas and line breaks below must balance by
    // themselves.
    std::string& out = w.out();
    if (v->rows == 0) {
      // An empty list has no line break inside its brackets, with or without an indent.
      out += "[]";
      return;
    }
    // Without an indent the separators are a comma and a space and all stays on one line, as in
    // [[1.0, 2.0], [3.5, 4.0]].
    if (!w.indent()) {
      out.push_back('[');
      for (Py_ssize_t i = 0; i < v->rows; ++i) {
        if (i) out.append(", ", 2);
        out.push_back('[');
        nt::append_json_double(out, nt::py_round(v->x(i), ndigits));
        out.append(", ", 2);
        nt::append_json_double(out, nt::py_round(v->y(i), ndigits));
        out.push_back(']');
      }
      out.push_back(']');
      return;
    }
    // An indent of zero or less still breaks lines but adds no spaces, as in Python's json, hence
    // a step of 0 rather than the one-line form.
    const size_t step = *w.indent() > 0 ? static_cast<size_t>(*w.indent()) : 0;
    // The depth of the enclosing object, read before any bracket is written. With level 3 and an
    // indent of 2, rows start after 8 spaces, coordinates after 10 and the closing bracket after
    // 6.
    const size_t level = w.depth();
    const std::string row_break = "\n" + std::string((level + 1) * step, ' ');
    const std::string coordinate_break = "\n" + std::string((level + 2) * step, ' ');
    out.push_back('[');
    for (Py_ssize_t i = 0; i < v->rows; ++i) {
      // With an indent the comma is followed directly by the line break; a space after it would
      // make the bytes differ from the host's.
      if (i) out.push_back(',');
      out += row_break;
      out.push_back('[');
      out += coordinate_break;
      nt::append_json_double(out, nt::py_round(v->x(i), ndigits));
      out.push_back(',');
      out += coordinate_break;
      nt::append_json_double(out, nt::py_round(v->y(i), ndigits));
      out += row_break;
      out.push_back(']');
    }
    out.push_back('\n');
    out.append(level * step, ' ');
    out.push_back(']');
  }
};

// Fixes which members an annotation has in the file and in what order. The first five are written
// for every annotation; the rest are left out at their defaults, and annotation_record puts those
// defaults back on loading. A member added here needs its counterpart there.
template <typename Members>
void annotation_members(py::handle a, Members& out) {
  out.member("id", attr(a, "id"));
  out.member("image_id", attr(a, "image_id"));
  out.member("category_id", attr(a, "category_id"));
  out.member("iscrowd", int_of(attr(a, "iscrowd")));
  out.points(attr(a, "points"));
  if (nt::truth(attr(a, "occluded"))) out.member("occluded", Py_True);
  py::object attributes = attr(a, "attributes");
  if (nt::truth(attributes)) out.member("attributes", attributes);
  py::object parent_id = attr(a, "parent_annotation_id");
  if (!is_none(parent_id)) out.member("parent_annotation_id", parent_id);
  py::object cut_ends = attr(a, "cut_ends");
  // One true end is enough to write both, so (True, False) gives [true, false], while (False,
  // False) gives no member at all.
  py::object first = item(cut_ends, 0);
  if (nt::truth(first) || nt::truth(item(cut_ends, 1))) {
    py::list pair;
    pair.append(first);
    pair.append(item(cut_ends, 1));
    out.member("cut_ends", pair);
  }
  py::object score = attr(a, "score");
  // Five decimals whatever ndigits is: 0.123456 is stored as 0.12346. The test is for None, not
  // for truth, so a score of 0.0 is written.
  if (!is_none(score)) out.member("score", py::float_(nt::py_round(nt::host_float_value(score), 5)));
}

// The dictionary is new but its values are the record's own objects, not copies, so a change
// inside geo, parent or a nested value of extra reaches the record.
py::dict image_to_dict(py::handle self) {
  py::dict d;
  d["id"] = attr(self, "id");
  d["file_name"] = attr(self, "file_name");
  d["width"] = attr(self, "width");
  d["height"] = attr(self, "height");
  // Only None leaves these out; an empty string or dict is written.
  for (const char* name : {"source", "group", "parent", "geo"}) {
    py::object v = attr(self, name);
    if (!is_none(v)) d[name] = v;
  }
  py::object extra = attr(self, "extra");
  // extra goes in last, so a key in it that equals a named member replaces that member's value.
  // Records made by image_from_dict have no such key.
  if (PyDict_CheckExact(extra.ptr())) {
    if (PyDict_Update(d.ptr(), extra.ptr()) != 0) throw py::error_already_set();
  } else {
    // dict.update also takes other mappings and sequences of pairs, so extra need not be a dict.
    d.attr("update")(extra);
  }
  return d;
}

int64_t ndigits_arg(py::handle ndigits) {
  // round() clips an out-of-range ndigits to the index range, as here.
  const Py_ssize_t n = PyNumber_AsSsize_t(nt::declared_int(ndigits, "ndigits").ptr(), nullptr);
  // -1 is also a legitimate ndigits (it rounds to tens), so the error indicator has to confirm a
  // failure.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// ndigits is checked before any member of the record is read, so a bad argument is reported ahead
// of a bad record.
py::dict annotation_to_dict(py::handle self, py::handle ndigits) {
  DictMembers out{py::dict(), ndigits_arg(ndigits)};
  annotation_members(self, out);
  return out.d;
}

// The order info, categories, images, annotations is the order in the file, and write_from_records
// must follow it for both roads to give the same bytes. Each record's to_dict is looked up on the
// record, so an override in a subclass counts. info and categories are the document's own objects,
// not copies.
py::dict doc_to_dict(py::handle self) {
  py::dict d;
  d["info"] = attr(self, "info");
  d["categories"] = attr(self, "categories");
  py::list images, annotations;
  for (py::handle im : py::iter(attr(self, "images"))) images.append(attr(im, "to_dict")());
  d["images"] = images;
  for (py::handle a : py::iter(attr(self, "annotations"))) annotations.append(attr(a, "to_dict")());
  d["annotations"] = annotations;
  return d;
}

// Text is handed to the file in chunks of about this size.
constexpr size_t kChunk = 1 << 20;

// Writes the file text straight from the records. Returns false when the
// document or a record is not the module's own or when anything fails; the
// caller then starts the file afresh on the dictionary road, which raises the
// errors in the host's order.
bool write_from_records(py::handle doc, std::optional<int64_t> indent, nt::SaveFile& file) {
  // An overridden to_dict may produce anything, so the records may be written directly only while
  // the method is the one bound in make_doc_class.
  if (!uses_own_method(doc, "to_dict", state->doc_to_dict)) return false;
  py::object images = attr(doc, "images");
  py::object annotations = attr(doc, "annotations");
  // A subclass of list could iterate differently from its stored items, and the loops below read
  // those items directly.
  if (!PyList_CheckExact(images.ptr()) || !PyList_CheckExact(annotations.ptr())) return false;
  std::string text;
  // Text is handed over once it has reached kChunk, a mark that the last record can overshoot, so
  // twice that is reserved up front.
  text.reserve(2 * kChunk);
  nt::InterruptCheck interrupt(64);  // a record takes about a microsecond
  // Errors of the file and of signal handlers are not the records' doing:
  // they end the save instead of sending it down the dictionary road.
  bool in_file_step = false;
  // The flag is reset only on a normal return. An exception from the write or the poll leaves it
  // set, and that is how the handler below knows where the exception came from.
  auto file_step = [&](bool last) {
    in_file_step = true;
    if (last || text.size() >= kChunk) file.write(text);
    interrupt.poll();
    in_file_step = false;
  };
  try {
    nt::JsonWriter w(text, indent);
    w.begin_object();
    w.key("info");
    w.value(attr(doc, "info"));
    w.key("categories");
    w.value(attr(doc, "categories"));
    w.key("images");
    w.begin_array();
    // The size is read anew on each turn and the item is held by a reference of its own, because
    // writing a record can run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(images.ptr()); ++i) {
      py::object im = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(images.ptr(), i));
      // This can happen after earlier records have been written out. Returning false is still
      // right, because the caller commits the file only on true.
      if (!uses_own_method(im, "to_dict", state->image_to_dict)) return false;
      w.element();
      // Images pass through their dictionary because extra may replace named members; annotations
      // have no such merge and are written member by member.
      w.value(image_to_dict(im));
      file_step(false);
    }
    w.end_array();
    w.key("annotations");
    w.begin_array();
    // Must equal the default of ndigits bound for TrakelAnnotation.to_dict, which the dictionary
    // road uses; otherwise the two roads would round coordinates differently.
    TextMembers members{w, 3};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(annotations.ptr()); ++i) {
      py::object a = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(annotations.ptr(), i));
      if (!uses_own_method(a, "to_dict", state->annotation_to_dict)) return false;
      w.element();
      w.begin_object();
      annotation_members(a, members);
      w.end_object();
      file_step(false);
    }
    w.end_array();
    w.end_object();
    file_step(true);
    return true;
  } catch (py::error_already_set& e) {
    // A KeyboardInterrupt raised by the poll ends the save here. An ordinary error from a record
    // is swallowed, and the function goes on to return false.
    if (in_file_step) throw;
    rethrow_unless_ordinary(e);
  } catch (const nt::FileError&) {
    // doc_save turns this into an OSError. It needs a handler ahead of the general ones, which
    // would otherwise hide a failed write and start the save again.
    throw;
  } catch (const std::bad_alloc&) {
    // Ends the save, as a Python MemoryError does; the dictionary road would need more memory
    // still.
    throw;
  } catch (const std::exception&) {
  } catch (const nt::JsonWriter::TooDeep&) {
  }
  // Reached after a swallowed error. The dictionary road then meets the same trouble and raises it
  // in the host's order.
  return false;
}

// ---- records from dictionaries ----------------------------------------------

py::object image_from_dict(py::handle cls, py::handle d) {
  // The loop over PyDict_Next below works on real dicts alone, so other mappings are refused at
  // the start.
  nt::require_exact_dict(d, "d");
  // The order of these lookups decides which error is seen when several members are missing or
  // malformed: id, file_name, width, height.
  py::object id = nt::host_int(subscript(d, "id"));
  py::object file_name = nt::host_str(subscript(d, "file_name"));
  py::object width = nt::host_int(subscript(d, "width"));
  py::object height = nt::host_int(subscript(d, "height"));
  // The optional members are passed on as they are found, without conversion; absent and null both
  // become None.
  py::object source = get_or(d, "source", Py_None);
  py::object group = get_or(d, "group", Py_None);
  py::object parent = get_or(d, "parent", Py_None);
  py::object geo = get_or(d, "geo", Py_None);
  py::dict extra;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  // The keys and values seen here are borrowed, and d must not gain or lose keys during the loop.
  // A key such as "license" lands in extra, from where image_to_dict writes it back, so unknown
  // members survive a load and a save.
  while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
    const int named = PySet_Contains(state->image_members, k);
    if (named < 0) throw py::error_already_set();
    if (!named && PyDict_SetItem(extra.ptr(), k, v) != 0) throw py::error_already_set();
  }
  return call_with_keywords(cls, state->image_kwnames,
                            {id, file_name, width, height, source, group, parent, geo, extra});
}

// from_dict, taking a value of points that is loaded_points as the record's array.
py::object annotation_record(py::handle cls, py::handle d, PyObject* loaded_points) {
  // The order of the lookups below sets which error a malformed annotation gives, so both ways of
  // loading share this one function.
  nt::require_exact_dict(d, "d");
  py::object cut_ends = get_or(d, "cut_ends", Py_None);
  // Absent, null and empty all mean no cut ends. This has to come before the indexing below, which
  // an empty list would fail.
  if (!nt::truth(cut_ends)) cut_ends = py::make_tuple(false, false);
  py::object id = nt::host_int(subscript(d, "id"));
  py::object image_id = nt::host_int(subscript(d, "image_id"));
  py::object category_id = nt::host_int(subscript(d, "category_id"));
  py::object points_value = subscript(d, "points");
  // Identity is compared, rather than a flag passed, because points may occur twice in an object:
  // the value kept in d can be a later one that is not the loaded array and still needs
  // converting. A null loaded_points equals no value, so annotation_from_dict converts every time.
  py::object points = points_value.ptr() == loaded_points ? points_value : points_array(points_value);
  py::object iscrowd = nt::host_int(get_or(d, "iscrowd", py::int_(0)));
  py::object occluded = py::bool_(nt::truth(get_or(d, "occluded", Py_False)));
  py::object attributes = get_or(d, "attributes", Py_None);
  py::object parent_id = get_or(d, "parent_annotation_id", Py_None);
  const bool cut_first = nt::truth(item(cut_ends, 0));
  const bool cut_last = nt::truth(item(cut_ends, 1));
  py::object cut = py::make_tuple(cut_first, cut_last);
  py::object score = get_or(d, "score", Py_None);
  return call_with_keywords(cls, state->annotation_kwnames,
                            {id, image_id, category_id, points, iscrowd, occluded, attributes, parent_id, cut, score});
}

py::object annotation_from_dict(py::handle cls, py::handle d) { return annotation_record(cls, d, nullptr); }

// ---- TrakelAnnotation -----------------------------------------------------------

void annotation_post_init(py::handle self) {
  // The dataclass's generated __init__ calls this after setting the fields, so records from
  // loading, merging and direct construction all get the same normal form. Plain attribute
  // assignment is used, which a frozen dataclass would refuse; the class has to stay unfrozen.
  py::setattr(self, "points", state.global("as_points")(attr(self, "points")));
  // Both ends are read by index, so a cut_ends with fewer than two elements raises here, and (1,
  // 0) is stored as (True, False).
  const bool first = nt::truth(item(attr(self, "cut_ends"), 0));
  const bool last = nt::truth(item(attr(self, "cut_ends"), 1));
  py::setattr(self, "cut_ends", py::make_tuple(first, last));
}

py::int_ annotation_n_vertices(py::handle self) {
  const Py_ssize_t n = PyObject_Size(attr(self, "points").ptr());
  if (n < 0) throw py::error_already_set();
  return py::int_(n);
}

// ---- TrakelDoc: creating, loading, saving -------------------------------------

py::object doc_new(py::handle cls, py::handle categories, py::handle source, py::handle labelspace, py::kwargs info) {
  // The argument types are checked before anything is built. The result gets new category
  // dictionaries, and its images and annotations start as empty lists from the default factories.
  nt::require_exact_list(categories, "categories");
  nt::require_exact_str(source, "source");
  nt::require_exact_str(labelspace, "labelspace");
  py::list cats;
  for (py::handle c : categories) {
    if (!nt::is_exact_dict(c)) nt::throw_kind_error("each category", "a dict", c);
    // Only these three members are carried over, converted, into a dictionary of the document's
    // own. A later change to the caller's category does not reach the document.
    py::dict entry;
    entry["id"] = nt::host_int(subscript(c, "id"));
    entry["name"] = nt::host_str(subscript(c, "name"));
    entry["n_points"] = nt::host_int(get_or(c, "n_points", py::int_(2)));
    cats.append(entry);
  }
  py::dict block;
  block["format"] = state.global("FORMAT");
  block["version"] = state.global("FORMAT_VERSION");
  block["source"] = source;
  block["labelspace"] = labelspace;
  // %S formats the object with str(), so __version__ need not be a str itself.
  block["generator"] = owned(PyUnicode_FromFormat("norvex_trakel %S", state.global("__version__").ptr()));
  // Applied last, so keyword arguments may replace the entries above: new(cats, generator="x")
  // stores "x". None of them is protected, not even format.
  if (PyDict_Update(block.ptr(), info.ptr()) != 0) throw py::error_already_set();
  // Made on the first call and kept for the life of the process. Its two names are in the order of
  // the values in the call below.
  static PyObject* kwnames = py::make_tuple("categories", "info").release().ptr();
  return call_with_keywords(cls, kwnames, {cats, block});
}

// `value or default` for a member of the parsed document.
py::object member_or(py::handle doc, const char* key, py::handle fallback) {
  // A document whose root is a list has no get method, so the AttributeError comes from here.
  py::object v = get_or(doc, key, Py_None);
  return nt::truth(v) ? v : py::reinterpret_borrow<py::object>(fallback);
}

// [from_dict(cls, d) for d in entries]. The parsed entries belong to the load
// alone, so each is dropped once converted: memory and the collector's work
// stay near one copy of the document.
py::list records_from(py::handle entries, py::handle cls, py::object (*from_dict)(py::handle, py::handle)) {
  py::list records;
  if (!PyList_CheckExact(entries.ptr())) {
    // Entries in something other than a list are iterated but not dropped on the way, since there
    // are no slots to clear.
    for (py::handle d : py::iter(entries)) records.append(from_dict(cls, d));
    return records;
  }
  // Conversion can run Python code, so the size is read again on each turn.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
    records.append(from_dict(cls, PyList_GET_ITEM(entries.ptr(), i)));
    // PyList_SetItem takes over a reference, hence the increment first. Unlike PyList_SET_ITEM it
    // also releases the old entry, which is what frees it.
    Py_INCREF(Py_None);
    PyList_SetItem(entries.ptr(), i, Py_None);
  }
  return records;
}

// The format test, before any record is read.
void check_format(py::handle path, py::handle info) {
  py::object format = state.global("FORMAT");
  // With FORMAT itself as the fallback, a file without a format tag passes. A tag stored as null
  // is compared as None and fails.
  py::object stored = get_or(info, "format", format);
  if (nt::compare(stored, format, Py_NE)) {
    // Looked up again with None as the fallback, so the message shows what the file holds.
    py::object shown = get_or(info, "format", Py_None);
    py::object message =
        owned(PyUnicode_FromFormat("%S: not a %S file (format=%R)", path.ptr(), format.ptr(), shown.ptr()));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
  }
}

// The document of a value parsed by the host's json.
py::object doc_from_value(py::handle cls, py::handle path, py::handle value) {
  // The format is tested before anything else is converted, so a foreign file is reported as such
  // and not through some missing member. Images come before annotations, which settles whose error
  // is seen first. records_from overwrites the entries, so value is of no use afterwards.
  py::object info = member_or(value, "info", py::dict());
  check_format(path, info);
  py::object categories = owned(PySequence_List(member_or(value, "categories", py::list()).ptr()));
  py::object image_cls = state.global("TrakelImage");
  py::object annotation_cls = state.global("TrakelAnnotation");
  py::list images = records_from(member_or(value, "images", py::list()), image_cls, &image_from_dict);
  py::list annotations =
      records_from(member_or(value, "annotations", py::list()), annotation_cls, &annotation_from_dict);
  return call_with_keywords(cls, state->doc_kwnames, {categories, images, annotations, info});
}

// ---- TrakelDoc: reading the file ------------------------------------------------
//
// The file is read by the streaming reader (support/json_reader) with the
// GIL released, straight into a tape whose vertex arrays are already doubles;
// the values and records are then made from the tape exactly as the host's
// json would have made them from the text. Whatever the reader does not take
// with certainty (a syntax error, invalid UTF-8, a byte-order mark, a huge
// integer, deep nesting, a file that is not a regular file) goes to the
// host's json.load on the text file, as it always did, so that its result or
// its error is the answer.

// Nesting the reader takes; deeper documents go to the host's reader, whose
// limit is the interpreter's recursion limit.
constexpr size_t kMaxReadDepth = 200;
// Stack levels the host's json.load needs beyond the nesting of the document.
constexpr int kHostReadFrames = 16;
// Records made between two releases of the tape behind them.
constexpr size_t kRecordsPerRelease = 1024;

using nt::JsonTape;

// Reads the regular file behind fd from its current offset on.
struct FileInput {
  int fd;
  off_t offset;
  // Returns the bytes read, 0 at the end of the file and a negative number on failure.
  ptrdiff_t operator()(char* buf, size_t n) {
    for (;;) {
      // pread leaves the descriptor's own position where it was. That matters when read_tape gives
      // up: the host's reader then starts on the same descriptor and still finds the document from
      // its beginning.
      const ssize_t got = pread(fd, buf, n, offset);
      // A signal that arrives before any data is no failure; the same offset is simply read again.
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) offset += got;
      return got;
    }
  }
};

// True while the host would have stack left for json.load of a document of
// this nesting (its C scanner counts each level against the recursion limit).
bool host_depth_fits(size_t depth) {
  // The answer is found by trying: the recursion levels are really entered and then left again, so
  // the stack already in use by the caller counts too. A document of depth 5 needs 5 + 16 = 21
  // levels.
  const int levels = static_cast<int>(depth) + kHostReadFrames;
  int entered = 0;
  while (entered < levels && Py_EnterRecursiveCall(" while decoding a JSON document") == 0) ++entered;
  // A failed entry is not counted, so exactly the levels that were entered are left; otherwise the
  // interpreter's depth counter would drift.
  for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
  if (entered == levels) return true;
  // The failed entry has set a RecursionError, which must not remain once the host's reader is
  // asked to take over.
  PyErr_Clear();
  return false;
}

// The tape of the open binary file, or nothing when the host must read it.
std::optional<nt::JsonDocument> read_tape(py::handle file) {
  py::object json = state.global("json");
  // When a program has replaced json or its load functions, the replacement has to see the file,
  // so the own reader steps aside.
  if (json.ptr() != state->json_module || attr(json, "load").ptr() != state->json_load ||
      attr(json, "loads").ptr() != state->json_loads)
    return std::nullopt;
  const int fd = attr(file, "fileno")().cast<int>();
  struct stat st;
  // Reading by offset with pread needs a file that can be positioned, which a pipe or a terminal
  // is not.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A seek of zero bytes from the current position only reports that position.
  const off_t start = lseek(fd, 0, SEEK_CUR);
  if (start < 0) return std::nullopt;

  nt::JsonReadOptions options;
  options.max_depth = kMaxReadDepth;
  // Asked for at each load, because the program can change the interpreter's limit on integer
  // digits at any time.
  options.max_int_digits = static_cast<size_t>(state->int_max_str_digits().cast<long long>());
  // NaN tokens inside vertex arrays get the bits of json's own NaN.
  options.nan = PyFloat_AS_DOUBLE(state->nan);
  // These two names tell the reader where vertex lists stand: under points in the entries of the
  // root's annotations.
  options.vertex_array_member = "annotations";
  options.vertex_points_member = "points";
  nt::InterruptCheck interrupt(1);  // a look about every megabyte read
  // Called from inside read_json, which runs without the GIL, so nothing added here may touch a
  // Python object without taking it first.
  options.progress = [&] { interrupt.poll(); };
  FileInput input{fd, start};
  nt::JsonDocument doc;
  nt::JsonReadResult result;
  {
    py::gil_scoped_release unlocked;
    result = nt::read_json(std::ref(input), options, doc);
  }
  // Comes after the block because the depth test uses the interpreter and needs the GIL back.
  if (result != nt::JsonReadResult::kRead || !host_depth_fits(doc.depth)) return std::nullopt;
  return doc;
}

// Python values from the tape, as json.loads makes them: member names shared
// within the document, the NaN and infinity tokens as json's own constants.
class TapeValues {
 public:
  // Keeps a reference to doc, which must outlive this object. The name table starts with one empty
  // slot for each entry of doc.keys.
  explicit TapeValues(nt::JsonDocument& doc) : doc_(doc), keys_(doc.keys.size()) {}

  // Makes the one value that starts at p and leaves p just behind it, so callers step through
  // siblings by calling again. Containers recurse, which is bounded because the tape was read with
  // kMaxReadDepth as its limit.
  py::object value(JsonTape::Position& p) {
    const JsonTape::Record r = doc_.tape.read(p);
    switch (r.kind) {
      case JsonTape::kBeginObject: {
        py::dict d;
        while (doc_.tape.peek(p) != JsonTape::kEnd) {
          py::object k = key(doc_.tape.read(p).value);
          py::object v = value(p);
          // A repeated name overwrites the earlier value, so the last one wins, as with
          // json.loads.
          if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
        }
        // Steps over the end mark. Left unread, it would be taken by the enclosing container for
        // its own end.
        doc_.tape.read(p);
        return std::move(d);
      }
      case JsonTape::kBeginArray: {
        py::list l;
        while (doc_.tape.peek(p) != JsonTape::kEnd)
          if (PyList_Append(l.ptr(), value(p).ptr()) != 0) throw py::error_already_set();
        doc_.tape.read(p);
        return std::move(l);
      }
      case JsonTape::kVertexPairs:
      case JsonTape::kVertexFlat:
        return vertex_list(r);
      default:
        return scalar(r);
    }
  }

  // An annotation's object, its vertex record (if any) made into the float64
  // array that points_array would make of the list; that array is returned in
  // *points.
  py::object annotation_object(JsonTape::Position& p, py::object* points) {
    // An entry that is no object, a bare number for instance, is made as it stands with *points
    // left empty; annotation_record then deals with it as it would for from_dict.
    if (doc_.tape.peek(p) != JsonTape::kBeginObject) return value(p);
    doc_.tape.read(p);
    py::dict d;
    while (doc_.tape.peek(p) != JsonTape::kEnd) {
      py::object k = key(doc_.tape.read(p).value);
      const JsonTape::Kind kind = doc_.tape.peek(p);
      py::object v;
      // With several vertex lists under a repeated name, *points ends up as the last array, while
      // the dictionary may hold something later still. annotation_record compares the two for that
      // reason.
      if (kind == JsonTape::kVertexPairs || kind == JsonTape::kVertexFlat) {
        v = vertex_array(doc_.tape.read(p));
        *points = v;
      } else {
        v = value(p);
      }
      if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
    }
    doc_.tape.read(p);
    return std::move(d);
  }

  bool key_is(size_t index, const char* name) const { return doc_.keys[index] == name; }

 private:
  py::object key(size_t index) {
    // Built on first use and then shared, so a document of many records holds one str for each
    // distinct member name.
    if (!keys_[index]) {
      const std::string& k = doc_.keys[index];
      // The strict UTF-8 decoder refuses lone surrogates, which JSON escapes can spell, so names
      // marked as holding one are decoded with surrogatepass.
      keys_[index] = owned(PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()),
                                                doc_.key_has_surrogate[index] ? "surrogatepass" : nullptr));
    }
    return keys_[index];
  }

  static py::object borrowed(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

  py::object number(double v) const {
    // NaN is tested first because it compares unequal to everything, itself included; an infinity
    // is told apart by its sign.
    if (std::isnan(v)) return borrowed(state->nan);
    if (std::isinf(v)) return borrowed(v > 0 ? state->infinity : state->negative_infinity);
    return owned(PyFloat_FromDouble(v));
  }

  py::object scalar(const JsonTape::Record& r) const {
    switch (r.kind) {
      case JsonTape::kString:
      case JsonTape::kSurrogateString:
        return owned(PyUnicode_DecodeUTF8(r.bytes(), static_cast<Py_ssize_t>(r.value),
                                          r.kind == JsonTape::kSurrogateString ? "surrogatepass" : nullptr));
      case JsonTape::kInt:
        return owned(PyLong_FromLongLong(r.integer()));
      case JsonTape::kBigInt:
        // PyLong_FromString reads up to the terminating NUL, so the tape must store the digits
        // terminated. The same holds for the float text below.
        return owned(PyLong_FromString(r.bytes(), nullptr, 10));
      case JsonTape::kFloat:
        return owned(PyFloat_FromDouble(r.real()));
      case JsonTape::kFloatText:
        // This number was kept as text, and Python's own parser turns it into the double.
        return owned(PyFloat_FromString(owned(PyUnicode_FromString(r.bytes())).ptr()));
      case JsonTape::kTrue:
        return borrowed(Py_True);
      case JsonTape::kFalse:
        return borrowed(Py_False);
      case JsonTape::kNull:
        return borrowed(Py_None);
      case JsonTape::kNaN:
        return borrowed(state->nan);
      case JsonTape::kInfinity:
        return borrowed(state->infinity);
      case JsonTape::kNegativeInfinity:
        return borrowed(state->negative_infinity);
      default:
        // Containers and vertex records are handled in value(), so reaching this point, for
        // instance with an end mark, means that the position no longer matches the structure of
        // the tape.
        throw std::logic_error("trakel_json: unexpected record on the tape");
    }
  }

  // The list the text spells: only float tokens and the three constants
  // make vertex records, so their doubles tell them apart again.
  py::object vertex_list(const JsonTape::Record& r) const {
    // r.value counts rows of two doubles in both kinds: the flat list [1.0, 2.0, 3.0, 4.0] has the
    // value 2 and yields 2 * 2 = 4 elements.
    const double* v = r.doubles();
    const Py_ssize_t rows = static_cast<Py_ssize_t>(r.value);
    if (r.kind == JsonTape::kVertexFlat) {
      py::list out(2 * rows);
      for (Py_ssize_t i = 0; i < 2 * rows; ++i) PyList_SET_ITEM(out.ptr(), i, number(v[i]).release().ptr());
      return std::move(out);
    }
    py::list out(rows);
    for (Py_ssize_t i = 0; i < rows; ++i) {
      py::list pair(2);
      PyList_SET_ITEM(pair.ptr(), 0, number(v[2 * i]).release().ptr());
      PyList_SET_ITEM(pair.ptr(), 1, number(v[2 * i + 1]).release().ptr());
      PyList_SET_ITEM(out.ptr(), i, pair.release().ptr());
    }
    return std::move(out);
  }

  static py::object vertex_array(const JsonTape::Record& r) {
    // The doubles are copied out of the tape. The array therefore stays valid when doc_from_tape
    // frees the chunk they came from.
    py::array_t<double> out({static_cast<Py_ssize_t>(r.value), Py_ssize_t{2}});
    // An empty vertex list gives shape (0, 2), and memcpy is skipped so that it is not handed a
    // pointer to no data.
    if (r.value) std::memcpy(out.mutable_data(), r.doubles(), 2 * r.value * sizeof(double));
    return std::move(out);
  }

  nt::JsonDocument& doc_;
  std::vector<py::object> keys_;
};

// The document of a tape whose root is an object: the steps of
// doc_from_value, with the members json.loads would have kept (the last of
// each name) made from the tape, and the records of the images and
// annotations arrays made element by element, the tape behind them freed.
py::object doc_from_tape(py::handle cls, py::handle path, nt::JsonDocument& doc) {
  TapeValues values(doc);
  enum Member { kInfo, kCategories, kImages, kAnnotations, kMembers };
  // Must follow the order of the enumeration, as the index found here is used as the Member. That
  // order is also the order in which the members are built, on which release_up_to depends.
  const char* names[kMembers] = {"info", "categories", "images", "annotations"};
  std::optional<JsonTape::Position> at[kMembers];
  // A later member of the same name overwrites the stored position, which is how the last one
  // wins.
  for (const auto& [key, position] : doc.root_members)
    for (int m = 0; m < kMembers; ++m)
      if (values.key_is(key, names[m])) at[m] = position;
  auto member = [&](Member m) -> py::object {
    if (!at[m]) return py::none();
    // Works on a copy, so the stored position still marks the start of the member.
    JsonTape::Position p = *at[m];
    return values.value(p);
  };
  auto truthy_or = [](py::object v, py::object fallback) { return nt::truth(v) ? v : fallback; };

  // As in doc_from_value, the format is settled before any record is made.
  py::object info = truthy_or(member(kInfo), py::dict());
  check_format(path, info);
  py::object categories = owned(PySequence_List(truthy_or(member(kCategories), py::list()).ptr()));

  // Frees the tape before p, unless a member still to be made lies there.
  auto release_up_to = [&](JsonTape::Position p, Member building) {
    // Members up to the one being built are finished with and need no tape. If a file lists
    // annotations before images, then while the images are built the annotations lie in an earlier
    // chunk; p is moved back to them and they survive.
    for (int m = building + 1; m < kMembers; ++m)
      if (at[m] && at[m]->chunk < p.chunk) p = *at[m];
    doc.tape.release_before(p);
  };
  auto records = [&](Member m, py::handle cls, py::object (*from_dict)(py::handle, py::handle)) -> py::list {
    if (!at[m]) return py::list();
    JsonTape::Position p = *at[m];
    // A member that is null or empty gives no records, and any other value that is not an array
    // goes through records_from, which iterates it as the host would.
    if (doc.tape.peek(p) != JsonTape::kBeginArray)
      return records_from(truthy_or(values.value(p), py::list()), cls, from_dict);
    doc.tape.read(p);
    py::list out;
    nt::InterruptCheck interrupt(64);  // a record takes about a microsecond
    // Counting from 1 puts the first release after 1024 finished records. At that moment p stands
    // behind the last of them, so all that lies before it has been converted.
    for (size_t n = 1; doc.tape.peek(p) != JsonTape::kEnd; ++n) {
      interrupt.poll();
      py::object record;
      // Annotations bypass from_dict so that their vertex arrays go from the tape to the record
      // without an intermediate list of Python floats.
      if (m == kAnnotations) {
        py::object points;
        py::object d = values.annotation_object(p, &points);
        record = annotation_record(cls, d, points.ptr());
      } else {
        record = from_dict(cls, values.value(p));
      }
      if (PyList_Append(out.ptr(), record.ptr()) != 0) throw py::error_already_set();
      if (n % kRecordsPerRelease == 0) release_up_to(p, m);
    }
    return out;
  };
  // The classes are looked up at load time, so a class put in their place on the module is the one
  // that gets built.
  py::object image_cls = state.global("TrakelImage");
  py::object annotation_cls = state.global("TrakelAnnotation");
  // Images must be built before annotations: release_up_to spares only members that come later in
  // the enumeration.
  py::list images = records(kImages, image_cls, &image_from_dict);
  py::list annotations = records(kAnnotations, annotation_cls, &annotation_from_dict);
  return call_with_keywords(cls, state->doc_kwnames, {categories, images, annotations, info});
}

// Used while another exception is on its way out; an error from closing must not take its place.
void close_quietly(py::handle file) {
  try {
    file.attr("close")();
  } catch (py::error_already_set&) {
  }
}

py::object doc_load(py::handle cls, py::handle path) {
  // Opened in binary for the descriptor that read_tape uses. A missing or unreadable file raises
  // the host's own error here.
  py::object file = py::module_::import("builtins").attr("open")(path, "rb");
  // What open(path, encoding="utf-8") would have given, for the host's reader.
  py::object text_file;
  std::optional<nt::JsonDocument> tape;
  py::object value;
  try {
    // The wrapper takes over the binary file, so closing the wrapper closes both.
    text_file = state->text_io_wrapper(file, py::arg("encoding") = "utf-8");
    tape = read_tape(file);
    // read_tape has not moved the file position, so the host's reader starts at the beginning.
    if (!tape) value = state.global("json").attr("load")(text_file);
  } catch (...) {
    // If making the wrapper failed, text_file is still empty and the binary file has to be closed
    // instead.
    close_quietly(text_file ? text_file : file);
    throw;
  }
  // By now the tape or the value holds the whole document, so the file need not stay open while
  // records are made.
  text_file.attr("close")();
  if (!tape) return doc_from_value(cls, path, value);
  // A root that is no object has no members to look up on the tape. It is made into a plain value,
  // and doc_from_value raises what the host would.
  if (!tape->root_is_object) {
    JsonTape::Position p = tape->tape.begin();
    return doc_from_value(cls, path, TapeValues(*tape).value(p));
  }
  return doc_from_tape(cls, path, *tape);
}

void doc_save(py::handle self, py::handle path, py::handle indent) {
  // None selects the one-line layout and is kept apart from 0, which breaks lines without
  // indenting.
  py::object indent_value = is_none(indent) ? py::object(py::none()) : py::object(nt::declared_int(indent, "indent"));
  py::object target = state.global("Path")(path);
  const std::string target_path = nt::fspath(target);
  // Comes before the temporary file is opened, because that file is a sibling of the target and
  // needs the directory.
  nt::make_parent_directories(target);
  // Only for its error: the temporary name needs a final name component.
  attr(target, "with_suffix")(py::str(attr(target, "suffix")) + py::str(".tmp"));

  std::optional<int64_t> own_indent;
  bool own_writer = true;
  if (!is_none(indent_value)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(indent_value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // An int beyond long long sets overflow and gives -1 without an error; own_indent is then
    // meaningless and goes unused. An indent of 70000 exceeds the limit of 65536 and goes to the
    // host's writer, while negative ones are handled here.
    own_writer = !overflow && n <= kMaxOwnIndent;
    own_indent = n;
  }
  try {
    {
      // The inner scope ends the life of this file before the second one is opened for the same
      // target.
      nt::SaveFile file(target_path);
      if (own_writer && write_from_records(self, own_indent, file)) {
        file.commit();
        return;
      }
    }
    // The dictionary road, on a temporary file started afresh.
    nt::SaveFile file(target_path);
    // Looked up on the object, so a subclass's to_dict decides the content. An error from it
    // leaves before the commit, and the file at path stays as it was.
    py::object d = attr(self, "to_dict")();
    std::string text =
        own_writer ? nt::dumps(d, own_indent)
                   : state.global("json").attr("dumps")(d, py::arg("indent") = indent_value).cast<std::string>();
    file.write(text);
    file.commit();
  } catch (const nt::FileError& e) {
    // Covers both roads: write_from_records lets file errors pass for this handler to turn into a
    // Python OSError.
    nt::throw_os_error(e);
  }
}

// ---- TrakelDoc: queries -----------------------------------------------------

py::set category_ids(py::handle self) {
  py::set ids;
  // The ids are converted, so a category whose id is stored as "3" counts as 3. Annotations are
  // compared with these converted ids in doc_validate.
  for (py::handle c : py::iter(attr(self, "categories"))) ids.add(nt::host_int(subscript(c, "id")));
  return ids;
}

// The first category whose int(id) equals cid, or an empty object.
py::object find_category(py::handle self, py::handle cid) {
  // A linear search that converts each id on the way, so nothing needs refreshing after the
  // categories have been edited. With repeated ids the first category wins.
  for (py::handle c : py::iter(attr(self, "categories"))) {
    py::object id = nt::host_int(subscript(c, "id"));
    const int eq = PyObject_RichCompareBool(id.ptr(), cid.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) return py::reinterpret_borrow<py::object>(c);
  }
  return py::object();
}

py::str category_name_of(py::handle self, py::handle cid_in) {
  py::int_ cid = nt::declared_int(cid_in, "cid");
  py::object c = find_category(self, cid);
  // An unknown id still gets a name, its own number: 7 without a category yields "7".
  return nt::host_str(c ? subscript(c, "name") : py::object(cid));
}

py::object n_points_of(py::handle self, py::handle cid_in) {
  py::int_ cid = nt::declared_int(cid_in, "cid");
  py::object c = find_category(self, cid);
  if (!c) {
    // The exception carries the int itself in its args; py::key_error would carry text.
    PyErr_SetObject(PyExc_KeyError, py::make_tuple(cid).ptr());
    throw py::error_already_set();
  }
  return nt::host_int(get_or(c, "n_points", py::int_(2)));
}

py::dict image_by_id(py::handle self) {
  py::dict out;
  for (py::handle im : py::iter(attr(self, "images"))) {
    if (PyDict_SetItem(out.ptr(), attr(im, "id").ptr(), im.ptr()) != 0) throw py::error_already_set();
  }
  return out;
}

// Annotations are grouped first and images without any are filled in afterwards, so the ids come
// in order of their first annotation, then the rest in image order. An annotation whose image is
// not in the document still gets an entry under its image_id.
py::dict anns_by_image(py::handle self) {
  py::dict out;
  for (py::handle a : py::iter(attr(self, "annotations"))) {
    py::list fresh;
    // Returns the list already stored, or stores the new one and returns that. Either way the
    // reference is borrowed from the dictionary.
    PyObject* list = PyDict_SetDefault(out.ptr(), attr(a, "image_id").ptr(), fresh.ptr());
    if (!list || PyList_Append(list, a.ptr()) != 0) throw py::error_already_set();
  }
  for (py::handle im : py::iter(attr(self, "images"))) {
    py::list fresh;
    if (!PyDict_SetDefault(out.ptr(), attr(im, "id").ptr(), fresh.ptr())) throw py::error_already_set();
  }
  return out;
}

// int(max((r.id for r in records), default=-1) + 1)
py::object next_id(py::handle records) {
  // Without records the result is -1 + 1 = 0.
  py::object best = py::int_(-1);
  bool first = true;
  for (py::handle r : py::iter(records)) {
    py::object id = attr(r, "id");
    // The first id replaces the starting value without a comparison. A document whose single id is
    // -5 therefore gets -4, as with Python's max, and not 0.
    if (first) {
      best = id;
      first = false;
      continue;
    }
    if (nt::compare(id, best, Py_GT)) best = id;
  }
  return int_of(owned(PyNumber_Add(best.ptr(), py::int_(1).ptr())));
}

// Computed from the records present and reserving nothing: two calls without an added image in
// between return the same id.
py::object next_image_id(py::handle self) { return next_id(attr(self, "images")); }
py::object next_annotation_id(py::handle self) { return next_id(attr(self, "annotations")); }

py::dict per_class_counts(py::handle self) {
  py::object name_fn = attr(self, "category_name");
  // While category_name is the module's own, the names are found without a Python call; an
  // override in a subclass or on the instance is called instead.
  const bool own = PyMethod_Check(name_fn.ptr()) && PyMethod_GET_FUNCTION(name_fn.ptr()) == state->category_name &&
                   PyMethod_GET_SELF(name_fn.ptr()) == self.ptr();
  auto name_of = [&](py::handle cid) -> py::object { return own ? category_name_of(self, cid) : name_fn(cid); };
  py::dict counts;
  py::int_ zero(0), one(1);
  // Starting every category at zero puts those without annotations in the result, in the order of
  // the categories. Categories that share a name share one count.
  for (py::handle c : py::iter(attr(self, "categories"))) {
    if (PyDict_SetItem(counts.ptr(), name_of(nt::host_int(subscript(c, "id"))).ptr(), zero.ptr()) != 0)
      throw py::error_already_set();
  }
  for (py::handle a : py::iter(attr(self, "annotations"))) {
    // An annotation with an unknown category is not lost: category_name gives the id as text, and
    // that becomes a key of its own.
    py::object key = name_of(attr(a, "category_id"));
    PyObject* current = PyDict_GetItemWithError(counts.ptr(), key.ptr());
    if (!current && PyErr_Occurred()) throw py::error_already_set();
    py::object next = owned(PyNumber_Add(current ? current : zero.ptr(), one.ptr()));
    if (PyDict_SetItem(counts.ptr(), key.ptr(), next.ptr()) != 0) throw py::error_already_set();
  }
  return counts;
}

// ---- TrakelDoc: editing -------------------------------------------------------

size_t doc_len(py::handle self) { return py::len(attr(self, "images")); }

// The record is appended as it is, neither copied nor checked for a repeated id; doc_validate
// reports such repeats.
py::object add_image(py::handle self, py::object image) {
  attr(self, "images").attr("append")(image);
  return image;
}

py::object add_annotation(py::handle self, py::object ann) {
  attr(self, "annotations").attr("append")(ann);
  return ann;
}

// A shallow copy: the list is new, its elements are shared with the original. new_dict does the
// same for a mapping.
py::object new_list(py::handle iterable) { return owned(PySequence_List(iterable.ptr())); }
py::object new_dict(py::handle mapping) {
  return owned(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr()));
}

// The new document has its own lists and its own info, but the records in them are the same
// objects, so editing a record shows in both documents. Ids that match no image are ignored.
py::object doc_subset(py::handle self, py::handle image_ids) {
  py::set keep;
  // The requested ids are converted to int, while the ids on the records are compared as they
  // stand.
  for (py::handle i : py::iter(image_ids)) keep.add(nt::host_int(i));
  py::object categories = new_list(attr(self, "categories"));
  py::list images, annotations;
  for (py::handle im : py::iter(attr(self, "images")))
    if (nt::contains(keep, attr(im, "id"))) images.append(im);
  for (py::handle a : py::iter(attr(self, "annotations")))
    if (nt::contains(keep, attr(a, "image_id"))) annotations.append(a);
  py::object info = new_dict(attr(self, "info"));
  // The class is the module's TrakelDoc, not the type of self, so the subset of a subclass
  // instance is a plain TrakelDoc.
  return call_with_keywords(state.global("TrakelDoc"), state->doc_kwnames, {categories, images, annotations, info});
}

py::list category_names(py::handle doc) {
  py::list names;
  for (py::handle c : py::iter(attr(doc, "categories"))) names.append(subscript(c, "name"));
  return names;
}

py::object doc_merge(py::handle self, py::handle other) {
  py::list names = category_names(self);
  py::list other_names = category_names(other);
  // The lists are compared in order, so the same names in a different order are refused. Only
  // names are compared, not n_points.
  if (nt::compare(names, other_names, Py_NE))
    throw py::value_error("cannot merge docs with different categories");
  // The lists are copied first, so the appends below leave this document unchanged, though its
  // records are shared with the result.
  py::object out = call_with_keywords(state.global("TrakelDoc"), state->doc_kwnames,
                                      {new_list(attr(self, "categories")), new_list(attr(self, "images")),
                                       new_list(attr(self, "annotations")), new_dict(attr(self, "info"))});
  // Both offsets are taken before any of other's records are added; taken later, they would
  // already count the new ids.
  py::object image_offset = attr(out, "next_image_id")();
  py::object annotation_offset = attr(out, "next_annotation_id")();

  py::object image_cls = state.global("TrakelImage");
  py::object vars = py::module_::import("builtins").attr("vars");
  py::object out_images = attr(out, "images");
  py::dict remap;
  long i = 0;
  for (py::handle im : py::iter(attr(other, "images"))) {
    // New ids follow the position, not the old id. If this document has the images 1 and 2 and
    // other has 7 and 9, those become 3 and 4, and remap holds {7: 3, 9: 4}.
    py::object new_id = owned(PyNumber_Add(image_offset.ptr(), py::int_(i++).ptr()));
    // A copy of the instance's attributes, so setting the new id leaves other's image alone. Every
    // attribute is passed to the constructor, so one that is not a field of the class raises a
    // TypeError there.
    py::dict fields = new_dict(vars(im));
    fields["id"] = new_id;
    py::object record = owned(PyObject_Call(image_cls.ptr(), py::tuple().ptr(), fields.ptr()));
    remap[attr(im, "id")] = attr(record, "id");
    attr(out_images, "append")(record);
  }

  py::object annotation_cls = state.global("TrakelAnnotation");
  py::object out_annotations = attr(out, "annotations");
  long j = 0;
  for (py::handle a : py::iter(attr(other, "annotations"))) {
    py::object id = owned(PyNumber_Add(annotation_offset.ptr(), py::int_(j++).ptr()));
    // An annotation that points to an image other does not have raises KeyError here, which ends
    // the merge; neither source document has been altered by then.
    py::object image_id = owned(PyObject_GetItem(remap.ptr(), attr(a, "image_id").ptr()));
    py::object record = call_with_keywords(
        annotation_cls, state->annotation_kwnames,
        {id, image_id, attr(a, "category_id"), attr(a, "points"), attr(a, "iscrowd"), attr(a, "occluded"),
         attr(a, "attributes"), attr(a, "parent_annotation_id"), attr(a, "cut_ends"), attr(a, "score")});
    attr(out_annotations, "append")(record);
  }
  return out;
}

// ---- TrakelDoc: validation ------------------------------------------------------

// The vertex tests of an annotation on NumPy's terms: directly for an exact
// float64 (N, 2) array, through NumPy for anything else.
class VertexTests {
 public:
  // Holds points without owning it, so the caller must keep the object alive as long as the tests
  // are used.
  explicit VertexTests(py::handle points) : points_(points), view_(nt::xy_view(points)) {}

  bool all_finite() const {
    if (!view_) return nt::truth(attr(state.global("np").attr("isfinite")(points_), "all")());
    for (Py_ssize_t i = 0; i < view_->rows; ++i)
      if (!std::isfinite(view_->x(i)) || !std::isfinite(view_->y(i))) return false;
    return true;
  }

  bool no_rows() const {
    if (view_) return view_->rows == 0;
    const Py_ssize_t n = PyObject_Size(points_.ptr());
    if (n < 0) throw py::error_already_set();
    return n == 0;
  }

  // (points[:, column] <op> bound).any()
  bool any_beyond(int column, int op, py::handle bound) const {
    double b = 0.0;
    // The direct comparison needs a bound that is exact as a double. Any other bound, such as an
    // int above 2^53, is compared by NumPy with its own rules.
    if (view_ && exact_double(bound.ptr(), &b)) {
      for (Py_ssize_t i = 0; i < view_->rows; ++i) {
        const double v = column == 0 ? view_->x(i) : view_->y(i);
        // Strict in both directions, so a value equal to the bound is inside. NaN fails both
        // comparisons and is left to all_finite. Any op other than Py_LT is treated as
        // greater-than here.
        if (op == Py_LT ? v < b : v > b) return true;
      }
      return false;
    }
    // The index is what Python builds for points[:, column].
    py::object index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), column);
    py::object values = owned(PyObject_GetItem(points_.ptr(), index.ptr()));
    return nt::truth(attr(owned(PyObject_RichCompare(values.ptr(), bound.ptr(), op)), "any")());
  }

 private:
  py::handle points_;
  std::optional<nt::XyView> view_;
};

// Collects messages instead of stopping at the first problem: the document's own come first, then
// those of the images, then those of the annotations. Errors raised while reading the members
// still propagate.
py::list doc_validate(py::handle self, py::handle image_root, py::handle check_files_in) {
  const bool check_files = nt::truth(check_files_in);
  py::list problems;
  auto report = [&](PyObject* message) { problems.append(owned(message)); };

  py::object cats = attr(self, "category_ids");
  if (!nt::truth(cats)) problems.append(py::str("no categories"));

  py::list image_ids, annotation_ids;
  for (py::handle im : py::iter(attr(self, "images"))) image_ids.append(attr(im, "id"));
  // A set keeps one of each id, so a shorter set means a repeat. The message does not say which id
  // is repeated.
  if (py::len(image_ids) != py::len(py::set(image_ids))) problems.append(py::str("duplicate image ids"));
  for (py::handle a : py::iter(attr(self, "annotations"))) annotation_ids.append(attr(a, "id"));
  if (py::len(annotation_ids) != py::len(py::set(annotation_ids))) problems.append(py::str("duplicate annotation ids"));

  // Built once for the whole check, both to test that an image_id exists and to fetch the image's
  // size.
  py::object images = attr(self, "image_by_id")();
  py::int_ zero(0), one(1), minus_one(-1);

  for (py::handle im : py::iter(attr(self, "images"))) {
    py::object id = attr(im, "id");
    py::object width = attr(im, "width");
    const bool bad_size = nt::compare(width, zero, Py_LE) || nt::compare(attr(im, "height"), zero, Py_LE);
    if (bad_size)
      report(
          PyUnicode_FromFormat("image %S: non-positive size %Sx%S", id.ptr(), width.ptr(), attr(im, "height").ptr()));
    // Needs both the flag and a root: check_files alone looks at no file.
    if (check_files && !is_none(image_root)) {
      py::object file_name = attr(im, "file_name");
      // Path division, so an absolute file_name replaces the root instead of being joined to it.
      py::object full = owned(PyNumber_TrueDivide(state.global("Path")(image_root).ptr(), file_name.ptr()));
      if (!nt::truth(attr(full, "exists")()))
        report(PyUnicode_FromFormat("image %S: file not found %S", id.ptr(), file_name.ptr()));
    }
  }

  py::object dedupe = state.global("dedupe");
  for (py::handle a : py::iter(attr(self, "annotations"))) {
    py::object id = attr(a, "id");
    py::object image_id = attr(a, "image_id");
    if (!nt::contains(images, image_id)) {
      report(PyUnicode_FromFormat("annotation %S: unknown image_id %S", id.ptr(), image_id.ptr()));
      // Without an image there is no size to compare with, so the remaining tests of this
      // annotation are skipped.
      continue;
    }
    py::object category_id = attr(a, "category_id");
    if (!nt::contains(cats, category_id))
      report(PyUnicode_FromFormat("annotation %S: unknown category_id %S", id.ptr(), category_id.ptr()));
    py::object points = attr(a, "points");
    if (less_than_two(dedupe(points)))
      report(PyUnicode_FromFormat("annotation %S: fewer than 2 distinct vertices", id.ptr()));
    const VertexTests vertices(points);
    if (!vertices.all_finite()) report(PyUnicode_FromFormat("annotation %S: non-finite coordinates", id.ptr()));
    py::object im = owned(PyObject_GetItem(images.ptr(), image_id.ptr()));
    // An empty annotation has no coordinate that could lie outside; the test for distinct vertices
    // above has already dealt with it.
    if (vertices.no_rows()) continue;
    // One pixel of tolerance on each side: in an image 100 wide, x may run from -1 to 101. The
    // tests stop at the first side crossed, so an annotation yields at most one message of this
    // kind.
    bool outside = vertices.any_beyond(0, Py_LT, minus_one) || vertices.any_beyond(1, Py_LT, minus_one);
    if (!outside) {
      // Added by Python so that the size may be any number type; exact_double then decides whether
      // the bound can be compared directly.
      py::object x_bound = owned(PyNumber_Add(attr(im, "width").ptr(), one.ptr()));
      outside = vertices.any_beyond(0, Py_GT, x_bound);
    }
    if (!outside) {
      py::object y_bound = owned(PyNumber_Add(attr(im, "height").ptr(), one.ptr()));
      outside = vertices.any_beyond(1, Py_GT, y_bound);
    }
    if (outside)
      report(PyUnicode_FromFormat("annotation %S: coordinates outside image %S (%Sx%S)", id.ptr(), attr(im, "id").ptr(),
                                  attr(im, "width").ptr(), attr(im, "height").ptr()));
  }
  return problems;
}

// ---- the record classes ---------------------------------------------------------

struct Field {
  const char* name;
  const char* type;
  // Lists and dicts need kFactory: dataclass refuses them as plain defaults, and each record is to
  // have one of its own. For kRequired the value is ignored.
  enum Default { kRequired, kValue, kFactory } kind;
  py::object value;  // the default, or the factory
};

// Makes an ordinary class with annotations and defaults. The caller binds the methods and applies
// dataclass afterwards. The order of fields becomes the order of the constructor's parameters, so
// those without a default must come first.
py::object record_class(py::module_& m, const char* name, const char* doc, const std::vector<Field>& fields) {
  py::dict ns, annotations;
  // Taken from the module, so bind_imports must have run before.
  py::object field = m.attr("field");
  for (const Field& f : fields) {
    annotations[f.name] = py::str(f.type);
    if (f.kind == Field::kValue) ns[f.name] = f.value;
    if (f.kind == Field::kFactory) ns[f.name] = field(py::arg("default_factory") = f.value);
  }
  ns["__annotations__"] = annotations;
  ns["__doc__"] = py::str(doc);
  return nt::make_class(m, name, py::tuple(), ns);
}

// The tuple is handed over as a bare reference that the callers keep for the life of the module.
// Interned names let the callee match keywords by pointer.
PyObject* kwnames(std::initializer_list<const char*> names) {
  py::tuple t(names.size());
  size_t i = 0;
  for (const char* n : names) t[i++] = py::reinterpret_steal<py::str>(PyUnicode_InternFromString(n));
  return t.release().ptr();
}

// Read on the class, the attribute is the plain function. uses_own_method compares it with the
// function inside a bound method.
PyObject* method_function(py::handle cls, const char* name) { return attr(cls, name).release().ptr(); }

// The module's imports, in the order of the module's description.
void bind_imports(py::module_& m) {
  // These attributes are more than a namespace for callers: state.global reads json, Path, np,
  // as_points, dedupe and __version__ from the module at each use, so assigning another object to
  // the name changes what the code calls.
  m.attr("json") = py::module_::import("json");
  // defaultdict and Iterable are part of the module's namespace as described
  // (Iterable names a parameter type); the code here uses neither.
  m.attr("defaultdict") = nt::import_from("collections", "defaultdict");
  m.attr("Iterable") = nt::import_from("collections.abc", "Iterable");
  m.attr("dataclass") = nt::import_from("dataclasses", "dataclass");
  m.attr("field") = nt::import_from("dataclasses", "field");
  m.attr("Path") = nt::import_from("pathlib", "Path");
  m.attr("np") = py::module_::import("numpy");
  // The package must have set __version__ by the time this module is imported from it.
  m.attr("__version__") = nt::import_from("norvex_trakel", "__version__");
  m.attr("as_points") = nt::import_from("norvex_trakel.geometry", "as_points");
  m.attr("dedupe") = nt::import_from("norvex_trakel.geometry", "dedupe");
}

// What loading compares and makes: json's own readers and constants, the
// keyword names of the record constructions.
void bind_load_names(py::module_& m, Names& names) {
  py::object json = m.attr("json");
  names.json_module = json.ptr();
  names.json_load = attr(json, "load").release().ptr();
  names.json_loads = attr(json, "loads").release().ptr();
  // Parsing the three tokens once yields the objects json itself uses for them, so values made
  // from the tape match those of the host's reader.
  py::object constants = json.attr("loads")("[NaN, Infinity, -Infinity]");
  names.nan = py::object(constants[py::int_(0)]).release().ptr();
  names.infinity = py::object(constants[py::int_(1)]).release().ptr();
  names.negative_infinity = py::object(constants[py::int_(2)]).release().ptr();
  names.text_io_wrapper = nt::import_from("io", "TextIOWrapper");
  names.int_max_str_digits = nt::import_from("sys", "get_int_max_str_digits");
  names.image_members =
      py::frozenset(py::make_tuple("id", "file_name", "width", "height", "source", "group", "parent", "geo"))
          .release()
          .ptr();
  names.image_kwnames = kwnames({"id", "file_name", "width", "height", "source", "group", "parent", "geo", "extra"});
  // Used by annotation_record and doc_merge. A new field has to be added here and at the same
  // place in both value lists.
  names.annotation_kwnames = kwnames({"id", "image_id", "category_id", "points", "iscrowd", "occluded", "attributes",
                                       "parent_annotation_id", "cut_ends", "score"});
  // Shared by both loading roads, doc_subset and doc_merge, each of which lists its values in this
  // order.
  names.doc_kwnames = kwnames({"categories", "images", "annotations", "info"});
}

py::object type_object(PyTypeObject* t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)); }

void make_image_class(py::module_& m, Names& names) {
  py::object none = py::none();
  // extra comes from a factory, so two images made without it do not share one dictionary.
  py::object image = record_class(m, "TrakelImage", "One image of a document.",
                                  {{"id", "int", Field::kRequired, none},
                                   {"file_name", "str", Field::kRequired, none},
                                   {"width", "int", Field::kRequired, none},
                                   {"height", "int", Field::kRequired, none},
                                   {"source", "str | None", Field::kValue, none},
                                   {"group", "str | None", Field::kValue, none},
                                   {"parent", "dict | None", Field::kValue, none},
                                   {"geo", "dict | None", Field::kValue, none},
                                   {"extra", "dict", Field::kFactory, type_object(&PyDict_Type)}});
  nt::bind_method(image, "to_dict", &image_to_dict, nt::returns("dict"), "The image's object in the file's form.");
  nt::bind_classmethod(image, "from_dict", &image_from_dict, nt::arg("d", "dict"), nt::returns("TrakelImage"),
                       "A TrakelImage from its object in the file's form.");
  names.image_to_dict = method_function(image, "to_dict");
  // The decorator adds to the class and returns that same class, so the function recorded just
  // above remains the one instances use.
  m.attr("TrakelImage") = m.attr("dataclass")(image);
}

void make_annotation_class(py::module_& m, Names& names) {
  py::object none = py::none();
  py::object annotation = record_class(m, "TrakelAnnotation", "One polyline annotation or prediction.",
                                       {{"id", "int", Field::kRequired, none},
                                        {"image_id", "int", Field::kRequired, none},
                                        {"category_id", "int", Field::kRequired, none},
                                        {"points", "np.ndarray", Field::kRequired, none},
                                        {"iscrowd", "int", Field::kValue, py::int_(0)},
                                        {"occluded", "bool", Field::kValue, py::bool_(false)},
                                        {"attributes", "dict | None", Field::kValue, none},
                                        {"parent_annotation_id", "int | None", Field::kValue, none},
                                        {"cut_ends", "tuple[bool, bool]", Field::kValue, py::make_tuple(false, false)},
                                        {"score", "float | None", Field::kValue, none}});
  // Has to be bound before dataclass is applied: the decorator looks for __post_init__ while
  // generating __init__, and one added later would not be called.
  nt::bind_method(annotation, "__post_init__", &annotation_post_init, nt::returns("None"),
                  "Normalises points (as_points) and cut_ends (a pair of booleans).");
  nt::bind_property(annotation, "n_vertices", &annotation_n_vertices, nt::returns("int"));
  nt::bind_method(annotation, "to_dict", &annotation_to_dict, nt::arg("ndigits", "int") = 3, nt::returns("dict"),
                  "The annotation's object in the file's form, coordinates rounded to ndigits decimals.");
  nt::bind_classmethod(annotation, "from_dict", &annotation_from_dict, nt::arg("d", "dict"),
                       nt::returns("TrakelAnnotation"), "A TrakelAnnotation from its object in the file's form.");
  names.annotation_to_dict = method_function(annotation, "to_dict");
  m.attr("TrakelAnnotation") = m.attr("dataclass")(annotation);
}

void make_doc_class(py::module_& m, Names& names) {
  py::object none = py::none();
  // Only categories is required. The other three come from factories, so TrakelDoc(categories)
  // starts with lists and an info of its own.
  py::object doc = record_class(m, "TrakelDoc", "An annotation document: categories, images, annotations, info.",
                                {{"categories", "list[dict]", Field::kRequired, none},
                                 {"images", "list[TrakelImage]", Field::kFactory, type_object(&PyList_Type)},
                                 {"annotations", "list[TrakelAnnotation]", Field::kFactory, type_object(&PyList_Type)},
                                 {"info", "dict", Field::kFactory, type_object(&PyDict_Type)}});
  nt::bind_classmethod(doc, "new", &doc_new, nt::arg("categories", "list[dict]"),
                       nt::arg("source", "str") = py::str(""), nt::arg("labelspace", "str") = py::str(""),
                       nt::var_kwargs("info", "Any"), nt::returns("TrakelDoc"),
                       "A new document with a filled-in info block.");
  nt::bind_classmethod(doc, "load", &doc_load, nt::arg("path", "str | os.PathLike[str]"), nt::returns("TrakelDoc"),
                       "Reads a TrakelJSON file, testing its format tag.");
  nt::bind_method(doc, "to_dict", &doc_to_dict, nt::returns("dict"), "The document's JSON-ready dictionary.");
  nt::bind_method(doc, "save", &doc_save, nt::arg("path", "str | os.PathLike[str]"),
                  nt::arg("indent", "int | None") = py::none(), nt::returns("None"),
                  "Writes the document through a temporary sibling renamed over path.");
  nt::bind_method(doc, "__len__", &doc_len, nt::returns("int"), "The number of images.");
  nt::bind_property(doc, "category_ids", &category_ids, nt::returns("set[int]"));
  nt::bind_method(doc, "category_name", &category_name_of, nt::arg("cid", "int"), nt::returns("str"),
                  "The name of the first category with id cid, else str(cid).");
  nt::bind_method(doc, "n_points_of", &n_points_of, nt::arg("cid", "int"), nt::returns("int"),
                  "The n_points of the first category with id cid (2 when absent); KeyError(cid) without one.");
  nt::bind_method(doc, "image_by_id", &image_by_id, nt::returns("dict[int, TrakelImage]"),
                  "A new dict from image id to image (the last of a repeated id).");
  nt::bind_method(doc, "anns_by_image", &anns_by_image, nt::returns("dict[int, list[TrakelAnnotation]]"),
                  "A new dict from image id to the list of its annotations, every image id included.");
  nt::bind_method(doc, "next_image_id", &next_image_id, nt::returns("int"),
                  "One more than the largest image id (0 without images).");
  nt::bind_method(doc, "next_annotation_id", &next_annotation_id, nt::returns("int"),
                  "One more than the largest annotation id (0 without annotations).");
  nt::bind_method(doc, "add_image", &add_image, nt::arg("image", "TrakelImage"), nt::returns("TrakelImage"),
                  "Appends image to images and returns it.");
  nt::bind_method(doc, "add_annotation", &add_annotation, nt::arg("ann", "TrakelAnnotation"),
                  nt::returns("TrakelAnnotation"), "Appends ann to annotations and returns it.");
  nt::bind_method(doc, "per_class_counts", &per_class_counts, nt::returns("dict[str, int]"),
                  "The number of annotations per category name.");
  nt::bind_method(doc, "subset", &doc_subset, nt::arg("image_ids", "Iterable[int]"), nt::returns("TrakelDoc"),
                  "A new document of the images with the given ids and their annotations.");
  nt::bind_method(doc, "merge", &doc_merge, nt::arg("other", "TrakelDoc"), nt::returns("TrakelDoc"),
                  "A new document: this one followed by other's records with renumbered ids.");
  nt::bind_method(doc, "validate", &doc_validate, nt::arg("image_root", "str | Path | None") = py::none(),
                  nt::arg("check_files", "bool") = false, nt::returns("list[str]"),
                  "Return a list of problems (empty list == valid).");
  // These two are recorded for comparison: doc_to_dict decides whether save may write from the
  // records, category_name whether per_class_counts may skip the Python call.
  names.doc_to_dict = method_function(doc, "to_dict");
  names.category_name = method_function(doc, "category_name");
  m.attr("TrakelDoc") = m.attr("dataclass")(doc);
}

}  // namespace

PYBIND11_MODULE(trakel_json, m) {
  nt::register_in_sys_modules(m);
  m.doc() = kModuleDoc;
  // Must come before anything that fills or reads the shared names; the functions bound below
  // reach the module's globals through this state.
  Names& names = state.init(m);

  // The order matters: bind_load_names takes json from the module, record_class takes field, and
  // the three class makers take dataclass.
  bind_imports(m);
  // doc_new writes this tag and check_format compares against it, both reading the module
  // attribute at the time of the call.
  m.attr("FORMAT") = "trakel-json";
  m.attr("FORMAT_VERSION") = "1.0";

  bind_load_names(m, names);
  make_image_class(m, names);
  make_annotation_class(m, names);
  make_doc_class(m, names);
}
