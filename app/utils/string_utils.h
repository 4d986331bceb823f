// String helpers of the host.
#ifndef APP_UTILS_STRING_UTILS_H_
#define APP_UTILS_STRING_UTILS_H_

#include <optional>
#include <string>
#include <string_view>

namespace app::utils {

class StringUtils {
 public:
  // The host name of an address given with or without scheme, userinfo, port, path, query
  // or fragment: lower-cased, without a trailing dot, IPv6 literals without brackets.
  // No value, or an address with no parsable host, gives the empty string.
  //   "https://User@WWW.Example.org:8443/a?b#c" -> "www.example.org"
  //   "example.org."                            -> "example.org"
  //   "[::1]:80"                                -> "::1"
  static std::string get_url_domain(std::optional<std::string_view> url);
};

}  // namespace app::utils

#endif  // APP_UTILS_STRING_UTILS_H_
