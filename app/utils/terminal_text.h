// Text from arguments, files, settings and the site store, made safe to print on a terminal
// or in a message: a stored name or a bad value must not be able to move the cursor, set the
// window title or clear the screen, nor bury an error under 100 KB of itself. quoted_text() is
// the one form in which every message of the library and the tool repeats outside text.
#ifndef SITESHELPER_UTILS_TERMINAL_TEXT_H_
#define SITESHELPER_UTILS_TERMINAL_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace siteshelper::utils {

// How much of a text a message repeats: a whole host name (at most 253 bytes) or path of
// ordinary length, and not a pasted file.
inline constexpr std::size_t kMaxQuotedBytes = 200;

// `text` with everything that could steer a terminal shown as an escape: C0 controls and
// DEL as \xNN, C1 controls, line and paragraph separators and bidirectional controls as
// \uNNNN, and bytes that are not UTF-8 as \xNN; other text, non-ASCII included, as it is.
// Cut after `max_bytes` bytes of `text` with "...".
std::string terminal_safe(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

// terminal_safe() in double quotes, with quotes and backslashes escaped too: for messages.
std::string quoted_text(std::string_view text);

// A whole message as the tool prints it: escaped as by terminal_safe() but keeping its line
// breaks, and cut at a length no real message reaches.
std::string printable_message(std::string_view message);

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_TERMINAL_TEXT_H_
