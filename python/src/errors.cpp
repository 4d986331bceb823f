#include "errors.h"

#include <filesystem>
#include <string>
#include <utility>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/rate/rate_store.h"
#include "app/utils/error.h"
#include "app/utils/expansion_budget.h"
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
  PyObject* data_type_error;
  PyObject* data_key_error;
  PyObject* nesting_error;
  PyObject* limit_error;
  PyObject* library_error;
  PyObject* file_error;  // _file_error(errno, text, filename), a function
};

ErrorClasses* classes = nullptr;

PyObject* error_class(const py::module_& errors, const char* name) {
  return py::object(errors.attr(name)).release().ptr();
}

void set_os_error(const std::filesystem::filesystem_error& e) {
  // A FileError that is also the OSError subclass a host catches for the errno:
  // FileNotFoundError, PermissionError, IsADirectoryError...
  const std::string path = e.path1().string();
  PyObject* error =
      PyObject_CallFunction(classes->file_error, "iss", e.code().value(), e.what(), path.c_str());
  if (error == nullptr) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_DECREF(error);
}

// Any other exception of the library's code, by the standard exception it is.
void set_library_error(const std::exception& e) {
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) {
    // Invalid arguments that reach Python are the caller's, as Python's own ValueError.
    PyErr_SetString(PyExc_ValueError, e.what());
    return;
  }
  PyErr_SetString(classes->library_error, e.what());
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
    PyErr_SetString(classes->data_type_error, e.what());
  } catch (const siteshelper::utils::KeyError& e) {
    PyErr_SetString(classes->data_key_error, e.what());
  } catch (const siteshelper::utils::RecursionError& e) {
    PyErr_SetString(classes->nesting_error, e.what());
  } catch (const siteshelper::utils::ExpansionError& e) {
    PyErr_SetString(classes->limit_error, e.what());
  } catch (const siteshelper::utils::HashCollisionError& e) {
    PyErr_SetString(classes->limit_error, e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    set_os_error(e);
  } catch (const py::error_already_set&) {
    throw;  // a Python exception (a host service's), restored as it is
  } catch (const py::builtin_exception&) {
    throw;  // an argument refused by the binding: pybind11 raises the builtin it names
  } catch (const std::bad_alloc&) {
    throw;  // MemoryError
  } catch (const std::exception& e) {
    set_library_error(e);
  }
}

}  // namespace

void set_python_error(const std::exception_ptr& error) noexcept {
  try {
    translate(error);  // rethrows what it does not know
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();  // TypeError, ValueError, ... as the binding named it
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(classes->library_error, e.what());
  } catch (...) {
    PyErr_SetString(classes->library_error, "unknown C++ exception");
  }
}

void register_errors() {
  const py::module_ errors = py::module_::import("siteshelper._errors");
  classes = new ErrorClasses{
      error_class(errors, "UnpicklingError"), error_class(errors, "InvalidToken"),
      error_class(errors, "ConfigError"),     error_class(errors, "KeyConfigError"),
      error_class(errors, "InvalidKey"),      error_class(errors, "SiteStoreError"),
      error_class(errors, "DuplicateDomain"), error_class(errors, "RateStoreUnavailable"),
      error_class(errors, "DataTypeError"),   error_class(errors, "DataKeyError"),
      error_class(errors, "NestingError"),    error_class(errors, "LimitError"),
      error_class(errors, "LibraryError"),    error_class(errors, "_file_error"),
  };
  py::register_exception_translator(translate);
}

}  // namespace siteshelper_py
