#pragma once
// The host's json.dumps(value, indent=indent) text, written in C++ for the
// plain kinds (exact dict, list and tuple; str, int, float and their
// subclasses; bool; None). Any other value is handed to the host's own json
// module, so the text and every error (TypeError for a value it cannot
// represent, ValueError for a circular reference, ...) stay exactly the host's.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_text.h"

namespace nt {
namespace py = pybind11;

// Appends json.dumps(value, indent=indent) to out. On an error out is left as
// it was before the call and the host's exception propagates.
void append_json(std::string& out, py::handle value, std::optional<int64_t> indent = std::nullopt);

// json.dumps(value, indent=indent).
std::string dumps(py::handle value, std::optional<int64_t> indent = std::nullopt);

// Incremental writer for callers that lay out part of a document themselves
// (records written straight from C++ data) and hand the rest to value().
// Separators and line breaks follow the host: ", " and ": " without indent;
// "," plus a line break and n spaces per level with indent n (none for n <= 0);
// empty containers as [] and {}.
class JsonWriter {
 public:
  JsonWriter(std::string& out, std::optional<int64_t> indent);

  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  // Separator before the next array element.
  void element();
  // Separator, then "key": (an ASCII or Latin-1 key).
  void key(const std::string& name);

  // Any value at the current position (after element() or key()).
  void value(py::handle v);

  std::string& out() { return out_; }
  const std::optional<int64_t>& indent() const { return indent_; }
  // The number of containers open at the current position.
  size_t depth() const { return has_items_.size(); }

  // Thrown by value() when plain containers nest deeper than the writer
  // follows (a circular reference among them, or a pathological depth);
  // append_json then lets the host write the whole value.
  struct TooDeep {};

 private:
  void open(char c);
  void close(char c);
  void newline();
  void write_key(PyObject* k);
  void host_value(py::handle v);

  std::string& out_;
  std::optional<int64_t> indent_;
  std::vector<char> has_items_;  // per open container: an element was written
};

}  // namespace nt
