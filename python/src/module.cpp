// siteshelper._native: the C++ sites helper for Python. The package's __init__ wraps it in
// the API that Python hosts call (SitesHelper, SiteRateLimiter, configure).
#include <pybind11/pybind11.h>

#include <string>

#include "app/utils/pickle/pickle.h"
#include "app/version.h"
#include "convert.h"
#include "core.h"
#include "errors.h"
#include "limiter.h"

namespace py = pybind11;

namespace {

// The data-only pickle reader, giving Python objects: for hosts that want the reader's
// safety for files of their own, and for tests that compare it with pickle.loads.
py::object loads(const py::bytes& data, const std::string& mappings) {
  const siteshelper_py::Mappings kind = siteshelper_py::parse_mappings(mappings);
  siteshelper::utils::Value value;
  {
    const std::string bytes = data;
    py::gil_scoped_release nogil;
    value = siteshelper::utils::pickle::loads(bytes);
  }
  return py::reinterpret_steal<py::object>(siteshelper_py::to_python(value, kind));
}

// Cyclic values as the reader may build them, converted, for the tests of the converter:
// [itself, "end"] and {"self": itself, "pair": (itself, 1)}.
py::tuple cyclic_samples() {
  using siteshelper::utils::Value;
  Value list = Value::new_list();
  list.as_list().push_back(list);
  list.as_list().push_back(Value("end"));
  Value dict = Value::new_dict();
  dict.as_dict().set(Value("self"), dict);
  dict.as_dict().set(Value("pair"), Value::new_tuple({dict, Value(1)}));
  siteshelper_py::Converter converter(siteshelper_py::Mappings::kPlain);
  py::object a = py::reinterpret_steal<py::object>(converter.convert(list));
  py::object b = py::reinterpret_steal<py::object>(converter.convert(dict));
  // Break the C++ cycles so that the values are freed.
  list.as_list().clear();
  dict.as_dict().clear();
  return py::make_tuple(a, b);
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The C++ core of siteshelper; use the siteshelper package instead.";
  m.attr("__version__") = SITESHELPER_VERSION;
  siteshelper_py::register_errors();
  siteshelper_py::bind_limiter(m);
  siteshelper_py::bind_core(m);
  m.def("loads", &loads, py::arg("data"), py::arg("mappings") = "dict",
        "Reads a pickle stream with the library's data-only reader.");
  m.def("_cyclic_samples", &cyclic_samples, "Cyclic values converted, for the tests.");
}
