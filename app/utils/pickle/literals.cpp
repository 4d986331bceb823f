// Numbers and text written as literals: the decimal, float and quoted-string forms of
// protocol 0 and the counted texts of the later protocols.
#include <charconv>
#include <cmath>
#include <cstring>

#include "app/utils/pickle/reader_internal.h"
#include "app/utils/string_utils.h"

namespace siteshelper::utils::pickle::internal {

// INT and LONG take a plain decimal: an optional '-', then no leading zeros. CPython's C
// reader would also take "010" (as 8), "0x1f" and "1_000", which Python itself refuses.
bool plain_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return all_digits(s) && (s.size() == 1 || s.front() != '0');
}

void Reader::push_decimal(std::string_view s) {
  if (!plain_decimal(s)) fail(quote(s) + " is not a decimal integer");
  std::size_t digits = s.size() - (s.front() == '-' ? 1 : 0);
  if (digits > limits_.max_int_digits) {
    fail("an integer of " + std::to_string(digits) + " digits, more than " +
         std::to_string(limits_.max_int_digits));
  }
  std::int64_t small = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), small);
  if (ec == std::errc() && end == s.data() + s.size()) {
    push(Value(small));
  } else {
    push(Value(*BigInt::from_decimal(s)));
  }
}

void Reader::load_int_text() {
  std::string_view s = line();
  if (s == "00" || s == "01") {  // how protocol 0 writes False and True
    push(Value(s == "01"));
    return;
  }
  push_decimal(s);
}

void Reader::load_long_text() {
  std::string_view s = line();
  if (!s.empty() && s.back() == 'L') s.remove_suffix(1);  // Python 2 wrote "123L"
  push_decimal(s);
}

// FLOAT takes what repr() writes: [-]digits[.digits][e[+-]digits], or inf/nan. Parsed with
// from_chars, so the locale plays no part. Overflow is refused, as CPython's C reader does.
void Reader::load_float_text() {
  std::string_view s = line();
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    double d = lower == "nan" ? std::numeric_limits<double>::quiet_NaN()
                              : std::numeric_limits<double>::infinity();
    push(Value(negative ? -d : d));
    return;
  }
  // Grammar check first: from_chars alone would take "1e5junk" up to the junk.
  std::size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  bool ok = mantissa_digits > 0;
  bool negative_exponent = false;
  if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
    std::size_t exp_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    ok = i > exp_start;
  }
  if (!ok || i != body.size()) fail(quote(s) + " is not a float");
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec == std::errc::result_out_of_range) {
    bool zero_mantissa = body.find_first_not_of("0.") >= body.find_first_of("eE");
    if (!negative_exponent && !zero_mantissa) fail(quote(s) + " is too large for a float");
    d = 0.0;  // underflow: Python gives 0.0 too
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    fail(quote(s) + " is not a float");
  }
  push(Value(negative ? -d : d));
}

void Reader::load_text(std::string_view s) {
  if (!utils::is_valid_utf8(s)) fail("the text is not valid UTF-8 (or holds a lone surrogate)");
  push(text_value(Type::kStr, s));
}

// Python 2 str opcodes: CPython 3 decodes them as ASCII.
void Reader::load_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) fail("a Python 2 string that is not ASCII");
  }
  push(text_value(Type::kStr, s));
}

// STRING: a quoted Python 2 string literal with backslash escapes, as repr() wrote it.
void Reader::load_string_text() {
  std::string_view s = line();
  if (s.size() < 2 || s.front() != s.back() || (s.front() != '\'' && s.front() != '"')) {
    fail("the STRING argument must be quoted");
  }
  s = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == s.size()) fail("the STRING argument ends with a lone backslash");
    char e = s[i];
    switch (e) {
      case '\n':
        break;  // line continuation
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) fail("an invalid \\x escape in the STRING argument");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) {
            v = v * 8 + (s[++i] - '0');
          }
          out += static_cast<char>(v & 0xff);
        } else {
          out += '\\';  // unknown escapes stay as written, as in Python
          out += e;
        }
    }
  }
  load_ascii(out);
}

// UNICODE: raw-unicode-escape. Bytes are Latin-1 code points, except that \uXXXX and
// \UXXXXXXXX after an odd number of backslashes are escapes.
void Reader::load_unicode_text() {
  std::string_view s = line();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c != '\\') {
      append_utf8(out, c);
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i < s.size() && s[i] == '\\') {
      out += '\\';
      ++run;
      ++i;
    }
    if (run % 2 == 0 || i == s.size() || (s[i] != 'u' && s[i] != 'U')) continue;
    out.pop_back();
    std::size_t count = s[i] == 'u' ? 4 : 8;
    ++i;
    if (s.size() - i < count) fail("a truncated \\u escape in the UNICODE argument");
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < count; ++k, ++i) {
      int h = hex_digit(s[i]);
      if (h < 0) fail("a truncated \\u escape in the UNICODE argument");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    if (cp > 0x10ffff) fail("a \\U escape beyond U+10FFFF in the UNICODE argument");
    if (cp >= 0xd800 && cp <= 0xdfff) fail("a lone surrogate in the UNICODE argument");
    append_utf8(out, cp);
  }
  push(out.size() <= TextTable::kMaxLength ? text_value(Type::kStr, out)
                                           : ValueAccess::str_of(Type::kStr, std::move(out)));
}

}  // namespace siteshelper::utils::pickle::internal
