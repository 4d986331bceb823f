// Test helpers for pickle streams: a canonical text rendering of a Value that tells apart
// every type and keeps sharing visible. (Running CPython: tests/support/process.h.)
#ifndef TESTS_SUPPORT_CANONICAL_H_
#define TESTS_SUPPORT_CANONICAL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/value/value.h"
#include "tests/support/process.h"  // python3(), run_python()

namespace sites_test {

// One JSON array per value, tag first, with no whitespace:
//   ["none"] ["bool",true] ["int","-12"] ["float","<16 hex digits of the IEEE bits>"]
//   ["str","..."] ["bytes","<hex>"] ["bytearray","<hex>"] ["list",[...]] ["tuple",[...]]
//   ["dict",[[k,v],...]] ["mapping","<class>",[[k,v],...]] ["sequence","<class>",[...]]
//   ["set",[...]] ["frozenset",[...]]
// Strings escape '"' and '\' and write every code point outside U+0020..U+007E as
// \uXXXX (UTF-16 pairs above U+FFFF). Set elements are sorted by their rendering. A
// mutable container (list, dict, mapping, set, bytearray) met more than once is written
// ["def",N,...] the first time and ["ref",N] after, N counting from 1 in pre-order.
std::string canonical(const siteshelper::utils::Value& v);

// The bytes that lower-case hex (siteshelper::utils::to_hex) stands for: pairs of hex digits; a
// trailing odd digit is ignored.
std::string from_hex(std::string_view hex);

}  // namespace sites_test

#endif  // TESTS_SUPPORT_CANONICAL_H_
