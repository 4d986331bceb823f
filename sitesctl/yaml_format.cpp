// YAML reading on libyaml's event parser and writing on yaml-cpp's emitter. Both leave
// plain scalars untyped, so the core schema is resolved here, and the writer quotes any
// text that would resolve otherwise.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include "app/core/base64url.h"
#include "app/utils/data_limits.h"
#include "app/utils/value/big_int.h"
#include "commands.h"
#include "data_formats.h"
#include "progress.h"
#include "value_builder.h"

namespace sitesctl {
namespace {

using siteshelper::utils::BigInt;
using siteshelper::utils::Type;
using siteshelper::utils::Value;

using siteshelper::utils::kMaxIntDigits;
// Any decimal of this many digits fits std::int64_t.
constexpr std::size_t kMaxInt64Digits = 18;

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
  if (digits.size() > kMaxIntDigits) {
    throw CommandError("an integer has more than " + std::to_string(kMaxIntDigits) + " digits");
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
  // Most integers fit 64 bits: read those directly rather than through BigInt.
  if (digits.size() <= kMaxInt64Digits) {
    std::int64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return Value(negative ? -value : value);
  }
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
  return siteshelper::core::base64url::decode(compact);
}

// Tags as the reader compares them: "?" for an untagged plain scalar, "!" for the
// non-specific tag (quoted scalars, "! x"), else the resolved tag.
constexpr std::string_view kPlain = "?";
constexpr std::string_view kNonSpecific = "!";
// How often (in events) a large read reports how far it got.
constexpr std::size_t kProgressEvery = (1 << 14) - 1;

struct ParserDeleter {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};

// One event, freed however the handling of it ends.
class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* get() { return &event_; }

 private:
  yaml_event_t event_{};
};

std::string_view text_of(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
}

// The events of libyaml's parser, built into a Value as they come: no node tree is made,
// and an alias hands out its anchor's Value again instead of a copy.
class YamlEvents {
 public:
  explicit YamlEvents(ValueBuilder& builder) : builder_(builder) {}

  void on(const yaml_event_t& event) {
    builder_.at(event.start_mark.line + 1, event.start_mark.column + 1);
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        const auto& d = event.data.scalar;
        const std::string_view text(reinterpret_cast<const char*>(d.value), d.length);
        builder_.scalar(scalar(scalar_tag(d.tag, d.style), text), anchor(d.anchor));
        break;
      }
      case YAML_ALIAS_EVENT:
        builder_.alias(alias(text_of(event.data.alias.anchor)));
        break;
      case YAML_SEQUENCE_START_EVENT: {
        const auto& d = event.data.sequence_start;
        require_tag(collection_tag(d.tag), kSeqTag);
        builder_.start(ValueBuilder::Kind::kList, anchor(d.anchor));
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        const auto& d = event.data.mapping_start;
        const std::string_view tag = collection_tag(d.tag);
        if (tag == kSetTag) {
          builder_.start(ValueBuilder::Kind::kSet, anchor(d.anchor));
        } else {
          require_tag(tag, kMapTag);
          builder_.start(ValueBuilder::Kind::kDict, anchor(d.anchor));
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        builder_.end();
        break;
      default:
        break;
    }
  }

 private:
  static constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
  static constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";
  static constexpr std::string_view kSetTag = "tag:yaml.org,2002:set";

  static std::string_view scalar_tag(const yaml_char_t* tag, yaml_scalar_style_t style) {
    if (tag != nullptr) return text_of(tag);
    return style == YAML_PLAIN_SCALAR_STYLE ? kPlain : kNonSpecific;
  }
  static std::string_view collection_tag(const yaml_char_t* tag) {
    return tag == nullptr ? kPlain : text_of(tag);
  }

  // A name may be anchored again later; an alias names the latest node with it.
  ValueBuilder::Anchor anchor(const yaml_char_t* name) {
    if (name == nullptr) return 0;
    const ValueBuilder::Anchor number = ++anchors_;
    names_[std::string(text_of(name))] = number;
    return number;
  }
  ValueBuilder::Anchor alias(std::string_view name) const {
    const auto it = names_.find(name);
    return it == names_.end() ? 0 : it->second;
  }

  Value scalar(std::string_view tag, std::string_view text) {
    if (tag == kPlain) {
      try {
        return resolve_plain(text);
      } catch (const CommandError& e) {
        builder_.fail(e.what());
      }
    }
    if (tag == kNonSpecific) return Value(text);  // quoted
    if (!tag.starts_with(kCoreTag)) builder_.fail("unsupported tag " + std::string(tag));
    const std::string_view type = tag.substr(kCoreTag.size());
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

  void require_tag(std::string_view tag, std::string_view expected) {
    if (tag != kPlain && tag != kNonSpecific && tag != expected) {
      builder_.fail("unsupported tag " + std::string(tag));
    }
  }

  ValueBuilder& builder_;
  ValueBuilder::Anchor anchors_ = 0;
  std::map<std::string, ValueBuilder::Anchor, std::less<>> names_;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Texts that a YAML 1.1 reader (PyYAML and most older tools) takes for something else, though
// the core schema reads them as text: the 1.1 booleans and nulls in any case, and anything
// that starts as a number does (ints in base 2, 8 as 012, 16 or 60 as 1:20, underscores in
// digits, floats such as .5 or 1.e5), or as a date or timestamp (2024-05-01 08:00). The
// number test is wider than any resolver on purpose: a quote too many reads back the same.
bool yaml11_takes_for_other(std::string_view s) {
  for (const std::string_view word :
       {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "~"}) {
    if (equals_ignoring_case(s, word)) return true;
  }
  if (s == "<<" || s == "=") return true;  // the merge key and the value key
  std::string_view rest = s;
  if (rest.starts_with('-') || rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || (std::isdigit(static_cast<unsigned char>(rest[0])) == 0 && rest[0] != '.')) {
    return false;
  }
  const bool date_like = s.size() > 4 && all_digits(s.substr(0, 4), 10) && s[4] == '-';
  for (const char c : rest) {
    const bool number_char = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' ||
                             c == '.' || c == ':' || c == '+' || c == '-';
    if (!number_char && !(date_like && (c == ' ' || c == '\t'))) return false;
  }
  return true;
}

// Whether a text written plain reads back as the same text under YAML 1.2's core schema
// and under YAML 1.1.
bool reads_back_as_text(const std::string& text) {
  if (yaml11_takes_for_other(text)) return false;
  try {
    const Value v = resolve_plain(text);
    return v.is_str();
  } catch (const CommandError&) {
    return false;  // digits beyond the integer limit: quote them rather than guess
  }
}

// A float's text with a point in its mantissa: YAML 1.1 reads 1e+100 as text, 1.0e+100 as a
// number, and YAML 1.2 reads both as the number.
std::string float_text(const Value& v) {
  std::string text = v.repr();
  const std::size_t e = text.find_first_of("eE");
  if (e != std::string::npos && text.find('.') == std::string::npos) text.insert(e, ".0");
  return text;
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
      out << (std::isnan(d) ? ".nan" : std::isinf(d) ? (d > 0 ? ".inf" : "-.inf") : float_text(v));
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
                 const siteshelper::utils::ExpansionLimits& limits) {
  const std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t{});
  if (yaml_parser_initialize(parser.get()) == 0) throw std::bad_alloc();
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  ValueBuilder builder(source, limits);
  YamlEvents events(builder);
  std::size_t documents = 0;
  for (std::size_t seen = 1;; ++seen) {
    Event event;
    if (yaml_parser_parse(parser.get(), event.get()) == 0) {
      const yaml_parser_t& p = *parser;
      const std::string problem = p.problem != nullptr ? p.problem : "not valid YAML";
      throw CommandError(source + ":" + std::to_string(p.problem_mark.line + 1) + ":" +
                         std::to_string(p.problem_mark.column + 1) + ": " + problem +
                         (p.context != nullptr ? std::string(" ") + p.context : std::string()));
    }
    const yaml_event_t& e = *event.get();
    if (e.type == YAML_STREAM_END_EVENT) break;
    if (e.type == YAML_DOCUMENT_START_EVENT) ++documents;
    if (documents == 1) events.on(e);
    if ((seen & kProgressEvery) == 0) Progress::report(e.start_mark.index);
  }
  if (documents > 1) {
    throw CommandError(source + ": holds " + std::to_string(documents) +
                       " YAML documents; expected one");
  }
  if (documents == 0 || !builder.complete()) return Value();
  return builder.take();
}

std::string to_yaml(const Value& value) {
  siteshelper::utils::ExpansionBudget budget;
  siteshelper::utils::charge_expanded(value, budget, "YAML output");
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  emit(out, value);
  if (!out.good()) throw CommandError("cannot write YAML: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace sitesctl
