// Visit-time parsing and local-time formatting on arbitrary bytes: no crash or undefined
// behaviour, and a local time that parses formats back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/utils/local_time.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with clock changes, so that skipped and repeated local times are reached.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    double t = siteshelper::utils::parse_time(input);
    std::string shown = siteshelper::utils::format_local_time(t);
    bool local_form = input.size() == 19 && input[4] == '-';
    if (local_form && shown != input) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  // Every bit pattern of a double, NaNs and infinities included, has some text.
  if (size >= sizeof(double)) {
    double raw;
    std::memcpy(&raw, data, sizeof raw);
    if (siteshelper::utils::format_local_time(raw).empty()) __builtin_trap();
  }
  return 0;
}
