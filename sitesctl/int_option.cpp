#include "int_option.h"

#include <charconv>
#include <string>

#include "terminal_text.h"

namespace sitesctl {

std::optional<std::int64_t> read_decimal_int64(std::string_view text) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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
