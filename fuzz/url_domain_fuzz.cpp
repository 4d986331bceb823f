// Host extraction from arbitrary bytes: must not crash, and whatever it returns must be a
// bare host that reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/utils/string_utils.h"

using siteshelper::utils::StringUtils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string domain = StringUtils::get_url_domain(input);
  if (domain.empty()) return 0;
  if (domain.size() > input.size() || domain.back() == '.') __builtin_trap();
  for (char c : domain) {
    if (c >= 'A' && c <= 'Z') __builtin_trap();
  }
  bool ipv6 = domain.find(':') != std::string::npos;
  if (StringUtils::get_url_domain(ipv6 ? "[" + domain + "]" : domain) != domain) {
    __builtin_trap();
  }
  return 0;
}
