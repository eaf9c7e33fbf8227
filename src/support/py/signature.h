#pragma once
// Public callables that behave like Python functions: a declared signature
// (names, kinds, defaults, annotation texts) that inspect.signature and
// inspect.get_annotations read, and argument binding with the interpreter's
// own TypeError texts for a missing, surplus, repeated or unknown argument.
// The C++ implementation receives the bound parameters in declaration order
// as py::handle / py::object (a tuple for *args, a dict for **kwargs).
//
//   nt::bind_function(m, "heatmap_loss", &heatmap_loss, nt::arg("logits", "Tensor"),
//                     nt::arg("target", "Tensor"), nt::arg("eps", "float") = 1.0,
//                     nt::returns("tuple[Tensor, Tensor]"), "doc text");
//   nt::bind_method(cls, "save", &doc_save, nt::arg("path"), nt::arg("indent") = py::none());
//
// Methods get `self` (class methods `cls`) as their first parameter, which
// the implementation receives first.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nt {
namespace py = pybind11;

// ---- declarations -------------------------------------------------------------

enum class ParamKind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

// One declared parameter; `nt::arg("eps", "float") = 1e-6` gives it a default.
struct Param {
  const char* name;
  const char* annotation = nullptr;  // annotation text, or none
  ParamKind kind = ParamKind::positional_or_keyword;
  py::object default_value;  // null for a required parameter

  template <typename T>
  Param operator=(T&& value) const {
    Param p = *this;
    if constexpr (std::is_convertible_v<T, py::object>)
      p.default_value = py::object(std::forward<T>(value));
    else
      p.default_value = py::cast(std::forward<T>(value));
    return p;
  }
};

inline Param arg(const char* name, const char* annotation = nullptr) {
  return {name, annotation, ParamKind::positional_or_keyword, py::object()};
}
// *name and **name.
inline Param var_args(const char* name, const char* annotation = nullptr) {
  return {name, annotation, ParamKind::var_positional, py::object()};
}
inline Param var_kwargs(const char* name, const char* annotation = nullptr) {
  return {name, annotation, ParamKind::var_keyword, py::object()};
}

// `/`: every parameter declared before it is positional-only.
struct PositionalOnly {};
inline constexpr PositionalOnly pos_only{};
// `*`: every parameter declared after it is keyword-only.
struct KeywordOnly {};
inline constexpr KeywordOnly kw_only{};

// The return annotation text.
struct Returns {
  const char* annotation;
};
inline Returns returns(const char* annotation) { return {annotation}; }

// ---- the implementation behind a function object --------------------------

// What each C++ parameter receives: any object, or the *args tuple / the
// **kwargs dict.
enum class SlotType { object, tuple, dict };

class Callable {
 public:
  virtual ~Callable() = default;
  // The bound parameters in declaration order; a new reference, or null with
  // the Python error set.
  virtual PyObject* call(PyObject* const* slots) = 0;
};

namespace detail {

// The Python error for the C++ exception being handled, through pybind11's
// registered translators (so tensor library errors keep their kinds).
void set_error_from_current_exception() noexcept;

template <typename T>
struct SlotArg {
  static_assert(std::is_same_v<T, py::handle> || std::is_same_v<T, py::object>,
                "a bound parameter is received as py::handle or py::object (py::tuple or py::args for *args, "
                "py::dict or py::kwargs for **kwargs)");
  static constexpr SlotType type = SlotType::object;
  static T get(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }
};
template <>
struct SlotArg<py::handle> {
  static constexpr SlotType type = SlotType::object;
  static py::handle get(PyObject* o) { return o; }
};
template <>
struct SlotArg<py::tuple> {
  static constexpr SlotType type = SlotType::tuple;
  static py::tuple get(PyObject* o) { return py::reinterpret_borrow<py::tuple>(o); }
};
template <>
struct SlotArg<py::dict> {
  static constexpr SlotType type = SlotType::dict;
  static py::dict get(PyObject* o) { return py::reinterpret_borrow<py::dict>(o); }
};
template <>
struct SlotArg<py::args> {
  static constexpr SlotType type = SlotType::tuple;
  static py::args get(PyObject* o) { return py::reinterpret_borrow<py::args>(o); }
};
template <>
struct SlotArg<py::kwargs> {
  static constexpr SlotType type = SlotType::dict;
  static py::kwargs get(PyObject* o) { return py::reinterpret_borrow<py::kwargs>(o); }
};

template <typename T>
struct CallableTraits : CallableTraits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct CallableTraits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const> : CallableTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...)> : CallableTraits<R (*)(A...)> {};

template <typename F, typename R, typename Args>
class BoundCallable;

template <typename F, typename R, typename... A>
class BoundCallable<F, R, std::tuple<A...>> final : public Callable {
 public:
  explicit BoundCallable(F f) : f_(std::move(f)) {}
  static constexpr SlotType types[sizeof...(A) + 1] = {SlotArg<A>::type..., SlotType::object};

  PyObject* call(PyObject* const* slots) override { return invoke(slots, std::index_sequence_for<A...>{}); }

 private:
  template <size_t... I>
  PyObject* invoke([[maybe_unused]] PyObject* const* slots, std::index_sequence<I...>) {
    try {
      if constexpr (std::is_void_v<R>) {
        f_(SlotArg<A>::get(slots[I])...);
        Py_RETURN_NONE;
      } else if constexpr (std::is_convertible_v<R, py::object>) {
        return py::object(f_(SlotArg<A>::get(slots[I])...)).release().ptr();
      } else {
        return py::cast(f_(SlotArg<A>::get(slots[I])...)).release().ptr();
      }
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  }

  F f_;
};

// Collects the declaration and makes the function object.
class Declaration {
 public:
  // qualname: "name" for a module function, "Class.name" for a method.
  Declaration(const char* name, std::string qualname, py::object module_name);
  void add(const Param& p);
  void add(PositionalOnly);
  void add(KeywordOnly);
  void add(const Returns& r) { returns_ = r.annotation; }
  void add(const char* doc) { doc_ = doc; }
  // A new function object over impl, whose C++ parameters take the given
  // slot types; raises when they do not match the declared parameters.
  py::object make(std::unique_ptr<Callable> impl, const SlotType* types, size_t arity);

 private:
  const char* name_;
  std::string qualname_;
  py::object module_name_;
  std::vector<Param> params_;
  bool keyword_only_ = false;
  const char* returns_ = nullptr;
  const char* doc_ = nullptr;
};

template <typename Func, typename... Extra>
py::object make_function(Declaration& d, Func&& f, const Extra&... extra) {
  (d.add(extra), ...);
  using F = std::decay_t<Func>;
  using Traits = CallableTraits<F>;
  using Impl = BoundCallable<F, typename Traits::result, typename Traits::args>;
  constexpr size_t arity = std::tuple_size_v<typename Traits::args>;
  return d.make(std::make_unique<Impl>(F(std::forward<Func>(f))), Impl::types, arity);
}

std::string qualname_in(py::handle cls, const char* name);

}  // namespace detail

// ---- registration ---------------------------------------------------------------

// A module function: m.<name>, with __module__ and __qualname__ set.
template <typename Func, typename... Extra>
py::object bind_function(py::module_& m, const char* name, Func&& f, const Extra&... extra) {
  detail::Declaration d(name, name, m.attr("__name__"));
  py::object fn = detail::make_function(d, std::forward<Func>(f), extra...);
  m.attr(name) = fn;
  return fn;
}

// A method of cls; the implementation receives the instance first.
template <typename Func, typename... Extra>
py::object bind_method(py::handle cls, const char* name, Func&& f, const Extra&... extra) {
  detail::Declaration d(name, detail::qualname_in(cls, name), cls.attr("__module__"));
  d.add(arg("self"));
  py::object fn = detail::make_function(d, std::forward<Func>(f), extra...);
  py::setattr(cls, name, fn);
  return fn;
}

// __init__ of cls: inspect.signature(cls) gives its parameters after self.
template <typename Func, typename... Extra>
py::object bind_init(py::handle cls, Func&& f, const Extra&... extra) {
  return bind_method(cls, "__init__", std::forward<Func>(f), extra...);
}

// A class method; the implementation receives the class it is called on first.
template <typename Func, typename... Extra>
py::object bind_classmethod(py::handle cls, const char* name, Func&& f, const Extra&... extra) {
  detail::Declaration d(name, detail::qualname_in(cls, name), cls.attr("__module__"));
  d.add(arg("cls"));
  py::object fn = detail::make_function(d, std::forward<Func>(f), extra...);
  py::setattr(cls, name, py::module_::import("builtins").attr("classmethod")(fn));
  return fn;
}

template <typename Func, typename... Extra>
py::object bind_staticmethod(py::handle cls, const char* name, Func&& f, const Extra&... extra) {
  detail::Declaration d(name, detail::qualname_in(cls, name), cls.attr("__module__"));
  py::object fn = detail::make_function(d, std::forward<Func>(f), extra...);
  py::setattr(cls, name, py::module_::import("builtins").attr("staticmethod")(fn));
  return fn;
}

// A read-only property whose getter receives the instance; the getter's
// documentation text and return annotation become the property's.
template <typename Func, typename... Extra>
py::object bind_property(py::handle cls, const char* name, Func&& getter, const Extra&... extra) {
  detail::Declaration d(name, detail::qualname_in(cls, name), cls.attr("__module__"));
  d.add(arg("self"));
  py::object fn = detail::make_function(d, std::forward<Func>(getter), extra...);
  py::setattr(cls, name, py::module_::import("builtins").attr("property")(fn));
  return fn;
}

}  // namespace nt
