// The tool's names for the library's terminal-safe text (app/utils/terminal_text.h), so that
// the tool's messages quote outside text exactly as the library's do, and how much of a value
// a table cell shows.
#ifndef SITESCTL_TERMINAL_TEXT_H_
#define SITESCTL_TERMINAL_TEXT_H_

#include <cstddef>

#include "app/utils/terminal_text.h"

namespace sitesctl {

inline constexpr std::size_t kMaxShownBytes = 200;

using siteshelper::utils::kMaxQuotedBytes;
using siteshelper::utils::printable_message;
using siteshelper::utils::quoted_text;
using siteshelper::utils::terminal_safe;

}  // namespace sitesctl

#endif  // SITESCTL_TERMINAL_TEXT_H_
