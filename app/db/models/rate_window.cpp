/*
 * Turns rate limits between their text form and RateWindow values, and refuses bad ones with
 * InvalidArgument. A list is split at commas and each piece at its colons; the finished list then
 * goes through the check for repeated windows. That check also takes windows built in code, by
 * formatting each one and parsing it again, so formatter and parser must stay in step.
 */
#include "app/db/models/rate_window.h"

#include <algorithm>
#include <optional>

#include "app/utils/error.h"
#include "app/utils/string_utils.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::db {
namespace {

[[noreturn]] void refuse(std::string_view text, const std::string& why) {
  throw InvalidArgument("rate window " + utils::quoted_text(text) + ": " + why);
}

// Reads one numeric field, `part`; `text` is the whole window and serves only the error message.
// Zero is refused along with negatives and values above `high`.
std::int64_t number(std::string_view text, std::string_view part, const char* what,
                    std::int64_t high) {
  const std::optional<std::int64_t> value = utils::read_decimal_int64(part);
  if (!value || *value < 1 || *value > high) {
    refuse(text, std::string("the ") + what + " must be a whole number from 1 to " +
                     std::to_string(high) + ", not " + utils::quoted_text(part));
  }
  return *value;
}

[[noreturn]] void too_many(std::size_t count) {
  throw InvalidArgument(std::to_string(count) + " rate windows: a site may have at most " +
                        std::to_string(kMaxRateWindows));
}

// How a window is named in a message about two of them.
std::string kind_words(const RateWindow& window) {
  return window.kind.empty() ? std::string("every kind of visit")
                             : "visits of kind " + utils::quoted_text(window.kind);
}

}  // namespace

// The allowed characters leave out ':' and ',', the separators of the text form, so a valid kind
// can't break the splitting of a window or a list.
bool is_valid_window_kind(std::string_view kind) noexcept {
  if (kind.empty() || kind.size() > kMaxWindowKindBytes) return false;
  if (kind.front() < 'a' || kind.front() > 'z') return false;
  for (const char c : kind) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

RateWindow parse_rate_window(std::string_view text) {
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) {
    refuse(text,
           "expected SECONDS:COUNT or SECONDS:COUNT:KIND, such as 60:4 or 2592000:25:download");
  }
  const std::size_t second = text.find(':', first + 1);
  RateWindow window;
  window.seconds = number(text, text.substr(0, first), "seconds", kMaxWindowSeconds);
  // For "60:4:download", first is 2 and second is 4, so the count is the 4 - 2 - 1 = 1 character
  // from index 3. Without a second colon, npos as the length takes the rest.
  window.count = number(
      text, text.substr(first + 1, second == std::string_view::npos ? second : second - first - 1),
      "count", kMaxWindowCount);
  if (second != std::string_view::npos) {
    // Any further colon stays in the kind and is refused there. "60:4:" is refused too, since its
    // kind is empty; only leaving out the second colon means every kind.
    const std::string_view kind = text.substr(second + 1);
    if (!is_valid_window_kind(kind)) {
      refuse(text, "the kind must be 1 to " + std::to_string(kMaxWindowKindBytes) +
                       " of a-z, 0-9, '_' and '-', starting with a letter, not " +
                       utils::quoted_text(kind));
    }
    window.kind = kind;
  }
  return window;
}

std::string format_rate_window(const RateWindow& window) {
  std::string text = std::to_string(window.seconds) + ':' + std::to_string(window.count);
  if (!window.kind.empty()) text += ':' + window.kind;
  return text;
}

void check_rate_windows(const std::vector<RateWindow>& windows) {
  if (windows.size() > kMaxRateWindows) too_many(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // Each as its text reads back, so that a window built in code is held to the same rules.
    const std::string text = format_rate_window(windows[i]);
    // The result is dropped; only the exception matters.
    parse_rate_window(text);
    for (std::size_t j = 0; j < i; ++j) {
      // Counts are not compared: 60:4 and 60:9 clash, while 60:4 and 60:4:download may stand
      // together.
      if (windows[j].seconds == windows[i].seconds && windows[j].kind == windows[i].kind) {
        throw InvalidArgument("rate windows " + utils::quoted_text(format_rate_window(windows[j])) +
                              " and " + utils::quoted_text(text) + " both limit " +
                              kind_words(windows[i]) + " over " +
                              std::to_string(windows[i].seconds) + " seconds; keep one");
      }
    }
  }
}

std::string format_rate_windows(const std::vector<RateWindow>& windows) {
  std::string text;
  for (const RateWindow& window : windows) {
    if (!text.empty()) text += ',';
    text += format_rate_window(window);
  }
  return text;
}

std::vector<RateWindow> parse_rate_windows(std::string_view text) {
  std::vector<RateWindow> windows;
  // Empty text means no windows; the loop below would refuse it as a malformed window.
  if (text.empty()) return windows;
  const std::size_t count = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  if (count > kMaxRateWindows) too_many(count);
  for (;;) {
    // After a trailing comma, the last piece is empty and gets refused.
    const std::size_t comma = text.find(',');
    windows.push_back(parse_rate_window(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  check_rate_windows(windows);
  return windows;
}

}  // namespace siteshelper::db
