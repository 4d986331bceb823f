// A Python-like repr, for messages and debugging.
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "app/utils/string_utils.h"
#include "app/utils/value/node_internal.h"
#include "app/utils/value/value.h"

namespace siteshelper::utils {

using detail::Node;

namespace {

void append_float_repr(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "inf" : "-inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e(+|-)xx": take the shortest digits and the decimal exponent and lay
  // them out as Python's repr does (fixed for 1e-4 <= |d| < 1e16, else scientific).
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  if (negative) out += '-';
  if (exp10 >= -4 && exp10 < 16) {
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += digits;
    } else {
      auto int_digits = static_cast<std::size_t>(exp10) + 1;
      if (digits.size() <= int_digits) {
        out += digits;
        out.append(int_digits - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_digits);
        out += '.';
        out.append(digits, int_digits);
      }
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  int a = exp10 < 0 ? -exp10 : exp10;
  if (a < 10) out += '0';
  out += std::to_string(a);
}

void append_hex_escape(std::string& out, char prefix, std::uint32_t cp, int width) {
  out += '\\';
  out += prefix;
  append_hex(out, cp, width);
}

// Code points Python's repr escapes although they are not ASCII: controls, separators and
// format characters that would make a message unreadable. (An approximation of
// str.isprintable() good enough for messages.)
bool unprintable_non_ascii(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0xa0) || cp == 0xad || (cp >= 0x2000 && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 ||
         (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfeff || (cp >= 0xe000 && cp <= 0xf8ff);
}

void append_quoted(std::string& out, std::string_view s, bool text) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c < 0x80 || !text) {
      append_hex_escape(out, 'x', c, 2);
    } else {
      std::uint32_t cp = 0;
      // Surrogates decode (a str may hold them, as Python's does; they print escaped).
      const std::size_t n = utf8_sequence_length(s.substr(i), cp, Surrogates::kAllow);
      if (n == 0) {
        append_hex_escape(out, 'x', c, 2);  // not UTF-8: show the byte
      } else {
        if (!unprintable_non_ascii(cp)) {
          out.append(s.substr(i, n));
        } else if (cp <= 0xff) {
          append_hex_escape(out, 'x', cp, 2);
        } else {
          append_hex_escape(out, 'u', cp, 4);
        }
        i += n;
        continue;
      }
    }
    ++i;
  }
  out += quote;
}

std::string_view short_class_name(const std::string& name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
}

}  // namespace

std::string Value::repr(std::size_t max_length) const {
  // An explicit task stack instead of recursion. Containers on the current path are kept
  // in `open` so that a value met again inside itself prints as Python prints it: [...],
  // (...) or {...}, and a bare ... for a mapping class (OrderedDict's own repr).
  struct Task {
    enum Kind { kText, kValue, kLeave } kind;
    const Value* value;
    std::string_view text;
  };
  std::string out;
  std::vector<Task> tasks;
  std::unordered_set<const Node*> open;
  tasks.push_back({Task::kValue, this, {}});
  auto push_text = [&tasks](std::string_view t) { tasks.push_back({Task::kText, nullptr, t}); };
  while (!tasks.empty()) {
    if (out.size() > max_length) {
      // Everything written is UTF-8: back off continuation bytes to a character's start.
      std::size_t cut = max_length;
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
      out.resize(cut);
      out += "...";
      return out;
    }
    Task t = tasks.back();
    tasks.pop_back();
    if (t.kind == Task::kText) {
      out += t.text;
      continue;
    }
    if (t.kind == Task::kLeave) {
      open.erase(ValueAccess::node(*t.value));
      continue;
    }
    const Value& v = *t.value;
    switch (v.type()) {
      case Type::kNone:
        out += "None";
        continue;
      case Type::kBool:
        out += v.as_bool() ? "True" : "False";
        continue;
      case Type::kInt:
        if (!v.is_big_int()) {
          out += std::to_string(v.as_int());
        } else if (v.as_big_int().bit_length() > 14300) {
          // Python refuses to print ints past 4300 digits; so do we, in a readable way.
          out += "<int of " + std::to_string(v.as_big_int().bit_length()) + " bits>";
        } else {
          out += v.as_big_int().to_decimal();
        }
        continue;
      case Type::kFloat:
        append_float_repr(out, v.as_float());
        continue;
      case Type::kStr:
        append_quoted(out, v.as_str(), true);
        continue;
      case Type::kBytes:
        out += 'b';
        append_quoted(out, v.as_bytes(), false);
        continue;
      case Type::kByteArray:
        out += "bytearray(b";
        append_quoted(out, v.as_bytes(), false);
        out += ')';
        continue;
      default:
        break;
    }
    const Node* node = ValueAccess::node(v);
    bool is_dict = v.is_dict();
    if (open.count(node) != 0) {
      if (is_dict) {
        out += v.class_name().empty() ? "{...}" : "...";
      } else {
        out += v.is_tuple() ? "(...)" : v.is_list() ? "[...]" : "{...}";
      }
      continue;
    }
    open.insert(node);
    tasks.push_back({Task::kLeave, &v, {}});
    // Pushed in reverse: the closing text first, the opening text last.
    const std::string& cls = v.class_name();
    if (is_dict) {
      const Dict& d = v.as_dict();
      if (!cls.empty()) push_text(")");
      push_text("}");
      for (std::size_t i = d.size(); i-- > 0;) {
        tasks.push_back({Task::kValue, &d.entries()[i].value, {}});
        push_text(": ");
        tasks.push_back({Task::kValue, &d.entries()[i].key, {}});
        if (i != 0) push_text(", ");
      }
      push_text("{");
      if (!cls.empty()) {
        push_text("(");
        push_text(short_class_name(cls));
      }
      continue;
    }
    if (v.is_list() || v.is_tuple()) {
      const List& l = v.as_list();
      bool tuple = v.is_tuple();
      if (!cls.empty()) push_text(")");
      push_text(tuple ? (l.size() == 1 ? ",)" : ")") : "]");
      for (std::size_t i = l.size(); i-- > 0;) {
        tasks.push_back({Task::kValue, &l[i], {}});
        if (i != 0) push_text(", ");
      }
      push_text(tuple ? "(" : "[");
      if (!cls.empty()) {
        push_text("(");
        push_text(short_class_name(cls));
      }
      continue;
    }
    const Set& s = v.as_set();
    bool frozen = v.is_frozenset();
    if (s.empty()) {
      push_text(frozen ? "frozenset()" : "set()");
      continue;
    }
    push_text(frozen ? "})" : "}");
    for (std::size_t i = s.size(); i-- > 0;) {
      tasks.push_back({Task::kValue, &s.items()[i], {}});
      if (i != 0) push_text(", ");
    }
    push_text(frozen ? "frozenset({" : "{");
  }
  return out;
}

}  // namespace siteshelper::utils
