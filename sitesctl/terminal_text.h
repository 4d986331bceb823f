// Text from arguments, files and the site store, made safe to print on a terminal or in a
// message: a stored name or a bad argument must not be able to move the cursor, set the
// window title or clear the screen, nor bury an error under 100 KB of itself.
#ifndef SITESCTL_TERMINAL_TEXT_H_
#define SITESCTL_TERMINAL_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sitesctl {

// How much of a text a table cell shows, and how much an error message repeats.
inline constexpr std::size_t kMaxShownBytes = 200;
inline constexpr std::size_t kMaxQuotedBytes = 80;

// `text` with everything that could steer a terminal shown as an escape: C0 controls and
// DEL as \xNN, C1 controls, line and paragraph separators and bidirectional controls as
// \uNNNN, and bytes that are not UTF-8 as \xNN; other text, non-ASCII included, as it is.
// Cut after `max_bytes` bytes of `text` with "...".
std::string terminal_safe(std::string_view text, std::size_t max_bytes = kMaxShownBytes);

// terminal_safe() in double quotes, with quotes and backslashes escaped too: for messages.
std::string quoted(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

// A whole message as the tool prints it: escaped as by terminal_safe() but keeping its line
// breaks, and cut at a length no real message reaches.
std::string printable_message(std::string_view message);

}  // namespace sitesctl

#endif  // SITESCTL_TERMINAL_TEXT_H_
