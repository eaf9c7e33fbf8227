/*
 * Implements a Python callable type that looks and binds like a function written in Python but
 * runs a C++ Callable. A Declaration collects parameters through add(), and make() checks them
 * against the implementation's slot types and fills in a FunctionObject. A call enters
 * function_vectorcall, which passes the arguments straight on when they already match the slots,
 * or else lets bind_arguments lay them out with defaults, *args and **kwargs. The implementation
 * receives one flat array of borrowed references in slot order, so that order must stay the same
 * in make(), the binder and make_signature.
 */
#include "support/py/signature.h"

#include <structmember.h>

#include <stdexcept>

namespace nt {
namespace {

// Parameters of one function object; the largest public signature has a
// dozen.
constexpr Py_ssize_t kMaxSlots = 32;

// The function object. Its parameters are laid out as CPython lays out a
// code object's: positional (the first posonly of them positional-only),
// keyword-only, then *args, then **kwargs.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // The instance __dict__, which stays null until something asks for it.
  PyObject* dict;
  PyObject* weakrefs;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* names;        // tuple of the parameter names (interned), *args and **kwargs last
  PyObject* defaults;     // tuple of the defaults of the last positional parameters, or null
  PyObject* kwdefaults;   // dict of the keyword-only defaults, or null
  PyObject* annotations;  // dict of the annotation texts, "return" last
  PyObject* signature;    // inspect.Signature, made at first use
  // These are also counted in argcount: for f(a, /, b) posonly is 1 and argcount is 2.
  Py_ssize_t posonly;
  Py_ssize_t argcount;  // positional parameters
  Py_ssize_t kwonly;
  // When set, the *args tuple has slot argcount + kwonly, and **kwargs takes the slot after it, or
  // that same slot if there is no *args.
  bool varargs;
  bool varkw;
  Callable* impl;
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// ---- binding, with CPython 3.11's messages (Python/ceval.c) --------------------

Py_ssize_t total_args(const FunctionObject* f) { return f->argcount + f->kwonly; }

// Returns a borrowed reference. An index from total_args(f) upward reaches the names of *args and
// **kwargs.
PyObject* name_at(const FunctionObject* f, Py_ssize_t i) { return PyTuple_GET_ITEM(f->names, i); }

Py_ssize_t defaults_count(const FunctionObject* f) { return f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
void format_missing(const FunctionObject* f, const char* kind, PyObject* names) {
  const Py_ssize_t len = PyList_GET_SIZE(names);
  PyObject* text = nullptr;
  if (len == 1) {
    text = Py_NewRef(PyList_GET_ITEM(names, 0));
  } else if (len == 2) {
    text = PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1));
  } else {
    // The last two names are cut off and joined separately. For 'a', 'b', 'c', 'd' the tail is ",
    // 'c', and 'd'" and the head is "'a', 'b'". This shortens the caller's list, which is why len
    // was read beforehand.
    PyObject* tail = PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, len - 2),
                                          PyList_GET_ITEM(names, len - 1));
    if (!tail || PyList_SetSlice(names, len - 2, len, nullptr) < 0) {
      Py_XDECREF(tail);
      return;
    }
    PyObject* comma = PyUnicode_FromString(", ");
    PyObject* head = comma ? PyUnicode_Join(comma, names) : nullptr;
    Py_XDECREF(comma);
    if (head) text = PyUnicode_Concat(head, tail);
    Py_XDECREF(head);
    Py_DECREF(tail);
  }
  // A step above failed and has already set its own error, which then stands in place of the
  // TypeError.
  if (!text) return;
  PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f->qualname, static_cast<int>(len),
               kind, len == 1 ? "" : "s", text);
  Py_DECREF(text);
}

// Reports the required parameters whose slots are still null. It returns nothing: after it the
// caller finds either the TypeError or the error of a failed step set.
void missing_arguments(const FunctionObject* f, bool positional, PyObject* const* slots) {
  const Py_ssize_t start = positional ? 0 : f->argcount;
  // Positional parameters with defaults are left out by the range. Keyword-only ones need no such
  // cut, because bind_arguments has filled in their defaults by now and a null slot there is a
  // missing argument.
  const Py_ssize_t end = positional ? f->argcount - defaults_count(f) : total_args(f);
  PyObject* names = PyList_New(0);
  if (!names) return;
  for (Py_ssize_t i = start; i < end; ++i) {
    if (slots[i]) continue;
    PyObject* quoted = PyObject_Repr(name_at(f, i));
    if (!quoted || PyList_Append(names, quoted) < 0) {
      Py_XDECREF(quoted);
      Py_DECREF(names);
      return;
    }
    Py_DECREF(quoted);
  }
  format_missing(f, positional ? "positional" : "keyword-only", names);
  Py_DECREF(names);
}

// For f(a, b=1) called with three values this gives "f() takes from 1 to 2 positional arguments
// but 3 were given".
void too_many_positional(const FunctionObject* f, Py_ssize_t given, PyObject* const* slots) {
  // Keywords are bound before this runs, so filled keyword-only slots can be counted. For f(a, *,
  // k) called as f(1, 2, k=3) the text ends in "but 2 positional arguments (and 1 keyword-only
  // argument) were given".
  Py_ssize_t kwonly_given = 0;
  for (Py_ssize_t i = f->argcount; i < total_args(f); ++i)
    if (slots[i]) ++kwonly_given;
  const Py_ssize_t defcount = defaults_count(f);
  bool plural;
  PyObject* sig;
  if (defcount) {
    plural = true;
    sig = PyUnicode_FromFormat("from %zd to %zd", f->argcount - defcount, f->argcount);
  } else {
    // Zero takes the plural too: "takes 0 positional arguments but 1 was given".
    plural = f->argcount != 1;
    sig = PyUnicode_FromFormat("%zd", f->argcount);
  }
  if (!sig) return;
  PyObject* kwonly_sig =
      kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                          given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "")
                   : PyUnicode_FromString("");
  if (kwonly_sig)
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname, sig,
                 plural ? "s" : "", given, kwonly_sig, given == 1 && !kwonly_given ? "was" : "were");
  Py_DECREF(sig);
  Py_XDECREF(kwonly_sig);
}

// True (with the error set) when a positional-only parameter was named.
bool positional_only_passed_as_keyword(const FunctionObject* f, PyObject* kwnames) {
  PyObject* conflicts = PyList_New(0);
  // True also covers a failure in this check itself, because the caller then only has to return
  // with the error that is set.
  if (!conflicts) return true;
  const Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < f->posonly; ++k) {
    for (Py_ssize_t k2 = 0; k2 < kwcount; ++k2) {
      PyObject* kwname = PyTuple_GET_ITEM(kwnames, k2);
      // Identity is tried first, since it settles interned names without a comparison.
      const int equal = kwname == name_at(f, k) ? 1 : PyObject_RichCompareBool(name_at(f, k), kwname, Py_EQ);
      if (equal < 0 || (equal > 0 && PyList_Append(conflicts, kwname) < 0)) {
        Py_DECREF(conflicts);
        return true;
      }
    }
  }
  const bool found = PyList_GET_SIZE(conflicts) > 0;
  if (found) {
    PyObject* comma = PyUnicode_FromString(", ");
    PyObject* text = comma ? PyUnicode_Join(comma, conflicts) : nullptr;
    Py_XDECREF(comma);
    if (text) {
      PyErr_Format(PyExc_TypeError,
                   "%U() got some positional-only arguments passed as keyword arguments: '%U'", f->qualname, text);
      Py_DECREF(text);
    }
  }
  Py_DECREF(conflicts);
  return found;
}

// The parameter index of a keyword, or -1; -2 with an error set.
Py_ssize_t keyword_index(const FunctionObject* f, PyObject* keyword) {
  const Py_ssize_t total = total_args(f);
  // Names are interned, and so are the keywords of most calls.
  for (Py_ssize_t j = f->posonly; j < total; ++j)
    if (name_at(f, j) == keyword) return j;
  // A keyword built at run time may be equal without being the same object, so a full comparison
  // follows. Both loops start at posonly, which keeps positional-only names from matching.
  for (Py_ssize_t j = f->posonly; j < total; ++j) {
    const int equal = PyObject_RichCompareBool(keyword, name_at(f, j), Py_EQ);
    if (equal > 0) return j;
    if (equal < 0) return -2;
  }
  return -1;
}

// Fills slots from the call's arguments as CPython fills a frame's locals;
// owned receives the new references (*args, **kwargs) to release after the
// call. False with the error set on a binding failure.
bool bind_arguments(const FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots, PyObject** owned) {
  // Slots come in as all null, and null means "not given" throughout. Apart from the two
  // containers in owned, they hold borrowed references that the caller's arguments or the
  // function's defaults keep alive.
  const Py_ssize_t total = total_args(f);
  // The number of arguments that land in positional slots. With argcount 3 and five values, n is 3
  // and the other two go into *args or cause the error further down.
  const Py_ssize_t n = nargs > f->argcount ? f->argcount : nargs;
  for (Py_ssize_t j = 0; j < n; ++j) slots[j] = args[j];
  Py_ssize_t next_slot = total;
  if (f->varargs) {
    PyObject* rest = PyTuple_New(nargs - n);
    if (!rest) return false;
    for (Py_ssize_t j = n; j < nargs; ++j) PyTuple_SET_ITEM(rest, j - n, Py_NewRef(args[j]));
    // Recorded in owned at once, so the tuple is released even if a later step fails.
    slots[next_slot++] = owned[0] = rest;
  }
  PyObject* kwdict = nullptr;
  if (f->varkw) {
    kwdict = PyDict_New();
    if (!kwdict) return false;
    slots[next_slot] = owned[1] = kwdict;
  }

  if (kwnames) {
    const Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < kwcount; ++i) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
      // Keyword values follow the positional ones in the same array, in the order of kwnames.
      PyObject* value = args[nargs + i];
      if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
        return false;
      }
      const Py_ssize_t j = keyword_index(f, keyword);
      if (j == -2) return false;
      if (j < 0) {
        if (!kwdict) {
          // Looks for the more specific message first. If no positional-only name was used, the
          // general one below is raised.
          if (f->posonly && positional_only_passed_as_keyword(f, kwnames)) return false;
          PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
          return false;
        }
        // With **kwargs, a keyword that has the name of a positional-only parameter also ends up
        // here, as for a Python function.
        if (PyDict_SetItem(kwdict, keyword, value) < 0) return false;
        continue;
      }
      // The slot was filled by position or by an earlier keyword: f(1, a=2) for f(a) stops here.
      if (slots[j]) {
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
        return false;
      }
      slots[j] = value;
    }
  }

  // Tested only after the keywords are bound, because the message counts the keyword-only
  // arguments and because keyword errors come first.
  if (nargs > f->argcount && !f->varargs) {
    too_many_positional(f, nargs, slots);
    return false;
  }

  if (nargs < f->argcount) {
    const Py_ssize_t defcount = defaults_count(f);
    // The first m positional parameters have no default. Starting at nargs is enough, since the
    // slots before it were filled by position.
    const Py_ssize_t m = f->argcount - defcount;
    for (Py_ssize_t i = nargs; i < m; ++i) {
      if (!slots[i]) {
        missing_arguments(f, true, slots);
        return false;
      }
    }
    // Skips defaults whose slots were filled by position. With argcount 5, two defaults and four
    // values, m is 3 and i starts at 1, so only slot 4 is looked at. A slot filled by keyword
    // keeps its value.
    for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; ++i)
      if (!slots[m + i]) slots[m + i] = PyTuple_GET_ITEM(f->defaults, i);
  }

  if (f->kwonly) {
    bool missing = false;
    for (Py_ssize_t i = f->argcount; i < total; ++i) {
      if (slots[i]) continue;
      PyObject* def = f->kwdefaults ? PyDict_GetItemWithError(f->kwdefaults, name_at(f, i)) : nullptr;
      if (def) {
        slots[i] = def;
        continue;
      }
      // A null result means either no default or a failed lookup; only the first counts as a
      // missing argument.
      if (PyErr_Occurred()) return false;
      // The loop runs on so that the remaining defaults are filled in and the message can name all
      // the missing parameters together.
      missing = true;
    }
    if (missing) {
      missing_arguments(f, false, slots);
      return false;
    }
  }
  return true;
}

// The entry point for calls. It returns a new reference, or null with the error set, as the
// vectorcall protocol requires.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const FunctionObject* f = as_function(self);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // An empty keyword tuple is treated as none, so such a call can still take the short path below.
  if (kwnames && PyTuple_GET_SIZE(kwnames) == 0) kwnames = nullptr;
  // Every parameter given by position: the arguments are the slots.
  if (!kwnames && nargs == f->argcount && PyTuple_GET_SIZE(f->names) == nargs) return f->impl->call(args);
  PyObject* slots[kMaxSlots] = {};
  PyObject* owned[2] = {};
  PyObject* result = bind_arguments(f, args, nargs, kwnames, slots, owned) ? f->impl->call(slots) : nullptr;
  // Both are released whether binding failed, the call failed or it succeeded. An entry that was
  // never filled is null and is skipped.
  Py_XDECREF(owned[0]);
  Py_XDECREF(owned[1]);
  return result;
}

// ---- the type -------------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  // Instances of a heap type own a reference to their type, so the collector must be told of it.
  // The name strings and the names tuple are not visited, since strings cannot form a cycle.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->signature);
  return 0;
}

// Breaks reference cycles. The name, qualname and names stay until dealloc, so a repr still works
// on a function that has been cleared but not yet freed.
int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->signature);
  return 0;
}

void function_dealloc(PyObject* self) {
  FunctionObject* f = as_function(self);
  // Kept in a local because tp_free releases the memory that holds the pointer. The instance's
  // reference to its type is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so a collection triggered by the releases below cannot traverse a
  // half-destroyed object.
  PyObject_GC_UnTrack(self);
  // Weak references go before the fields, so their callbacks run while the fields are still in
  // place.
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->names);
  delete f->impl;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Binds like a Python function: to an instance, a bound method; looked up on
// the class, the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // With no instance, the function is returned as a new reference, not wrapped.
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// inspect.Signature of the declaration.
PyObject* make_signature(const FunctionObject* f) {
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::list params;
  auto add = [&](Py_ssize_t slot, const char* kind, PyObject* def) {
    PyObject* name = name_at(f, slot);
    py::dict kwargs;
    kwargs["kind"] = parameter.attr(kind);
    if (def) kwargs["default"] = py::handle(def);
    if (PyObject* a = PyDict_GetItemWithError(f->annotations, name)) kwargs["annotation"] = py::handle(a);
    params.append(parameter(py::handle(name), **kwargs));
  };
  const Py_ssize_t total = total_args(f);
  // Defaults belong to the last positional parameters: with argcount 3 and one default,
  // first_default is 2. Without defaults it equals argcount, so the null tuple is never indexed.
  const Py_ssize_t first_default = f->argcount - defaults_count(f);
  for (Py_ssize_t i = 0; i < f->argcount; ++i)
    add(i, i < f->posonly ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD",
        i >= first_default ? PyTuple_GET_ITEM(f->defaults, i - first_default) : nullptr);
  // inspect.Signature wants *args before the keyword-only parameters, although its slot comes
  // after them. For f(a, *args, k, **kw) the slots are added in the order 0, 2, 1, 3.
  if (f->varargs) add(total, "VAR_POSITIONAL", nullptr);
  for (Py_ssize_t i = f->argcount; i < total; ++i)
    add(i, "KEYWORD_ONLY", f->kwdefaults ? PyDict_GetItemWithError(f->kwdefaults, name_at(f, i)) : nullptr);
  // varargs adds 1 when *args takes the slot at total, and 0 otherwise.
  if (f->varkw) add(total + f->varargs, "VAR_KEYWORD", nullptr);
  py::str return_key("return");
  PyObject* ret = PyDict_GetItemWithError(f->annotations, return_key.ptr());
  py::object return_annotation = ret ? py::reinterpret_borrow<py::object>(ret) : parameter.attr("empty");
  return inspect.attr("Signature")(params, py::arg("return_annotation") = return_annotation).release().ptr();
}

PyObject* get_signature(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  // Built on first use and then kept, so importing a module does not pay for it.
  if (!f->signature) {
    try {
      f->signature = make_signature(f);
    } catch (...) {
      // A C++ exception must not cross into the interpreter, so it becomes the pending Python
      // error.
      detail::set_error_from_current_exception();
      return nullptr;
    }
  }
  return Py_NewRef(f->signature);
}

int set_signature(PyObject* self, PyObject* value, void*) {
  // Deleting the attribute arrives as a null value. That empties the cache, and the next read
  // builds the signature again.
  Py_XSETREF(as_function(self)->signature, Py_XNewRef(value));
  return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  // make() always sets the dict and the setter refuses null, so it is missing only after
  // function_clear.
  if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
  return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
  if (!value || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_SETREF(as_function(self)->annotations, Py_NewRef(value));
  return 0;
}

// The tuple itself can be handed out because it is immutable; the keyword-only defaults are in a
// dict and need a copy.
PyObject* get_defaults(PyObject* self, void*) {
  PyObject* d = as_function(self)->defaults;
  return Py_NewRef(d ? d : Py_None);
}

// A copy: a call borrows the defaults from the function's own dict.
PyObject* get_kwdefaults(PyObject* self, void*) {
  PyObject* d = as_function(self)->kwdefaults;
  return d ? PyDict_Copy(d) : Py_NewRef(Py_None);
}

// The namespace of the module the function belongs to, so that annotation
// texts resolve as a Python function's would (typing.get_type_hints).
PyObject* get_globals(PyObject* self, void*) {
  PyObject* modules = PySys_GetObject("modules");
  PyObject* module = modules ? PyDict_GetItemWithError(modules, as_function(self)->module) : nullptr;
  // A module that is not in sys.modules under this name makes the attribute appear absent, with an
  // AttributeError.
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__globals__");
    return nullptr;
  }
  return PyObject_GenericGetDict(module, nullptr);
}

// Pickled by reference, as functions are.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

// PyType_FromSpec reads the three offset entries to find the vectorcall pointer, the instance dict
// and the weak reference list. The others expose fields directly, and a null field reads as None.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// Attributes that are made on demand, checked when set or copied when read. Those with a null
// setter are read-only.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

// tp_call goes through PyVectorcall_Call, so a call with a tuple and a dict ends up in
// function_vectorcall as well.
PyType_Slot function_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
                                {Py_tp_members, function_members},
                                {Py_tp_getset, function_getset},
                                {Py_tp_methods, function_methods},
                                {0, nullptr}};

// The method descriptor flag lets the interpreter call obj.f(x) with obj put in front of the
// arguments, without creating a bound method. Instantiation from Python is disallowed because an
// object without an impl could not be called; make() is what creates instances.
PyType_Spec function_spec = {
    "norvex_trakel.function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots};

// One type for the whole package: the first module to need it makes it, the
// others find it in pybind11's shared data.
PyTypeObject* function_type() {
  static PyTypeObject* type = [] {
    const char* key = "norvex_trakel.function";
    // The shared pointer is typeless, so every module using this key must agree on the layout of
    // FunctionObject.
    if (void* shared = py::get_shared_data(key)) return static_cast<PyTypeObject*>(shared);
    PyObject* t = PyType_FromSpec(&function_spec);
    if (!t) throw py::error_already_set();
    // The reference from PyType_FromSpec is never released, which keeps the type alive for the
    // other modules.
    py::set_shared_data(key, t);
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

// Returns a new reference that the caller must take over, and throws on failure.
PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;
}

}  // namespace

namespace detail {

// Must be called from inside a catch block, since it rethrows the exception being handled to find
// out its type.
void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    // The module's own translators are asked before the ones shared between pybind11 modules, so a
    // local registration wins.
    if (py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators))
      return;
    if (py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators))
      return;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
  }
}

// Nested classes keep their full path: a method f of Outer.Inner gives "Outer.Inner.f".
std::string qualname_in(py::handle cls, const char* name) {
  return py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
}

// The name is kept as a plain pointer until make() reads it, so its text must live that long.
Declaration::Declaration(const char* name, std::string qualname, py::object module_name)
    : name_(name), qualname_(std::move(qualname)), module_name_(std::move(module_name)) {}

// Calls must follow the order of the parameters. Whatever comes after *args or a KeywordOnly
// marker becomes keyword-only, as in a Python def.
void Declaration::add(const Param& p) {
  Param q = p;
  if (keyword_only_ && q.kind == ParamKind::positional_or_keyword) q.kind = ParamKind::keyword_only;
  if (q.kind == ParamKind::var_positional) keyword_only_ = true;
  params_.push_back(std::move(q));
}

void Declaration::add(PositionalOnly) {
  // Like the / in a def, the marker acts backwards, on the parameters added so far.
  for (Param& p : params_) p.kind = ParamKind::positional_only;
}

void Declaration::add(KeywordOnly) { keyword_only_ = true; }

// Faults in the declaration throw std::logic_error before any Python object is created. It hands
// over the module name, so a Declaration makes one function only.
py::object Declaration::make(std::unique_ptr<Callable> impl, const SlotType* types, size_t arity) {
  auto fail = [&](const std::string& why) {
    throw std::logic_error("declaration of " + qualname_ + "(): " + why);
  };
  // Slot order: positional, keyword-only, *args, **kwargs.
  std::vector<const Param*> ordered;
  const Param* varargs = nullptr;
  const Param* varkw = nullptr;
  Py_ssize_t posonly = 0, argcount = 0, kwonly = 0;
  for (const Param& p : params_) {
    switch (p.kind) {
      case ParamKind::positional_only:
        ++posonly;
        [[fallthrough]];
      case ParamKind::positional_or_keyword:
        if (kwonly || varargs) fail("a positional parameter after the keyword-only ones");
        // Keyword-only parameters join ordered only after this loop, so back() is the previous
        // positional parameter. The rule does not apply to keyword-only ones, whose defaults are
        // looked up by name.
        if (!p.default_value && !ordered.empty() && ordered.back()->default_value)
          fail(std::string("parameter ") + p.name + " without a default follows one with a default");
        ordered.push_back(&p);
        ++argcount;
        break;
      case ParamKind::keyword_only:
        ++kwonly;
        break;
      case ParamKind::var_positional:
        if (varargs) fail("two *args parameters");
        varargs = &p;
        break;
      case ParamKind::var_keyword:
        if (varkw) fail("two **kwargs parameters");
        varkw = &p;
        break;
    }
  }
  for (const Param& p : params_)
    if (p.kind == ParamKind::keyword_only) ordered.push_back(&p);
  if (varargs) ordered.push_back(varargs);
  if (varkw) ordered.push_back(varkw);
  // Checked before types is read, because types has one entry for each of the implementation's
  // parameters.
  if (ordered.size() != arity)
    fail("declares " + std::to_string(ordered.size()) + " parameters, the implementation takes " +
         std::to_string(arity));
  // function_vectorcall binds into a stack array of kMaxSlots entries, so a longer declaration
  // would write past its end.
  if (ordered.size() > static_cast<size_t>(kMaxSlots)) fail("too many parameters");
  for (size_t i = 0; i < ordered.size(); ++i) {
    // The implementation must take a tuple where *args goes, a dict where **kwargs goes, and a
    // plain object in every other slot.
    const SlotType want = ordered[i] == varargs ? SlotType::tuple : ordered[i] == varkw ? SlotType::dict
                                                                                        : SlotType::object;
    if (types[i] != want) fail(std::string("the implementation's type for ") + ordered[i]->name);
  }

  py::tuple names(ordered.size());
  py::list defaults;
  py::dict kwdefaults, annotations;
  for (size_t i = 0; i < ordered.size(); ++i) {
    const Param& p = *ordered[i];
    // Interned so that keyword_index can match most keywords by identity.
    names[i] = py::reinterpret_steal<py::str>(interned(p.name));
    if (p.annotation) annotations[names[i]] = py::str(p.annotation);
    if (!p.default_value) continue;
    if (p.kind == ParamKind::keyword_only)
      kwdefaults[names[i]] = p.default_value;
    else
      defaults.append(p.default_value);
  }
  if (returns_) annotations["return"] = py::str(returns_);

  PyTypeObject* type = function_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw py::error_already_set();
  // From here the object is owned, so if a later step throws, function_dealloc releases what has
  // been set. tp_alloc zeroes the memory, so fields not yet reached are null and are skipped.
  py::object result = py::reinterpret_steal<py::object>(obj);
  FunctionObject* f = as_function(obj);
  // The function owns the implementation from here on and deletes it in function_dealloc.
  f->impl = impl.release();
  f->vectorcall = function_vectorcall;
  f->name = interned(name_);
  f->qualname = py::str(qualname_).release().ptr();
  f->module = module_name_.release().ptr();
  f->doc = doc_ ? py::str(doc_).release().ptr() : Py_NewRef(Py_None);
  f->names = names.release().ptr();
  // Null, not an empty tuple, marks the absence of defaults: defaults_count then gives 0 and
  // __defaults__ reads as None.
  f->defaults = defaults.empty() ? nullptr : py::tuple(defaults).release().ptr();
  f->kwdefaults = kwdefaults.empty() ? nullptr : kwdefaults.release().ptr();
  f->annotations = annotations.release().ptr();
  f->posonly = posonly;
  f->argcount = argcount;
  f->kwonly = kwonly;
  f->varargs = varargs != nullptr;
  f->varkw = varkw != nullptr;
  return result;
}

}  // namespace detail
}  // namespace nt
