// JSON reading (through nlohmann's SAX interface, which hands over the text of numbers that
// do not fit 64 bits) and writing (our own, for the rules on keys, bytes and NaN).
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/base64url.h"
#include "app/utils/value/big_int.h"
#include "commands.h"
#include "data_formats.h"

namespace sitesctl {
namespace {

using app::utils::BigInt;
using app::utils::Dict;
using app::utils::List;
using app::utils::Type;
using app::utils::Value;
using Json = nlohmann::json;

// As Python's int() limit: decimal conversion is quadratic in the number of digits.
constexpr std::size_t kMaxIntegerDigits = 4300;

bool is_integer_text(const std::string& text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

class ValueBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit ValueBuilder(const std::string& source) : source_(source) {}

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return put(Value()); }
  bool boolean(bool val) override { return put(Value(val)); }
  bool number_integer(number_integer_t val) override { return put(Value(val)); }
  bool number_unsigned(number_unsigned_t val) override { return put(Value(val)); }
  bool number_float(number_float_t val, const string_t& text) override {
    // An integer too large for 64 bits arrives here with its text: keep it exact.
    if (!is_integer_text(text)) return put(Value(val));
    if (text.size() > kMaxIntegerDigits + 1) {
      return fail("an integer has more than " + std::to_string(kMaxIntegerDigits) + " digits");
    }
    return put(Value(*BigInt::from_decimal(text)));
  }
  bool string(string_t& val) override { return put(Value(std::move(val))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::new_dict()); }
  bool key(string_t& val) override {
    if (stack_.back().value.as_dict().contains(std::string_view(val))) {
      return fail("duplicate key " + Value(val).repr(80));
    }
    stack_.back().key = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::new_list()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // what() starts with "[json.exception.parse_error.101] "; the rest says where and why.
    std::string what = ex.what();
    if (const auto end = what.find("] "); what.starts_with('[') && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return fail(what);
  }

 private:
  struct Open {
    Value value;
    std::string key;  // of the entry an object is waiting for
  };

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (List* list = stack_.back().value.list_ptr()) {
      list->push_back(std::move(v));
    } else {
      stack_.back().value.as_dict().set(Value(std::move(stack_.back().key)), std::move(v));
    }
    return true;
  }
  bool open(Value container) {
    stack_.push_back({std::move(container), {}});
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }
  bool fail(std::string why) {
    if (error_.empty()) error_ = source_ + ": " + why;
    return false;
  }

  const std::string& source_;
  std::vector<Open> stack_;
  Value root_;
  std::string error_;
};

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;  // text is UTF-8 (the reader refuses lone surrogates)
        }
    }
  }
  out += '"';
}

class JsonWriter {
 public:
  explicit JsonWriter(int indent) : indent_(indent) {}

  std::string take() { return std::move(out_); }

  void write(const Value& v, int depth) {
    switch (v.type()) {
      case Type::kNone:
        out_ += "null";
        break;
      case Type::kBool:
        out_ += v.as_bool() ? "true" : "false";
        break;
      case Type::kInt:
        out_ += v.repr();
        break;  // exact decimal, any size
      case Type::kFloat:
        write_float(v.as_float());
        break;
      case Type::kStr:
        append_json_string(out_, v.as_str());
        break;
      case Type::kBytes:
      case Type::kByteArray:
        append_json_string(out_, base64_encode(v.as_bytes()));
        break;
      case Type::kList:
      case Type::kTuple:
        write_items(v.as_list().items(), depth);
        break;
      case Type::kSet:
      case Type::kFrozenSet:
        write_items(v.as_set().items(), depth);
        break;
      case Type::kDict:
        write_dict(v.as_dict(), depth);
        break;
    }
  }

 private:
  void write_float(double d) {
    if (std::isnan(d)) {
      out_ += "\"NaN\"";
    } else if (std::isinf(d)) {
      out_ += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
      out_ += Value(d).repr();  // shortest text that reads back as the same double
    }
  }

  void write_items(const std::vector<Value>& items, int depth) {
    out_ += '[';
    bool first = true;
    for (const Value& item : items) {
      separate(first, depth + 1);
      write(item, depth + 1);
    }
    end(items.empty(), depth, ']');
  }

  void write_dict(const Dict& dict, int depth) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : dict) {
      separate(first, depth + 1);
      if (const std::string* text = key.str_ptr()) {
        append_json_string(out_, *text);
      } else {
        append_json_string(out_, to_json(key, -1));
      }
      out_ += indent_ < 0 ? ":" : ": ";
      write(value, depth + 1);
    }
    end(dict.empty(), depth, '}');
  }

  void separate(bool& first, int depth) {
    if (!first) out_ += ',';
    first = false;
    newline(depth);
  }
  void end(bool empty, int depth, char close) {
    if (!empty) newline(depth);
    out_ += close;
  }
  void newline(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_ * depth), ' ');
  }

  int indent_;
  std::string out_;
};

}  // namespace

Value parse_json(std::string_view text, const std::string& source) {
  ValueBuilder builder(source);
  if (!Json::sax_parse(text, &builder) || !builder.error().empty()) {
    throw CommandError(builder.error().empty() ? source + ": not valid JSON" : builder.error());
  }
  return builder.take();
}

std::string to_json(const Value& value, int indent) {
  JsonWriter writer(indent);
  writer.write(value, 0);
  return writer.take();
}

std::string base64_encode(std::string_view bytes) {
  std::string text = app::core::base64url::encode(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return text;
}

}  // namespace sitesctl
