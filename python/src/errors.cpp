#include "errors.h"

#include <filesystem>
#include <string>
#include <utility>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/rate_store.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/value/value.h"

namespace siteshelper_py {
namespace {

namespace py = pybind11;

// The Python classes, looked up once. They are never released: the translator may run
// while the interpreter finalises, after module objects are gone.
struct ErrorClasses {
  PyObject* unpickling_error;
  PyObject* invalid_token;
  PyObject* config_error;
  PyObject* key_config_error;
  PyObject* invalid_key;
  PyObject* site_store_error;
  PyObject* duplicate_domain;
  PyObject* rate_store_unavailable;
};

ErrorClasses* classes = nullptr;

PyObject* error_class(const py::module_& errors, const char* name) {
  return py::object(errors.attr(name)).release().ptr();
}

void set_os_error(const std::filesystem::filesystem_error& e) {
  // OSError(errno, text, filename) picks the subclass a host catches: FileNotFoundError,
  // PermissionError, IsADirectoryError...
  const std::string path = e.path1().string();
  PyObject* args = Py_BuildValue("(iss)", e.code().value(), e.what(), path.c_str());
  if (args == nullptr) return;
  PyErr_SetObject(PyExc_OSError, args);
  Py_DECREF(args);
}

void translate(std::exception_ptr p) {
  // Most derived first; anything not named here goes on to pybind11's own table
  // (bad_alloc as MemoryError, invalid_argument as ValueError, ...).
  try {
    std::rethrow_exception(std::move(p));
  } catch (const siteshelper::utils::pickle::PickleError& e) {
    PyErr_SetString(classes->unpickling_error, e.what());
  } catch (const siteshelper::core::InvalidToken& e) {
    PyErr_SetString(classes->invalid_token, e.what());
  } catch (const siteshelper::core::InvalidKey& e) {
    PyErr_SetString(classes->invalid_key, e.what());
  } catch (const siteshelper::core::KeyConfigError& e) {
    PyErr_SetString(classes->key_config_error, e.what());
  } catch (const siteshelper::core::ConfigError& e) {
    PyErr_SetString(classes->config_error, e.what());
  } catch (const siteshelper::db::DuplicateDomain& e) {
    PyErr_SetString(classes->duplicate_domain, e.what());
  } catch (const siteshelper::db::SiteStoreError& e) {
    PyErr_SetString(classes->site_store_error, e.what());
  } catch (const siteshelper::helper::sites::RateStoreUnavailable& e) {
    PyErr_SetString(classes->rate_store_unavailable, e.what());
  } catch (const siteshelper::utils::TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const siteshelper::utils::KeyError& e) {
    PyErr_SetString(PyExc_KeyError, e.what());
  } catch (const siteshelper::utils::RecursionError& e) {
    PyErr_SetString(PyExc_RecursionError, e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    set_os_error(e);
  }
}

}  // namespace

void set_python_error(const std::exception_ptr& error) noexcept {
  try {
    translate(error);  // rethrows what it does not know
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

void register_errors() {
  const py::module_ errors = py::module_::import("siteshelper._errors");
  classes = new ErrorClasses{
      error_class(errors, "UnpicklingError"), error_class(errors, "InvalidToken"),
      error_class(errors, "ConfigError"),     error_class(errors, "KeyConfigError"),
      error_class(errors, "InvalidKey"),      error_class(errors, "SiteStoreError"),
      error_class(errors, "DuplicateDomain"), error_class(errors, "RateStoreUnavailable"),
  };
  py::register_exception_translator(translate);
}

}  // namespace siteshelper_py
