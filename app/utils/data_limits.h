// Limits on data that every reader and writer of it keeps alike (the pickle codec, the
// tool's YAML and JSON readers and writers), so that what one accepts the others can carry.
// Each is CPython's own, since the data is Python's.
#ifndef SITESHELPER_UTILS_DATA_LIMITS_H_
#define SITESHELPER_UTILS_DATA_LIMITS_H_

#include <cstddef>

namespace siteshelper::utils {

// Containers nested deeper than this are refused (the top level is depth 1): CPython's
// recursion limit, past which it could not pickle or unpickle the value itself.
inline constexpr std::size_t kMaxNestingDepth = 1000;

// Digits of a decimal integer text, as CPython's int() limit: converting decimal text takes
// time quadratic in its length.
inline constexpr std::size_t kMaxIntDigits = 4300;

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_DATA_LIMITS_H_
