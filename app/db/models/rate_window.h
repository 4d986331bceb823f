// One rolling-window limit of a site, as its record keeps it, and its written form.
#ifndef SITESHELPER_DB_MODELS_RATE_WINDOW_H_
#define SITESHELPER_DB_MODELS_RATE_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/export.h"

namespace siteshelper::db {

// No `seconds`-long stretch of time may hold more than `count` allowed visits of `kind`
// (every kind when `kind` is empty). Written "SECONDS:COUNT" or "SECONDS:COUNT:KIND".
struct RateWindow {
  std::int64_t seconds = 0;
  std::int64_t count = 0;
  std::string kind;  // "" applies to every kind of visit

  friend bool operator==(const RateWindow&, const RateWindow&) = default;
};

// What a window may say. A year and a day is the longest budget sites announce ("per
// year"); the count is capped because an exact window remembers up to `count` visits; a
// kind is a short name, in lower case so that "Search" and "search" cannot be two kinds.
inline constexpr std::int64_t kMaxWindowSeconds = 366 * 24 * 60 * 60;
inline constexpr std::int64_t kMaxWindowCount = 10'000;
inline constexpr std::size_t kMaxWindowKindBytes = 32;
// Windows one site may have.
inline constexpr std::size_t kMaxRateWindows = 8;

// Whether `kind` can name a kind of visit: 1 to kMaxWindowKindBytes of a-z, 0-9, '_' and
// '-', starting with a letter.
SITESHELPER_EXPORT bool is_valid_window_kind(std::string_view kind) noexcept;

// Reads "SECONDS:COUNT" or "SECONDS:COUNT:KIND": plain decimal numbers (no sign, no leading
// zero, no white space), seconds from 1 to kMaxWindowSeconds, count from 1 to
// kMaxWindowCount, a kind as is_valid_window_kind() says. Throws InvalidArgument whose
// message quotes the text and says what is wrong with it.
SITESHELPER_EXPORT RateWindow parse_rate_window(std::string_view text);

// The form parse_rate_window() reads back: "60:4", "2592000:25:download".
SITESHELPER_EXPORT std::string format_rate_window(const RateWindow& window);

// A site's windows together: each one valid, at most kMaxRateWindows of them, and no two
// for the same length and kind (which of their counts was meant?). Throws InvalidArgument
// naming the windows at fault.
SITESHELPER_EXPORT void check_rate_windows(const std::vector<RateWindow>& windows);

// A site's windows as one text, "60:4,2592000:25:download" ("" for none), and back; the
// reader checks the list as check_rate_windows() does.
SITESHELPER_EXPORT std::string format_rate_windows(const std::vector<RateWindow>& windows);
SITESHELPER_EXPORT std::vector<RateWindow> parse_rate_windows(std::string_view text);

}  // namespace siteshelper::db

#endif  // SITESHELPER_DB_MODELS_RATE_WINDOW_H_
