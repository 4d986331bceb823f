// Reading a site's Retry-After answer (RFC 9110, section 10.2.3) into the time a pause ends.
#ifndef SITESHELPER_HELPER_SITES_RATE_RETRY_AFTER_H_
#define SITESHELPER_HELPER_SITES_RATE_RETRY_AFTER_H_

#include <optional>
#include <string>
#include <string_view>

#include "app/utils/export.h"

namespace siteshelper::helper::sites {

struct RetryAfter {
  // Wall-clock epoch seconds the site asks to be left alone until; none when the value asks
  // for no pause (0, a negative or past time) or could not be read.
  std::optional<double> until;
  // Why there is no pause, in words for a person ("" when there is one).
  std::string why_none;
};

// `value` is the header's value: delta-seconds ("120") or an HTTP-date in any of its three
// forms ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994"). `now` is the clock reading a delta counts from.
SITESHELPER_EXPORT RetryAfter parse_retry_after(std::string_view value, double now);

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_RETRY_AFTER_H_
