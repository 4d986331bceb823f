/*
 * Extracts host names from addresses and provides strict UTF-8, decimal and hex helpers. An
 * address is trimmed, authority_of cuts the authority out as a view into the caller's text, and
 * host_of drops userinfo and port before host_name or ipv6_literal makes the owned, lower-cased
 * copy. Each stage refuses bad input with an empty string or no value, which get_url_domain passes
 * on as "". The functions keep no state between calls.
 */
#include "app/utils/string_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstddef>
#include <cstring>

namespace siteshelper::utils {

namespace {

// DNS limits on a host name, without its trailing dot.
constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
// The longest textual IPv6 address, "ffff:...:ffff:255.255.255.255".
constexpr std::size_t kMaxIpv6Length = INET6_ADDRSTRLEN - 1;
constexpr unsigned kMaxPort = 65535;

constexpr std::string_view kAuthorityEnd = "/?#";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view up_to_authority_end(std::string_view s) {
  return s.substr(0, s.find_first_of(kAuthorityEnd));
}

// Length of a leading "scheme" (ALPHA *(ALPHA / DIGIT / "+" / "-" / ".")) that is followed by
// ':', or 0 when the text does not start that way.
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() &&
         (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  // The colon decides: in "example.org/x" the scan stops at '/', so the result is 0 and the text
  // is read as an authority.
  return (i < s.size() && s[i] == ':') ? i : 0;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// An empty port passes, as do leading zeros. Checking the limit after each digit keeps value at or
// below 655359, so a long run of digits cannot wrap around.
bool valid_port(std::string_view digits) {
  if (!all_digits(digits)) return false;
  unsigned value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > kMaxPort) return false;
  }
  return true;
}

// The authority part of the address, or no value when the address has none.
std::optional<std::string_view> authority_of(std::string_view text) {
  if (text.starts_with("//")) return up_to_authority_end(text.substr(2));
  if (std::size_t n = scheme_length(text)) {
    std::string_view rest = text.substr(n + 1);
    if (rest.starts_with("//")) return up_to_authority_end(rest.substr(2));
    // "host:port" without a scheme; anything else after "scheme:" is opaque.
    std::string_view port = up_to_authority_end(rest);
    // all_digits accepts an empty view, hence the separate test: "localhost:" has no authority
    // here, while "//localhost:" does. "localhost:8080/x" leaves "8080" as port and falls through,
    // so the whole "localhost:8080" is returned.
    if (port.empty() || !all_digits(port)) return std::nullopt;
  }
  return up_to_authority_end(text);
}

bool safe_authority(std::string_view authority) {
  for (char c : authority) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
    // They pass here, so userinfo may hold them; the host checks refuse them later.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '\\') return false;
  }
  return true;
}

bool is_label_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; }

std::string host_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > kMaxHostLength) return "";
  std::size_t label = 0;
  for (char c : host) {
    // label counts the characters since the last dot. It grows only for a permitted character, and
    // the 64th in a row takes the refusing branch.
    if (c == '.') {
      if (label == 0) return "";
      label = 0;
    } else if (is_label_char(c) && ++label <= kMaxLabelLength) {
      continue;
    } else {
      return "";
    }
  }
  // Catches an empty last label: "a.." loses one dot above, and the remaining "a." ends with label
  // at 0.
  if (label == 0) return "";
  std::string out(host);
  for (char& c : out) c = to_lower(c);
  return out;
}

std::string ipv6_literal(std::string_view literal) {
  if (literal.empty() || literal.size() > kMaxIpv6Length) return "";
  // inet_pton needs a terminated string, which a view does not promise. The length check above
  // leaves room for the terminator.
  char text[kMaxIpv6Length + 1];
  std::memcpy(text, literal.data(), literal.size());
  text[literal.size()] = '\0';
  in6_addr address;
  if (inet_pton(AF_INET6, text, &address) != 1) return "";
  std::string out(literal);
  for (char& c : out) c = to_lower(c);
  return out;
}

std::string host_of(std::string_view authority) {
  if (!safe_authority(authority)) return "";
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !valid_port(after.substr(1)))) return "";
    return ipv6_literal(authority.substr(1, close - 1));
  }
  // An unbracketed IPv6 address fails here: "::1" splits at its first colon and ":1" is no port.
  // Without a colon, substr up to npos keeps the whole authority.
  std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos && !valid_port(authority.substr(colon + 1))) return "";
  return host_name(authority.substr(0, colon));
}

}  // namespace

std::string StringUtils::get_url_domain(std::optional<std::string_view> url) {
  if (!url) return "";
  std::optional<std::string_view> authority = authority_of(trim_ascii_space(*url));
  if (!authority) return "";
  return host_of(*authority);
}

std::size_t utf8_sequence_length(std::string_view text, std::uint32_t& code_point,
                                 Surrogates surrogates) noexcept {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80             ? 1
                             : (lead & 0xE0) == 0xC0 ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
  if (length == 0 || length > text.size()) return 0;
  // The shifted mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
  // C3 A9 that gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
  std::uint32_t cp = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3Fu);
  }
  // Smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below 0x80,
  // and is refused as overlong.
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF) return 0;
  if (surrogates == Surrogates::kRefuse && cp >= 0xD800 && cp <= 0xDFFF) return 0;
  // Written only on success; after a result of 0 the caller's value is unchanged.
  code_point = cp;
  return length;
}

std::optional<std::int64_t> read_decimal_int64(std::string_view text) noexcept {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::int64_t value = 0;
  // The sign is parsed along with the digits so that the lowest int64 fits. from_chars stops at
  // the first character it cannot use, so "12x" is caught by comparing end. "-0" is accepted and
  // gives 0.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim_ascii_space(std::string_view text) noexcept {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    // ASCII runs are the common case and need no decoding; a pickle's texts are checked here
    // too, so they are skipped eight bytes at a time.
    if (text.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      // The mask picks the top bit of all eight bytes, so byte order does not matter. A word with
      // any such bit set is handled from its first byte below.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text.substr(i), cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void append_hex(std::string& out, std::uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // With digits 2, value 0xab is shifted by 4 and then 0, giving "ab"; higher bits are dropped
  // silently. digits must not exceed 16, since a shift of 64 or more is undefined.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
}

std::string to_hex(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) append_hex(hex, static_cast<unsigned char>(c), 2);
  return hex;
}

}  // namespace siteshelper::utils
