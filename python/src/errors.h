// C++ exceptions as the Python exceptions a host already catches.
#ifndef PYTHON_SRC_ERRORS_H_
#define PYTHON_SRC_ERRORS_H_

#include <pybind11/pybind11.h>

#include <exception>

namespace siteshelper_py {

// Registers the translation of the library's exceptions into the classes of
// siteshelper._errors (imported here) and the builtins. Python exceptions raised by host
// services pass through C++ as pybind11::error_already_set and reach the caller unchanged.
void register_errors();

// Sets the Python error for an exception caught outside pybind11's own dispatch (in a raw
// CPython entry point), as pybind11 would: the library's classes, then the builtins.
void set_python_error(const std::exception_ptr& error) noexcept;

}  // namespace siteshelper_py

#endif  // PYTHON_SRC_ERRORS_H_
