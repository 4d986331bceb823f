#include "app/helper/sites/rate/retry_after.h"

#include <charconv>
#include <cstdint>

namespace siteshelper::helper::sites {

// Delta-seconds only for now; HTTP-dates are not read yet.
RetryAfter parse_retry_after(std::string_view value, double now) {
  std::int64_t seconds = 0;
  const char* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, seconds);
  if (value.empty() || ec != std::errc() || ptr != end) {
    return {std::nullopt, "not a number of seconds"};
  }
  if (seconds <= 0) return {std::nullopt, "asks for no pause"};
  return {now + static_cast<double>(seconds), ""};
}

}  // namespace siteshelper::helper::sites
