/*
 * Exposes the C++ rate limiter to Python, with argument conversion, locking and result conversion
 * around it. The constructor turns Python limits and a clock into C++ values while the GIL is
 * held. A check then releases the GIL, takes the limiter's mutex, runs, and gives both back in
 * reverse order before its Status becomes a Python tuple. limit_from_python() and
 * status_to_python() also serve other parts of the binding, so a change to either reaches beyond
 * this class.
 */
#include "limiter.h"

#include "host.h"

#include <memory>
#include <string>
#include <utility>

namespace siteshelper_py {
namespace {

namespace py = pybind11;
using siteshelper::helper::sites::SiteRateLimiter;
using siteshelper::helper::sites::Status;

}  // namespace

// Tries the value as an integer first and looks at its truth only when that fails. So 0.0 and ""
// give no limit, 2.5 raises TypeError, and True counts as 1. Negative numbers are passed on
// unchanged.
std::optional<std::int64_t> limit_from_python(py::handle value, const char* field) {
  if (value.is_none()) return std::nullopt;
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    // The failed conversion left an error pending, which must go before PyObject_IsTrue can run
    // and report an error of its own.
    PyErr_Clear();
    const int truthy = PyObject_IsTrue(value.ptr());
    if (truthy < 0) throw py::error_already_set();
    if (truthy == 0) return std::nullopt;
    throw py::type_error(std::string(field) + " must be an int or None, not " +
                         Py_TYPE(value.ptr())->tp_name);
  }
  int overflow = 0;
  // Out of range, this call sets overflow and returns -1 without raising, so the exception is made
  // here: 2**63 gives overflow 1, while 2**63 - 1 still fits.
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow != 0) {
    // The value is not printed: a huge int may not even have a decimal form (int_max_str_digits).
    PyErr_Format(PyExc_OverflowError,
                 "%s is outside the 64-bit integer range (-2**63 to 2**63-1) that limits take",
                 field);
    throw py::error_already_set();
  }
  // A limit of -1 looks like the error value, so it is refused only when an error is pending.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (v == 0) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Needs the GIL. PyTuple_Pack takes its own references, so message is released whether or not the
// tuple was made.
py::tuple status_to_python(const Status& status) {
  PyObject* message = PyUnicode_DecodeUTF8(
      status.message.data(), static_cast<Py_ssize_t>(status.message.size()), "strict");
  if (message == nullptr) throw py::error_already_set();
  PyObject* pair = PyTuple_Pack(2, status.refused ? Py_True : Py_False, message);
  Py_DECREF(message);
  if (pair == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(pair);
}

// A bad limit throws here, before any limiter exists. The clock is only stored; it is first called
// when the limiter asks for the time.
PyRateLimiter::PyRateLimiter(const OptionalInt& limit_interval, const OptionalInt& limit_count,
                             const OptionalInt& limit_seconds, const ClockArg& clock)
    : limiter_(limit_from_python(limit_interval.object, "limit_interval"),
               limit_from_python(limit_count.object, "limit_count"),
               limit_from_python(limit_seconds.object, "limit_seconds"),
               clock_from_python(clock.object)) {}

Refusal PyRateLimiter::check_rate_limit() {
  Status status;
  {
    // The lock is taken only without the GIL, so no thread ever waits for it holding the GIL.
    py::gil_scoped_release nogil;
    // Declared after nogil, so it is released before the GIL is taken back. A Python clock takes
    // the GIL while this mutex is held, which works because threads waiting for the mutex have let
    // the GIL go.
    siteshelper::utils::MutexLock lock(mutex_);
    status = limiter_.check_rate_limit();
  }
  // Outside the inner block because building the tuple needs the GIL again.
  return Refusal{status_to_python(status)};
}

// The number is read into the return value before the lock is released and the GIL retaken, so
// pybind11 converts it with the GIL held.
double PyRateLimiter::last_visit_time() {
  py::gil_scoped_release nogil;
  siteshelper::utils::MutexLock lock(mutex_);
  return limiter_.last_visit_time();
}

std::int64_t PyRateLimiter::count() {
  py::gil_scoped_release nogil;
  siteshelper::utils::MutexLock lock(mutex_);
  return limiter_.count();
}

// The three limits are read through limiter() without the mutex because they are fixed at
// construction. last_visit_time and count change with each allowed visit, so they are bound to the
// methods that lock.
void bind_limiter(py::module_& m) {
  py::class_<PyRateLimiter>(m, "SiteRateLimiter",
                            "One site's access-rate limits: at most limit_count visits in a run\n"
                            "of limit_interval seconds, and at least limit_seconds between two\n"
                            "visits. None or 0 switches a rule off. Thread-safe.")
      .def(py::init<const OptionalInt&, const OptionalInt&, const OptionalInt&, const ClockArg&>(),
           py::arg("limit_interval"), py::arg("limit_count"), py::arg("limit_seconds"),
           py::kw_only(), py::arg("clock") = ClockArg{py::none()},
           "Builds a limiter for the three limits (int or None each; 0 or None: no such rule).\n"
           "clock, when given, is called for the time as epoch seconds (int or float);\n"
           "by default the system's wall clock. A clock that returns anything else makes\n"
           "check_rate_limit() raise TypeError.")
      .def("check_rate_limit", &PyRateLimiter::check_rate_limit,
           "(refused, message): (False, \"\") records an allowed visit; (True, message) names\n"
           "the limit hit and records nothing.")
      .def_property_readonly(
          "limit_interval", [](const PyRateLimiter& l) { return l.limiter().limit_interval(); },
          "The length of a run in seconds for limit_count (0: no count rule).")
      .def_property_readonly(
          "limit_count", [](const PyRateLimiter& l) { return l.limiter().limit_count(); },
          "Visits allowed in one run of limit_interval seconds (0: no count rule).")
      .def_property_readonly(
          "limit_seconds", [](const PyRateLimiter& l) { return l.limiter().limit_seconds(); },
          "The least number of seconds between two visits (0: no spacing rule).")
      .def_property_readonly("last_visit_time", &PyRateLimiter::last_visit_time,
                             "The time of the last allowed visit, epoch seconds (0.0: none yet).")
      .def_property_readonly("count", &PyRateLimiter::count,
                             "The visits allowed in the current run.");
}

}  // namespace siteshelper_py
