// String helpers of the host.
#ifndef SITESHELPER_UTILS_STRING_UTILS_H_
#define SITESHELPER_UTILS_STRING_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace siteshelper::utils {

class StringUtils {
 public:
  // The host name of an address given with or without scheme, userinfo, port, path, query
  // or fragment: lower-cased, without a trailing dot, IPv6 literals without brackets.
  // No value, or an address with no parsable host, gives the empty string.
  //   "https://User@WWW.Example.org:8443/a?b#c" -> "www.example.org"
  //   "example.org."                            -> "example.org"
  //   "[::1]:80"                                -> "::1"
  //
  // How the address is read:
  //  - Surrounding ASCII white space is ignored; white space, control characters or a
  //    backslash inside the scheme or authority make the address unparsable (parsers
  //    disagree about backslashes, so none is guessed at).
  //  - "scheme://authority..." and "//authority..." carry a host. "scheme:" without "//"
  //    has none ("mailto:a@b.org" -> ""), except that "name:digits" is read as host and
  //    port ("localhost:8080" -> "localhost"). Hence "user:pass@host" -> "" while
  //    "//user:pass@host" -> "host". Anything else is read as an authority without scheme
  //    ("user@example.org/x" -> "example.org"); "/path" alone has no host.
  //  - Userinfo is everything up to the last '@' of the authority. A port must be decimal
  //    and at most 65535; it may be empty after "//".
  //  - A host name consists of dot-separated labels of ASCII letters, digits, '-' and '_',
  //    each 1 to 63 characters, at most 253 in all (one trailing dot is dropped first).
  //    Empty labels, percent-encoding and non-ASCII bytes are refused: give
  //    internationalised names in their "xn--" form.
  //  - An IPv6 literal must be bracketed and valid; it is returned as written, lower-cased.
  static std::string get_url_domain(std::optional<std::string_view> url);
};

// Whether a UTF-8 decoding takes the encoded surrogates U+D800..U+DFFF as characters. Only a
// writer of Python text (repr) does: a Python str may hold lone surrogates.
enum class Surrogates : bool { kRefuse, kAllow };

// The one UTF-8 decoder. The length of the UTF-8 sequence at the start of `text` (no overlong
// forms, nothing past U+10FFFF, surrogates as `surrogates` says), with its code point in
// `code_point`; 0 when `text` is empty or does not start with one.
std::size_t utf8_sequence_length(std::string_view text, std::uint32_t& code_point,
                                 Surrogates surrogates = Surrogates::kRefuse) noexcept;

// Whether `text` is well-formed UTF-8 throughout (no surrogates).
bool is_valid_utf8(std::string_view text) noexcept;

// The low `digits` hex digits of `value`, lower-case and most significant first, appended to
// `out`: the one spelling of hex in messages, escapes and digests.
void append_hex(std::string& out, std::uint64_t value, int digits);

// Each byte of `bytes` as two lower-case hex digits.
std::string to_hex(std::string_view bytes);

// An integer written in plain decimal, the one form every integer read from text takes (the
// settings, the tool's options): an optional '-', then "0" or digits without a leading zero,
// within int64, and nothing else: no '+', no white space, no other base. nullopt otherwise.
std::optional<std::int64_t> read_decimal_int64(std::string_view text) noexcept;

// `text` without the ASCII white space (space, \t, \n, \r, \f, \v) around it.
std::string_view trim_ascii_space(std::string_view text) noexcept;

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_STRING_UTILS_H_
