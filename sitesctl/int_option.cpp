/*
 * Builds the CLI11 checks that options share for integers and for fixed sets of words. Each check
 * returns an empty string to accept the text, or the message to show the user. The two integer
 * checks read through read_decimal_int64(), so they agree on what counts as a number.
 */
#include "int_option.h"

#include <string>

#include "terminal_text.h"

namespace sitesctl {

const CLI::Validator& decimal_int64() {
  static const CLI::Validator validator(
      [](std::string& text) {
        if (read_decimal_int64(text)) return std::string();
        return "expected a whole number in decimal, without leading zeros, from "
               "-9223372036854775808 to 9223372036854775807, got " +
               quoted_text(text);
      },
      "INT");
  return validator;
}

CLI::Validator int_range(std::int64_t low, std::int64_t high) {
  return CLI::Validator(
      [low, high](std::string& text) {
        const std::optional<std::int64_t> value = read_decimal_int64(text);
        // Text that is no decimal integer leaves `value` empty and gets the same message as a
        // number out of range; both bounds are allowed.
        if (value && *value >= low && *value <= high) return std::string();
        return "expected a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", got " + quoted_text(text);
      },
      "");
}

CLI::Validator one_of(const std::vector<std::string>& names) {
  return CLI::Validator(
      [names](std::string& text) {
        // The comparison is exact, so with "yaml" allowed, "YAML" is refused.
        for (const std::string& name : names) {
          if (text == name) return std::string();
        }
        std::string list;
        for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
        return "expected one of " + list + ", got " + quoted_text(text);
      },
      "");
}

}  // namespace sitesctl
