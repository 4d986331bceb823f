// The Retry-After reader on arbitrary bytes, from a fixed clock and from one the input picks:
// no crash or undefined behaviour, a pause always ahead of the clock and within the longest
// one allowed, and a reason exactly when there is no pause.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "app/helper/sites/rate/retry_after.h"

namespace {

using siteshelper::helper::sites::kMaxRetryAfterSeconds;
using siteshelper::helper::sites::parse_retry_after;

void check(std::string_view value, double now) {
  const auto answer = parse_retry_after(value, now);
  if (answer.until.has_value() == !answer.why_none.empty()) __builtin_trap();
  if (answer.until && !(*answer.until > now && *answer.until <= now + kMaxRetryAfterSeconds)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, 1'714'550'400.0);
  // The first eight bytes as the clock reading (any bit pattern), the rest as the value.
  if (size >= sizeof(double)) {
    double now;
    std::memcpy(&now, data, sizeof now);
    check(input.substr(sizeof now), now);
  }
  return 0;
}
