// YAML reading and writing on yaml-cpp. yaml-cpp leaves plain scalars untyped, so the core
// schema is resolved here, and the writer quotes any text that would resolve otherwise.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "app/core/base64url.h"
#include "app/utils/value/big_int.h"
#include "commands.h"
#include "data_formats.h"
#include "value_builder.h"

namespace sitesctl {
namespace {

using app::utils::BigInt;
using app::utils::Type;
using app::utils::Value;

// As Python's int() limit: decimal conversion is quadratic in the number of digits.
constexpr std::size_t kMaxIntegerDigits = 4300;

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = base == 8    ? (c >= '0' && c <= '7')
                    : base == 10 ? (c >= '0' && c <= '9')
                                 : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Unsigned octal or hex digits, exact at any size: the value is built as little-endian
// bytes, the form BigInt reads.
Value unsigned_integer(std::string_view digits, int base) {
  std::vector<std::uint8_t> bytes;
  for (const char c : digits) {
    unsigned carry = static_cast<unsigned>(digit_value(c));
    for (std::uint8_t& b : bytes) {
      const unsigned v = b * static_cast<unsigned>(base) + carry;
      b = static_cast<std::uint8_t>(v & 0xff);
      carry = v >> 8;
    }
    if (carry != 0) bytes.push_back(static_cast<std::uint8_t>(carry));
  }
  bytes.push_back(0);  // a clear sign bit: the value is not negative
  return Value(BigInt::from_le_bytes({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
}

void require_few_digits(std::string_view digits) {
  if (digits.size() > kMaxIntegerDigits) {
    throw CommandError("an integer has more than " + std::to_string(kMaxIntegerDigits) + " digits");
  }
}

std::optional<Value> resolve_integer(std::string_view s) {
  // Octal and hex are converted digit by digit over the whole value so far: bounded too.
  for (const auto& [prefix, base] : {std::pair{"0o", 8}, std::pair{"0x", 16}}) {
    if (s.starts_with(prefix) && all_digits(s.substr(2), base)) {
      require_few_digits(s.substr(2));
      return unsigned_integer(s.substr(2), base);
    }
  }
  std::string_view digits = s;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  if (!all_digits(digits, 10)) return std::nullopt;
  require_few_digits(digits);
  const bool negative = s.starts_with('-');
  return Value(*BigInt::from_decimal((negative ? "-" : "") + std::string(digits)));
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<Value> resolve_float(std::string_view s) {
  for (const std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (s == inf || (s.size() == inf.size() + 1 && s.substr(1) == inf && s[0] == '+')) {
      return Value(HUGE_VAL);
    }
    if (s.size() == inf.size() + 1 && s[0] == '-' && s.substr(1) == inf) return Value(-HUGE_VAL);
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::nan(""));
  if (!is_decimal_float(s)) return std::nullopt;
  // strtod reads the same syntax; the tool never changes the C locale, so '.' is the point.
  return Value(std::strtod(std::string(s).c_str(), nullptr));
}

std::optional<Value> resolve_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  return std::nullopt;
}

bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// What an untagged plain scalar stands for under the core schema.
Value resolve_plain(std::string_view s) {
  if (is_null_text(s)) return Value();
  if (auto b = resolve_bool(s)) return *b;
  if (auto i = resolve_integer(s)) return *i;
  if (auto f = resolve_float(s)) return *f;
  return Value(s);
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string compact;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '-' || c == '_') return std::nullopt;  // the URL-safe alphabet is not Base64
    compact += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return app::core::base64url::decode(compact);
}

// The events of yaml-cpp's parser, built into a Value as they come: no node tree is made,
// and an alias hands out its anchor's Value again instead of a copy.
class YamlEvents : public YAML::EventHandler {
 public:
  explicit YamlEvents(ValueBuilder& builder) : builder_(builder) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    at(mark);
    builder_.scalar(Value(), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    at(mark);
    builder_.alias(anchor);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    at(mark);
    builder_.scalar(scalar(tag, text), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    at(mark);
    require_tag(tag, "seq");
    builder_.start(ValueBuilder::Kind::kList, anchor);
  }
  void OnSequenceEnd() override { builder_.end(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    at(mark);
    if (tag == std::string(kCoreTag) + "set") {
      builder_.start(ValueBuilder::Kind::kSet, anchor);
      return;
    }
    require_tag(tag, "map");
    builder_.start(ValueBuilder::Kind::kDict, anchor);
  }
  void OnMapEnd() override { builder_.end(); }

 private:
  void at(const YAML::Mark& mark) {
    if (mark.is_null()) {
      builder_.at(0, 0);
    } else {
      builder_.at(static_cast<std::size_t>(mark.line) + 1,
                  static_cast<std::size_t>(mark.column) + 1);
    }
  }

  Value scalar(const std::string& tag, const std::string& text) {
    if (tag == "?") {
      try {
        return resolve_plain(text);
      } catch (const CommandError& e) {
        builder_.fail(e.what());
      }
    }
    if (tag == "!") return Value(text);  // quoted
    if (!tag.starts_with(kCoreTag)) builder_.fail("unsupported tag " + tag);
    const std::string_view type = std::string_view(tag).substr(kCoreTag.size());
    std::optional<Value> v;
    if (type == "str") {
      v = Value(text);
    } else if (type == "binary") {
      if (auto bytes = base64_decode(text)) v = Value::bytes(std::move(*bytes));
    } else if (type == "null") {
      if (is_null_text(text)) v = Value();
    } else if (type == "bool") {
      v = resolve_bool(text);
    } else if (type == "int") {
      v = resolve_integer(text);
    } else if (type == "float") {
      v = resolve_float(text);
      if (!v) {
        if (auto i = resolve_integer(text)) v = Value(i->as_number());
      }
    } else {
      builder_.fail("unsupported tag !!" + std::string(type));
    }
    if (!v) {
      builder_.fail("not a valid !!" + std::string(type) + " value: " + Value(text).repr(40));
    }
    return *v;
  }

  void require_tag(const std::string& tag, std::string_view kind) {
    if (tag != "?" && tag != "!" && tag != std::string(kCoreTag) + std::string(kind)) {
      builder_.fail("unsupported tag " + tag);
    }
  }

  ValueBuilder& builder_;
};

// Counts the documents after the first without building anything.
class IgnoreEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Reads the caller's text in place instead of copying it into a string stream.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());  // only ever read
    setg(begin, begin, begin + text.size());
  }
};

// Whether `text` written as a plain scalar reads back as this same text.
bool reads_back_as_text(const std::string& text) {
  try {
    const Value v = resolve_plain(text);
    return v.is_str();
  } catch (const CommandError&) {
    return false;  // digits beyond the integer limit: quote them rather than guess
  }
}

void emit(YAML::Emitter& out, const Value& v);

void emit_items(YAML::Emitter& out, const std::vector<Value>& items) {
  out << YAML::BeginSeq;
  for (const Value& item : items) emit(out, item);
  out << YAML::EndSeq;
}

void emit(YAML::Emitter& out, const Value& v) {
  switch (v.type()) {
    case Type::kNone:
      out << YAML::Null;
      break;
    case Type::kBool:
      out << v.as_bool();
      break;
    case Type::kInt:
      out << integer_text(v);
      break;
    case Type::kFloat: {
      const double d = v.as_float();
      out << (std::isnan(d) ? ".nan" : std::isinf(d) ? (d > 0 ? ".inf" : "-.inf") : v.repr());
      break;
    }
    case Type::kStr:
      if (!reads_back_as_text(v.as_str())) out << YAML::DoubleQuoted;
      out << v.as_str();
      break;
    case Type::kBytes:
    case Type::kByteArray: {
      const std::string& bytes = v.as_bytes();
      out << YAML::Binary(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      break;
    }
    case Type::kList:
    case Type::kTuple:
      emit_items(out, v.as_list().items());
      break;
    case Type::kSet:
    case Type::kFrozenSet:
      out << YAML::SecondaryTag("set") << YAML::BeginMap;
      for (const Value& item : v.as_set()) {
        out << YAML::Key;
        emit(out, item);
        out << YAML::Value << YAML::Null;
      }
      out << YAML::EndMap;
      break;
    case Type::kDict:
      out << YAML::BeginMap;
      for (const auto& [key, value] : v.as_dict()) {
        out << YAML::Key;
        emit(out, key);
        out << YAML::Value;
        emit(out, value);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

Value parse_yaml(std::string_view text, const std::string& source,
                 const app::utils::ExpansionLimits& limits) {
  TextBuffer buffer(text);
  std::istream in(&buffer);
  ValueBuilder builder(source, limits);
  std::size_t documents = 0;
  try {
    YAML::Parser parser(in);
    YamlEvents events(builder);
    if (parser.HandleNextDocument(events)) ++documents;
    IgnoreEvents ignore;
    while (parser.HandleNextDocument(ignore)) ++documents;
  } catch (const YAML::Exception& e) {
    throw CommandError(source + ":" + std::to_string(e.mark.line + 1) + ":" +
                       std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  if (documents > 1) {
    throw CommandError(source + ": holds " + std::to_string(documents) +
                       " YAML documents; expected one");
  }
  if (documents == 0) return Value();
  return builder.take();
}

std::string to_yaml(const Value& value) {
  app::utils::ExpansionBudget budget;
  app::utils::charge_expanded(value, budget, "YAML output");
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  emit(out, value);
  if (!out.good()) throw CommandError("cannot write YAML: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace sitesctl
