/*
 * Rewrites text so that a terminal shows its control characters instead of obeying them. The three
 * public functions differ only in byte limit and Style; they all run escape(), which walks the
 * text one UTF-8 sequence at a time, copies ordinary ones and spells out the rest.
 */
#include "app/utils/terminal_text.h"

#include <cstdint>

#include "app/utils/string_utils.h"

namespace siteshelper::utils {
namespace {

// Longer than any message of the tool's own, with its quoted parts.
constexpr std::size_t kMaxMessageBytes = 4096;

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  append_hex(out, byte, 2);
}

void append_code_point_escape(std::string& out, std::uint32_t cp) {
  out += "\\u";
  append_hex(out, cp, 4);
}

bool steers_terminal(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x200E && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

struct Style {
  bool quote = false;        // escape '"' and '\'
  bool keep_breaks = false;  // leave '\n' as it is
};

std::string escape(std::string_view text, std::size_t max_bytes, Style style) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && i < max_bytes) {
    std::uint32_t cp = 0;
    // A length of 0 marks a byte that starts no valid sequence: it is shown alone and the walk
    // resumes at the next byte.
    const std::size_t length = utf8_sequence_length(text.substr(i), cp);
    if (length == 0) {
      append_byte_escape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == '\n' && style.keep_breaks) {
      out += '\n';
    } else if (steers_terminal(cp)) {
      cp < 0x80 ? append_byte_escape(out, static_cast<unsigned char>(cp))
                : append_code_point_escape(out, cp);
    } else {
      if (style.quote && (cp == '"' || cp == '\\')) out += '\\';
      out.append(text.substr(i, length));
    }
    i += length;
  }
  // A sequence that starts below max_bytes is copied whole, so i may end a little past the limit.
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace

std::string terminal_safe(std::string_view text, std::size_t max_bytes) {
  return escape(text, max_bytes, {});
}

std::string quoted_text(std::string_view text) {
  return "\"" + escape(text, kMaxQuotedBytes, {.quote = true}) + "\"";
}

std::string printable_message(std::string_view message) {
  return escape(message, kMaxMessageBytes, {.keep_breaks = true});
}

}  // namespace siteshelper::utils
