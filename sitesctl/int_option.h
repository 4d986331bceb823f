// Integer options, read one way for every command: plain decimal that fits int64.
//
// CLI11's own conversion reads "010" as octal 8 and "0x10" as 16, clamps
// 99999999999999999999 to the largest int64 and takes "" as 0 (a rule switched off), so a
// limit stored with `site set` could differ from the one tried with `simulate`.
#ifndef SITESCTL_INT_OPTION_H_
#define SITESCTL_INT_OPTION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/utils/string_utils.h"

namespace sitesctl {

// The library's reader, which its integer settings go through too.
using siteshelper::utils::read_decimal_int64;

// The CLI11 check of an option read by read_decimal_int64(); put it before any range check.
const CLI::Validator& decimal_int64();

// A whole number from `low` to `high`, said in the tool's words when it is not.
CLI::Validator int_range(std::int64_t low, std::int64_t high);

// One of `names`, said in the tool's words when it is not.
CLI::Validator one_of(const std::vector<std::string>& names);

}  // namespace sitesctl

#endif  // SITESCTL_INT_OPTION_H_
