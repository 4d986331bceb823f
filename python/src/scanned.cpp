#include "scanned.h"

#include <pybind11/pybind11.h>

#include "app/utils/pickle/scan_replay_internal.h"

namespace siteshelper_py {
namespace {

namespace py = pybind11;
using siteshelper::utils::pickle::scanned::Kind;
using siteshelper::utils::pickle::scanned::Scalar;

py::object owned(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// Makes Python objects for the replay; every object it hands out is owned by a py::object,
// so a replay that fails lets go of everything it made.
class PythonMaker {
 public:
  using Object = py::object;
  PythonMaker(StretchBuilder& builder, std::string_view data) : builder_(builder), data_(data) {}

  py::object scalar(const Scalar& s) {
    switch (s.kind) {
      case Kind::kNone:
        return py::none();
      case Kind::kBool:
        return py::bool_(s.i != 0);
      case Kind::kInt:
        if (!s.big) return owned(PyLong_FromLongLong(s.i));
        // LONG1: little-endian two's complement, as the reader and pickle read it.
        return owned(_PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(s.payload.data()),
                                           s.payload.size(), /*little_endian=*/1, /*is_signed=*/1));
      case Kind::kFloat:
      case Kind::kNaN:
        return owned(PyFloat_FromDouble(s.d));
      case Kind::kStr:
        // The scan checked the UTF-8 as the reader does (no lone surrogates), so strict
        // decoding cannot fail on it.
        return owned(PyUnicode_DecodeUTF8(s.payload.data(),
                                          static_cast<Py_ssize_t>(s.payload.size()), "strict"));
      case Kind::kBytes:
        return owned(
            PyBytes_FromStringAndSize(s.payload.data(), static_cast<Py_ssize_t>(s.payload.size())));
      default:
        throw siteshelper::LogicError("a scanned stream holds no such scalar");
    }
  }
  py::object fetched(std::uint32_t at) { return owned(builder_.fetched(data_, at)); }
  static py::object dict() { return owned(PyDict_New()); }
  static py::object list() { return owned(PyList_New(0)); }
  static py::object tuple(py::object* items, std::size_t n) {
    py::object made = owned(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(made.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
    }
    return made;
  }
  static void set_items(py::object& target, py::object* kv, std::size_t n) {
    // Keys are hashable scalars (the scan vouched for it): no Python code runs here.
    for (std::size_t i = 0; i < n; i += 2) {
      if (PyDict_SetItem(target.ptr(), kv[i].ptr(), kv[i + 1].ptr()) != 0) {
        throw py::error_already_set();
      }
    }
  }
  static void append(py::object& target, py::object* items, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (PyList_Append(target.ptr(), items[i].ptr()) != 0) throw py::error_already_set();
    }
  }

 private:
  StretchBuilder& builder_;
  std::string_view data_;
};

}  // namespace

PyObject* StretchBuilder::fetched(std::string_view data, std::uint32_t at) {
  const void* where = data.data() + at;
  if (PyObject* known = fetched_.find(where)) return Py_NewRef(known);
  PythonMaker maker(*this, data);
  py::object made = maker.scalar(siteshelper::utils::pickle::scanned::scalar_at(data, at));
  PyObject* kept = Py_NewRef(made.ptr());
  try {
    fetched_.insert(where, kept);
  } catch (...) {  // out of memory while the memo grew: it took nothing
    Py_DECREF(kept);
    throw;
  }
  return made.release().ptr();
}

PyObject* StretchBuilder::build(const siteshelper::helper::sites::SiteCatalogue::Stretch& stretch) {
  PythonMaker maker(*this, stretch.plaintext);
  return siteshelper::utils::pickle::scanned::Replay<PythonMaker>(stretch.plaintext, *stretch.scan,
                                                                  maker)
      .run(*stretch.entry)
      .release()
      .ptr();
}

}  // namespace siteshelper_py
