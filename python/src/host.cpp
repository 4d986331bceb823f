/*
 * Turns a Python host's clock, decrypt function, site store and site records into the callables,
 * store and Site values that the C++ library takes. The clock, the decrypt function and the store
 * are each held through shared_with_gil(), and a call on them finishes reading the Python result
 * before it lets the GIL go. Records from either store method go through site_from_python(), which
 * checks types itself so that its errors can name the field or the domain at fault.
 */
#include "host.h"

#include <string>
#include <utility>

#include "app/db/models/rate_window.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "app/utils/error.h"
#include "app/utils/terminal_text.h"
#include "limiter.h"

namespace siteshelper_py {
namespace {

namespace py = pybind11;

std::string bytes_result(const py::object& result) {
  if (result.is_none()) return {};
  // Both accepted branches give an owned reference, so one Py_DECREF below serves them. The type
  // test comes first because PyBytes_FromObject would also turn a list such as [80, 75] into
  // bytes.
  PyObject* bytes = PyBytes_Check(result.ptr()) ? Py_NewRef(result.ptr())
                    : PyByteArray_Check(result.ptr()) || PyMemoryView_Check(result.ptr())
                        ? PyBytes_FromObject(result.ptr())
                        : nullptr;
  if (bytes == nullptr) {
    // A null with an error pending means that the conversion itself failed; a null without one
    // means an unaccepted type.
    if (PyErr_Occurred()) throw py::error_already_set();
    throw py::type_error(std::string("decrypt must return bytes or None, not ") +
                         Py_TYPE(result.ptr())->tp_name);
  }
  // The length is passed along, so zero bytes inside the result survive.
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// The record's attribute `name`, or None when it has none, without making an AttributeError
// for the common record that has none.
py::object optional_attr(py::handle record, const char* name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int found = PyObject_GetOptionalAttrString(record.ptr(), name, &value);
#else
  const py::str key(name);
  const int found = _PyObject_LookupAttr(record.ptr(), key.ptr(), &value);
#endif
  // Below zero is an error other than AttributeError, 0 is a missing attribute, and 1 leaves a new
  // reference in value, which the last line takes over.
  if (found < 0) throw py::error_already_set();
  if (found == 0) return py::none();
  return py::reinterpret_steal<py::object>(value);
}

// A record's rate_windows: None, or a list or tuple of windows in their written form.
std::vector<siteshelper::db::RateWindow> windows_from_python(py::handle record,
                                                             const std::string& domain) {
  const py::object windows = optional_attr(record, "rate_windows");
  std::vector<siteshelper::db::RateWindow> read;
  if (windows.is_none()) return read;
  // A plain str is iterable too: "60:4" would otherwise be read as four windows of one character
  // each.
  if (!PyList_Check(windows.ptr()) && !PyTuple_Check(windows.ptr())) {
    throw py::type_error("rate_windows of site record " + domain +
                         " must be a list of str such as [\"60:4\", \"2592000:25:download\"] or "
                         "None, not " +
                         Py_TYPE(windows.ptr())->tp_name);
  }
  // Only the library's InvalidArgument is reworded as a ValueError naming the record; the
  // TypeError thrown inside passes through as it is. The windows are parsed one by one and then
  // checked together, since check_rate_windows() takes the whole list.
  try {
    for (const py::handle window : windows) {
      if (!PyUnicode_Check(window.ptr())) {
        throw py::type_error("rate_windows of site record " + domain + " must hold str, not " +
                             Py_TYPE(window.ptr())->tp_name);
      }
      read.push_back(siteshelper::db::parse_rate_window(window.cast<std::string>()));
    }
    siteshelper::db::check_rate_windows(read);
  } catch (const siteshelper::InvalidArgument& e) {
    throw py::value_error("rate_windows of site record " + domain + ": " + e.what());
  }
  return read;
}

}  // namespace

// Copying the returned pointer touches only its own count, not Python's, so closures that hold it
// can be copied without the GIL. Only the deleter, which drops the Python reference, has to take
// it.
std::shared_ptr<py::object> shared_with_gil(py::object object) {
  return std::shared_ptr<py::object>(new py::object(std::move(object)), [](py::object* o) {
    py::gil_scoped_acquire gil;
    delete o;
  });
}

siteshelper::helper::sites::Clock clock_from_python(py::object clock) {
  if (clock.is_none()) return siteshelper::helper::sites::wall_clock_seconds;
  std::shared_ptr<py::object> fn = shared_with_gil(std::move(clock));
  return [fn]() {
    // Declared before the result, so it is destroyed after it: the result's reference is dropped
    // while the GIL is still held.
    py::gil_scoped_acquire gil;
    const py::object now = (*fn)();
    // A bool is an int to Python, but no clock means True as a time.
    if (PyBool_Check(now.ptr()) || (!PyFloat_Check(now.ptr()) && !PyLong_Check(now.ptr()))) {
      PyErr_Format(PyExc_TypeError,
                   "clock must return a number (epoch seconds as an int or float), not %s",
                   Py_TYPE(now.ptr())->tp_name);
      throw py::error_already_set();
    }
    const double seconds = PyFloat_AsDouble(now.ptr());
    // -1.0 is both a possible time and PyFloat_AsDouble's error value, so only a pending error
    // tells them apart. An int too large for a double, such as 10**400, ends here as
    // OverflowError.
    if (seconds == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return seconds;
  };
}

siteshelper::helper::sites::Decrypt decrypt_from_python(py::object decrypt) {
  std::shared_ptr<py::object> fn = shared_with_gil(std::move(decrypt));
  return [fn](std::string_view data, std::string_view key) {
    py::gil_scoped_acquire gil;
    // The arguments are passed by keyword, so the host's function must name its parameters data
    // and key. Both views are copied into Python bytes, which the host may keep after the call.
    const py::object result = (*fn)(py::arg("data") = py::bytes(data.data(), data.size()),
                                    py::arg("key") = py::bytes(key.data(), key.size()));
    return bytes_result(result);
  };
}

siteshelper::db::Site site_from_python(py::handle record) {
  siteshelper::db::Site site;
  const py::object domain = record.attr("domain");
  // Tested before the cast because pybind11's std::string cast accepts bytes as well as str.
  if (!PyUnicode_Check(domain.ptr())) {
    throw py::type_error(std::string("a site record's domain must be a str, not ") +
                         Py_TYPE(domain.ptr())->tp_name);
  }
  site.domain = domain.cast<std::string>();
  site.limit_interval = limit_from_python(record.attr("limit_interval"), "limit_interval");
  site.limit_count = limit_from_python(record.attr("limit_count"), "limit_count");
  site.limit_seconds = limit_from_python(record.attr("limit_seconds"), "limit_seconds");
  // The quoted domain is used for error messages only; site.domain keeps the text as the host gave
  // it.
  site.rate_windows = windows_from_python(record, siteshelper::utils::quoted_text(site.domain));
  return site;
}

PySiteStore::PySiteStore(py::object store) : store_(shared_with_gil(std::move(store))) {}

std::vector<siteshelper::db::Site> PySiteStore::list_active() const {
  py::gil_scoped_acquire gil;
  std::vector<siteshelper::db::Site> sites;
  // Any iterable will do. One record that cannot be read makes the whole call throw, so a partial
  // list is not returned.
  for (const py::handle record : store_->attr("list_active")()) {
    sites.push_back(site_from_python(record));
  }
  return sites;
}

std::optional<siteshelper::db::Site> PySiteStore::get_by_domain(std::string_view domain) const {
  py::gil_scoped_acquire gil;
  const py::object record = store_->attr("get_by_domain")(py::str(domain.data(), domain.size()));
  if (record.is_none()) return std::nullopt;
  return site_from_python(record);
}

py::object attribute_or_none(py::handle object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  // The error must be matched before it is cleared; for any other type, error_already_set picks up
  // the error still pending and carries it on.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

}  // namespace siteshelper_py
