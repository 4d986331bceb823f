// Reading a site's Retry-After answer (RFC 9110, section 10.2.3) into the time a pause ends.
#ifndef SITESHELPER_HELPER_SITES_RATE_RETRY_AFTER_H_
#define SITESHELPER_HELPER_SITES_RATE_RETRY_AFTER_H_

#include <optional>
#include <string>
#include <string_view>

#include "app/utils/export.h"

namespace siteshelper::helper::sites {

// The longest pause a Retry-After value can ask for: a longer delay, or a date further
// ahead, is cut to this many seconds from now. A site that asks for years has made a
// mistake, and a pause that long could only be ended by hand; 31 days still covers a
// monthly budget that resets at the start of the next month.
inline constexpr double kMaxRetryAfterSeconds = 31.0 * 24 * 60 * 60;

struct RetryAfter {
  // Wall-clock epoch seconds the site asks to be left alone until; none when the value asks
  // for no pause (0, a negative or past time) or could not be read.
  std::optional<double> until;
  // Why there is no pause, in words for a person ("" when there is one). A value that
  // cannot be read is repeated in it, quoted and cut as utils::quoted_text() does.
  std::string why_none;
};

// `value` is the header's value: delta-seconds ("120") or an HTTP-date in any of its three
// forms ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994"). `now` is the clock reading a delta counts from and a date is
// compared with. White space around the value is ignored; day and month names are read in
// any case; a weekday that does not match the date is not held against it. A two-digit year
// is the year with those last digits from 49 years before now's year to 50 years after it.
// Never throws.
SITESHELPER_EXPORT RetryAfter parse_retry_after(std::string_view value, double now);

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_RETRY_AFTER_H_
