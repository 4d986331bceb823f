// Python objects that the binding reads itself, named in signatures by the type they stand
// for ("int | None", "Callable[[], float] | None") rather than pybind11's "handle" or
// "object", so that help() and the stubs say what to pass and what comes back.
#ifndef PYTHON_SRC_TYPED_OBJECT_H_
#define PYTHON_SRC_TYPED_OBJECT_H_

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

namespace siteshelper_py {

// A type's name as a template argument: TypedObject<"int | None">.
template <std::size_t N>
struct TypeName {
  // NOLINTNEXTLINE(google-explicit-constructor,hicpp-explicit-conversions): a literal converts
  constexpr TypeName(const char (&name)[N]) { std::copy_n(name, N, text); }
  char text[N] = {};
};

// Any Python object, passed through unchecked; `Name` is the type its signature shows.
template <TypeName Name>
struct TypedObject {
  pybind11::object object;
};

using OptionalInt = TypedObject<"int | None">;
using OptionalStr = TypedObject<"str | None">;
using ClockArg = TypedObject<"Callable[[], float] | None">;
using Refusal = TypedObject<"tuple[bool, str]">;
using Indexer = TypedObject<"dict[str, Any] | None">;
using Indexers = TypedObject<"list[dict[str, Any]]">;
using StatusResult = TypedObject<"dict[str, Any] | None">;
using CheckWithStatus = TypedObject<"tuple[bool, str, dict[str, Any] | None]">;
using Condition = TypedObject<"dict[str, Any]">;

}  // namespace siteshelper_py

namespace pybind11::detail {

template <siteshelper_py::TypeName Name>
struct type_caster<siteshelper_py::TypedObject<Name>> {
  PYBIND11_TYPE_CASTER(siteshelper_py::TypedObject<Name>, const_name(Name.text));

  bool load(handle src, bool /*convert*/) {
    value.object = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const siteshelper_py::TypedObject<Name>& src, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return src.object.inc_ref();
  }
};

}  // namespace pybind11::detail

#endif  // PYTHON_SRC_TYPED_OBJECT_H_
