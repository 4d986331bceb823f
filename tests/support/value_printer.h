// Lets GoogleTest print Values by their repr in failure messages.
#ifndef TESTS_SUPPORT_VALUE_PRINTER_H_
#define TESTS_SUPPORT_VALUE_PRINTER_H_

#include <ostream>

#include "app/utils/value/value.h"

namespace siteshelper::utils {

inline void PrintTo(const Value& v, std::ostream* os) { *os << v.repr(); }

}  // namespace siteshelper::utils

#endif  // TESTS_SUPPORT_VALUE_PRINTER_H_
