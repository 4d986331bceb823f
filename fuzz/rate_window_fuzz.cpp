// The rate-window readers on arbitrary bytes: no crash or undefined behaviour, errors only
// of the documented kind, and what reads writes back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/db/models/rate_window.h"
#include "app/utils/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace siteshelper::db;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const RateWindow window = parse_rate_window(input);
    if (format_rate_window(window) != input) __builtin_trap();
  } catch (const siteshelper::InvalidArgument&) {
  }
  try {
    const auto windows = parse_rate_windows(input);
    if (format_rate_windows(windows) != input || windows.size() > kMaxRateWindows) __builtin_trap();
  } catch (const siteshelper::InvalidArgument&) {
  }
  return 0;
}
