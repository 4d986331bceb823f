// Values to and from YAML and JSON text.
//
// Reading. YAML follows the 1.2 core schema: plain scalars become null, booleans
// (true/True/TRUE, false/...), integers (decimal, 0o octal, 0x hex; any size, exact),
// floats (1.5, 1e3, .inf, -.inf, .nan) or else text; quoted scalars are always text.
// The tags !!str, !!int, !!float, !!bool, !!null, !!binary (Base64, becomes bytes) and !!set
// are understood; any other tag is an error. JSON integers of any size are exact. Mappings
// keep the order of their entries; a key that appears twice in one mapping is an error. A
// file holds one document. Errors throw CommandError naming the source and, where known,
// the line.
//
// Writing. Mappings keep their order. JSON: a key that is not text is written as the
// compact JSON text of the key; lists, tuples, sets and frozensets are arrays; bytes and
// bytearrays are standard Base64 text; NaN and the infinities are the strings "NaN",
// "Infinity" and "-Infinity". YAML: text that would read back as something else is quoted;
// bytes are !!binary, sets are !!set, tuples are sequences. Both writers take a tree or a
// DAG; a value that contains itself is refused (ExpansionError, "... (the value contains
// itself)"), as Python's json refuses a circular reference.
#ifndef SITESCTL_DATA_FORMATS_H_
#define SITESCTL_DATA_FORMATS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "app/utils/expansion_budget.h"
#include "app/utils/value/value.h"

namespace sitesctl {

// Both readers count what the data expands to against `limits` (a YAML alias counts for
// everything its anchor holds) and keep what an alias names shared, not copied.
siteshelper::utils::Value parse_yaml(std::string_view text, const std::string& source,
                                     const siteshelper::utils::ExpansionLimits& limits = {});
siteshelper::utils::Value parse_json(std::string_view text, const std::string& source,
                                     const siteshelper::utils::ExpansionLimits& limits = {});

// Both writers copy shared parts, so they first measure the value against the default
// expansion limits and refuse it whole (siteshelper::utils::ExpansionError) rather than run out of
// memory on a small file that stands for a huge value. Integers are written in full.
// indent < 0: compact, no spaces; otherwise pretty with that many spaces a level.
std::string to_json(const siteshelper::utils::Value& value, int indent = 2);
std::string to_yaml(const siteshelper::utils::Value& value);

// Compact JSON cut after `max_bytes` bytes with "..." (for table cells): the cost is bounded
// by max_bytes whatever the size of the value.
std::string to_json_prefix(const siteshelper::utils::Value& value, std::size_t max_bytes);

// Decimal digits past this many bits take quadratic time to make; such an integer is refused.
inline constexpr std::size_t kMaxWrittenIntegerBits = std::size_t{1} << 18;
// The decimal digits of an int Value, of any size up to kMaxWrittenIntegerBits.
std::string integer_text(const siteshelper::utils::Value& value);

// Standard Base64 (with '+', '/' and padding), as JSON output and !!binary use it.
std::string base64_encode(std::string_view bytes);

}  // namespace sitesctl

#endif  // SITESCTL_DATA_FORMATS_H_
