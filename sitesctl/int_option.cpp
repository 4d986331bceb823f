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

}  // namespace sitesctl
