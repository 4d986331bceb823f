// YAML reading and writing on yaml-cpp. yaml-cpp leaves plain scalars untyped, so the core
// schema is resolved here, and the writer quotes any text that would resolve otherwise.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "app/core/base64url.h"
#include "app/utils/value/big_int.h"
#include "commands.h"
#include "data_formats.h"

namespace sitesctl {
namespace {

using app::utils::BigInt;
using app::utils::Type;
using app::utils::Value;

// The pickle writer refuses deeper values, so nothing deeper could be packed anyway.
constexpr std::size_t kMaxDepth = 1000;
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

std::optional<Value> resolve_integer(std::string_view s) {
  if (s.starts_with("0o") && all_digits(s.substr(2), 8)) return unsigned_integer(s.substr(2), 8);
  if (s.starts_with("0x") && all_digits(s.substr(2), 16)) {
    return unsigned_integer(s.substr(2), 16);
  }
  std::string_view digits = s;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  if (!all_digits(digits, 10)) return std::nullopt;
  if (digits.size() > kMaxIntegerDigits) {
    throw CommandError("an integer has more than " + std::to_string(kMaxIntegerDigits) + " digits");
  }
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

class YamlReader {
 public:
  explicit YamlReader(const std::string& source) : source_(source) {}

  Value read(const YAML::Node& node, std::size_t depth) {
    if (depth > kMaxDepth)
      fail(node, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    switch (node.Type()) {
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence:
        return sequence(node, depth);
      case YAML::NodeType::Map:
        return node.Tag() == std::string(kCoreTag) + "set" ? set(node, depth)
                                                           : mapping(node, depth);
      case YAML::NodeType::Undefined:
        break;
    }
    fail(node, "undefined node");
  }

 private:
  Value scalar(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    const std::string& tag = node.Tag();
    if (tag == "?") {
      try {
        return resolve_plain(text);
      } catch (const CommandError& e) {
        fail(node, e.what());
      }
    }
    if (tag == "!") return Value(text);  // quoted
    if (!tag.starts_with(kCoreTag)) fail(node, "unsupported tag " + tag);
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
      fail(node, "unsupported tag !!" + std::string(type));
    }
    if (!v) fail(node, "not a valid !!" + std::string(type) + " value: " + Value(text).repr(40));
    return *v;
  }

  Value sequence(const YAML::Node& node, std::size_t depth) {
    require_tag(node, "seq");
    Value list = Value::new_list();
    for (const YAML::Node& item : node) list.as_list().push_back(read(item, depth + 1));
    return list;
  }

  Value mapping(const YAML::Node& node, std::size_t depth) {
    require_tag(node, "map");
    Value dict = Value::new_dict();
    for (const auto& entry : node) {
      Value key = read(entry.first, depth + 1);
      if (!key.is_hashable())
        fail(entry.first, "a mapping key must be a scalar, not a " + key.type_name());
      if (dict.as_dict().contains(key)) fail(entry.first, "duplicate key " + key.repr(80));
      dict.as_dict().set(std::move(key), read(entry.second, depth + 1));
    }
    return dict;
  }

  Value set(const YAML::Node& node, std::size_t depth) {
    Value set = Value::new_set();
    for (const auto& entry : node) {
      if (!entry.second.IsNull()) fail(entry.second, "a !!set entry must have no value");
      Value item = read(entry.first, depth + 1);
      if (!item.is_hashable())
        fail(entry.first, "a !!set item must be a scalar, not a " + item.type_name());
      if (!set.as_set().add(std::move(item))) fail(entry.first, "duplicate !!set item");
    }
    return set;
  }

  void require_tag(const YAML::Node& node, std::string_view kind) {
    const std::string& tag = node.Tag();
    if (tag != "?" && tag != "!" && tag != std::string(kCoreTag) + std::string(kind)) {
      fail(node, "unsupported tag " + tag);
    }
  }

  [[noreturn]] void fail(const YAML::Node& node, const std::string& why) const {
    const YAML::Mark mark = node.Mark();
    std::string where = source_;
    if (!mark.is_null()) {
      where += ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
    }
    throw CommandError(where + ": " + why);
  }

  const std::string& source_;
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
      out << v.repr();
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

Value parse_yaml(std::string_view text, const std::string& source) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw CommandError(source + ":" + std::to_string(e.mark.line + 1) + ":" +
                       std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  if (documents.size() > 1) {
    throw CommandError(source + ": holds " + std::to_string(documents.size()) +
                       " YAML documents; expected one");
  }
  if (documents.empty()) return Value();
  return YamlReader(source).read(documents.front(), 1);
}

std::string to_yaml(const Value& value) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  emit(out, value);
  if (!out.good()) throw CommandError("cannot write YAML: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace sitesctl
