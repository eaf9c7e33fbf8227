#include "support/py/json_writer.h"

namespace nt {
namespace {

// Plain containers nested deeper than this are written by the host: only a
// circular reference or a pathological document gets there, and the host
// then gives its own ValueError or RecursionError.
constexpr size_t kMaxDepth = 100;

PyObject* host_dumps() {
  static PyObject* fn = py::object(py::module_::import("json").attr("dumps")).release().ptr();
  return fn;
}

py::object indent_object(const std::optional<int64_t>& indent) {
  return indent ? py::object(py::int_(*indent)) : py::object(py::none());
}

// json.dumps(v, indent=indent) as ASCII text (the host escapes everything else).
std::string host_text(py::handle v, const std::optional<int64_t>& indent) {
  py::object text = py::reinterpret_borrow<py::object>(host_dumps())(v, py::arg("indent") = indent_object(indent));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) throw py::error_already_set();
  return std::string(s, static_cast<size_t>(n));
}

void append_str(std::string& out, PyObject* o) {
  if (PyUnicode_READY(o) != 0) throw py::error_already_set();
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(o));
  const void* data = PyUnicode_DATA(o);
  switch (PyUnicode_KIND(o)) {
    case PyUnicode_1BYTE_KIND:
      append_json_string(out, static_cast<const uint8_t*>(data), n);
      break;
    case PyUnicode_2BYTE_KIND:
      append_json_string(out, static_cast<const uint16_t*>(data), n);
      break;
    default:
      append_json_string(out, static_cast<const uint32_t*>(data), n);
      break;
  }
}

// int.__repr__ of an int or int subclass (the host never calls a subclass's
// own __repr__); its ValueError for an over-long integer propagates.
void append_int(std::string& out, PyObject* o) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (!overflow) {
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    append_json_int(out, v);
    return;
  }
  py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o));
  if (!text) throw py::error_already_set();
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) throw py::error_already_set();
  out.append(s, static_cast<size_t>(n));
}

// A dict key that the host does not convert to text itself (the host then
// raises its TypeError).
struct UnsupportedKey {};

}  // namespace

JsonWriter::JsonWriter(std::string& out, std::optional<int64_t> indent) : out_(out), indent_(indent) {}

void JsonWriter::newline() {
  out_.push_back('\n');
  if (*indent_ > 0) out_.append(has_items_.size() * static_cast<size_t>(*indent_), ' ');
}

void JsonWriter::open(char c) {
  if (has_items_.size() >= kMaxDepth) throw TooDeep{};
  out_.push_back(c);
  has_items_.push_back(0);
}

void JsonWriter::close(char c) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && indent_) newline();
  out_.push_back(c);
}

void JsonWriter::element() {
  if (has_items_.back()) {
    out_.push_back(',');
    if (!indent_) out_.push_back(' ');
  }
  has_items_.back() = 1;
  if (indent_) newline();
}

void JsonWriter::key(const std::string& name) {
  element();
  append_json_string(out_, name);
  out_.append(": ", 2);
}

void JsonWriter::write_key(PyObject* k) {
  element();
  if (PyUnicode_Check(k)) {
    append_str(out_, k);
  } else if (PyFloat_Check(k)) {
    out_.push_back('"');
    append_json_double(out_, PyFloat_AS_DOUBLE(k));
    out_.push_back('"');
  } else if (k == Py_True) {
    out_ += "\"true\"";
  } else if (k == Py_False) {
    out_ += "\"false\"";
  } else if (k == Py_None) {
    out_ += "\"null\"";
  } else if (PyLong_Check(k)) {
    out_.push_back('"');
    append_int(out_, k);
    out_.push_back('"');
  } else {
    throw UnsupportedKey{};
  }
  out_.append(": ", 2);
}

void JsonWriter::host_value(py::handle v) {
  const std::string text = host_text(v, indent_);
  if (!indent_ || *indent_ <= 0 || has_items_.empty()) {
    out_ += text;
    return;
  }
  // The host wrote v at level 0; every line break of its text is structural
  // (strings escape theirs), so shifting each one re-nests the text.
  const std::string shift(has_items_.size() * static_cast<size_t>(*indent_), ' ');
  for (char c : text) {
    out_.push_back(c);
    if (c == '\n') out_ += shift;
  }
}

void JsonWriter::value(py::handle v) {
  PyObject* o = v.ptr();
  if (o == Py_None) {
    out_ += "null";
  } else if (o == Py_True) {
    out_ += "true";
  } else if (o == Py_False) {
    out_ += "false";
  } else if (PyUnicode_Check(o)) {
    append_str(out_, o);
  } else if (PyLong_Check(o)) {
    append_int(out_, o);
  } else if (PyFloat_Check(o)) {
    append_json_double(out_, PyFloat_AS_DOUBLE(o));
  } else if (PyList_CheckExact(o)) {
    begin_array();
    // Re-read the size each time and hold each item: a nested value written by
    // the host may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
      element();
      value(item);
    }
    end_array();
  } else if (PyTuple_CheckExact(o)) {
    begin_array();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
      element();
      value(PyTuple_GET_ITEM(o, i));
    }
    end_array();
  } else if (PyDict_CheckExact(o)) {
    const size_t start = out_.size();
    const size_t depth = has_items_.size();
    const char had_items = depth ? has_items_.back() : 0;
    try {
      begin_object();
      py::list items = py::reinterpret_steal<py::list>(PyDict_Items(o));
      if (!items) throw py::error_already_set();
      for (py::handle kv : items) {
        write_key(PyTuple_GET_ITEM(kv.ptr(), 0));
        value(PyTuple_GET_ITEM(kv.ptr(), 1));
      }
      end_object();
    } catch (const UnsupportedKey&) {
      // Rewind and let the host write the whole dict: it raises its own
      // TypeError, after the same values as here.
      out_.resize(start);
      has_items_.resize(depth);
      if (depth) has_items_.back() = had_items;
      host_value(v);
    }
  } else {
    host_value(v);
  }
}

void append_json(std::string& out, py::handle value, std::optional<int64_t> indent) {
  const size_t start = out.size();
  try {
    JsonWriter writer(out, indent);
    writer.value(value);
  } catch (const JsonWriter::TooDeep&) {
    out.resize(start);
    out += host_text(value, indent);
  } catch (...) {
    out.resize(start);
    throw;
  }
}

std::string dumps(py::handle value, std::optional<int64_t> indent) {
  std::string out;
  append_json(out, value, indent);
  return out;
}

}  // namespace nt
