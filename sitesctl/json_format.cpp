// JSON reading (through nlohmann's SAX interface, which hands over the text of numbers that
// do not fit 64 bits) and writing (our own, for the rules on keys, bytes and NaN).
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/base64url.h"
#include "app/utils/data_limits.h"
#include "app/utils/string_utils.h"
#include "app/utils/value/big_int.h"
#include "commands.h"
#include "data_formats.h"
#include "value_builder.h"

namespace sitesctl {
namespace {

using siteshelper::utils::BigInt;
using siteshelper::utils::Dict;
using siteshelper::utils::List;
using siteshelper::utils::Type;
using siteshelper::utils::Value;
using Json = nlohmann::json;

using siteshelper::utils::kMaxIntDigits;

// Tells an integer from a float by its spelling: an optional minus, then digits only.
// 18446744073709551616 passes, while 1e30 and 2.0 do not, and neither does a lone "-".
bool is_integer_text(const std::string& text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// nlohmann's SAX events, built into a Value as they come. JSON has no sharing, but its
// values count against the same budget as YAML's.
class JsonEvents : public nlohmann::json_sax<Json> {
 public:
  JsonEvents(const std::string& source, const siteshelper::utils::ExpansionLimits& limits)
      : source_(source), builder_(source, limits) {}

  Value take() { return builder_.take(); }
  const std::string& error() const { return error_; }

  bool null() override { return put(Value()); }
  bool boolean(bool val) override { return put(Value(val)); }
  bool number_integer(number_integer_t val) override { return put(Value(val)); }
  bool number_unsigned(number_unsigned_t val) override { return put(Value(val)); }
  bool number_float(number_float_t val, const string_t& text) override {
    // An integer too large for 64 bits arrives here with its text: keep it exact.
    if (!is_integer_text(text)) return put(Value(val));
    if (text.size() > kMaxIntDigits + 1) {
      return fail("an integer has more than " + std::to_string(kMaxIntDigits) + " digits");
    }
    return put(Value(*BigInt::from_decimal(text)));
  }
  // The parser allows its string to be moved from, so long texts reach the builder without a copy.
  bool string(string_t& val) override { return put(Value(std::move(val))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override {
    return run([&] { builder_.start(Kind::kDict); });
  }
  // A key goes to the builder as a plain scalar, just like the value after it; the order of the
  // events is what pairs them.
  bool key(string_t& val) override { return put(Value(std::move(val))); }
  bool end_object() override {
    return run([&] { builder_.end(); });
  }
  bool start_array(std::size_t) override {
    return run([&] { builder_.start(Kind::kList); });
  }
  bool end_array() override {
    return run([&] { builder_.end(); });
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // what() starts with "[json.exception.parse_error.101] "; the rest says where and why.
    std::string what = ex.what();
    // Without the "] " the text is kept whole; with it, the + 2 also drops the bracket and the
    // space.
    if (const auto end = what.find("] "); what.starts_with('[') && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return fail(what);
  }

 private:
  using Kind = ValueBuilder::Kind;

  // The builder's refusals end the parse with their message, which names the source.
  template <typename Step>
  bool run(Step&& step) {
    // Turns a CommandError into a false return, which is how a SAX handler tells the parser to
    // stop. parse_json() later throws the stored message again. Other exceptions pass straight
    // through.
    try {
      step();
      return true;
    } catch (const CommandError& e) {
      if (error_.empty()) error_ = e.what();
      return false;
    }
  }
  bool put(Value v) {
    return run([&] { builder_.scalar(std::move(v)); });
  }
  bool fail(const std::string& why) {
    // The first message wins, so a later failure cannot hide the cause. The source name is added
    // here because these reasons, unlike the builder's, come without it.
    if (error_.empty()) error_ = source_ + ": " + why;
    return false;
  }

  // Only a reference is held, so the caller's string must outlive this object; parse_json() uses
  // it within one call.
  const std::string& source_;
  ValueBuilder builder_;
  std::string error_;
};

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // Bytes of a multi-byte character may be negative as plain char. Compared unsigned, they stay
    // above 0x20 and are not taken for control characters below.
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
          out += "\\u";
          siteshelper::utils::append_hex(out, byte, 4);
        } else {
          out += c;  // text is UTF-8 (the reader refuses lone surrogates)
        }
    }
  }
  out += '"';
}

// Writes a Value by recursion: write() picks the form by type, and the list and dict helpers call
// it again one level deeper. All of them append to one string. A negative indent gives compact
// text on one line; zero or more puts each item on its own line.
class JsonWriter {
 public:
  // Writing stops with Full once the text passes `max_bytes`.
  struct Full {};
  JsonWriter(int indent, std::size_t max_bytes) : indent_(indent), max_bytes_(max_bytes) {}

  std::string take() { return std::move(out_); }

  // `depth` is the nesting level of `v` and serves only the indentation. Tuples and sets are
  // written as arrays, and both kinds of bytes as base64 strings.
  void write(const Value& v, int depth) {
    switch (v.type()) {
      case Type::kNone:
        out_ += "null";
        break;
      case Type::kBool:
        out_ += v.as_bool() ? "true" : "false";
        break;
      case Type::kInt:
        out_ += integer_text(v);
        break;
      case Type::kFloat:
        write_float(v.as_float());
        break;
      case Type::kStr:
        append_json_string(out_, room_for(v.as_str()));
        break;
      case Type::kBytes:
      case Type::kByteArray:
        // Cutting before encoding does not change what is shown. With a limit of 10 and nothing
        // written yet, 11 bytes are encoded into at least 15 characters; the 10 that are kept
        // depend on the first 8 bytes alone.
        append_json_string(out_, base64_encode(room_for(v.as_bytes())));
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
    // Tested after every value at every level, so a long list stops soon after the item that
    // passes the limit. Text of exactly `max_bytes_` still counts as complete.
    if (out_.size() > max_bytes_) throw Full{};
  }

 private:
  // As much of `text` as could still be shown: a cut writer never copies a long text whole.
  std::string_view room_for(std::string_view text) const {
    // SIZE_MAX means no limit. It needs its own case because the + 1 below would wrap to 0 on an
    // empty output and drop the whole text.
    if (max_bytes_ == SIZE_MAX) return text;
    // The extra byte makes sure a cut text passes the limit and so raises Full. With a limit of 10
    // and 4 bytes written, 7 bytes are let through, and the quotes bring the total to 13. The
    // min() keeps the subtraction from wrapping when the output is already past the limit.
    return text.substr(0, max_bytes_ - std::min(max_bytes_, out_.size()) + 1);
  }

  void write_float(double d) {
    // JSON has no numbers for NaN and the infinities, so they become strings and the output stays
    // valid JSON.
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
      // JSON names must be strings. A text key is used as it is; any other key is first written as
      // compact JSON and that text is then quoted, so the integer 1 becomes "1" and the tuple (1,
      // 2) becomes "[1,2]".
      if (const std::string* text = key.str_ptr()) {
        append_json_string(out_, *text);
      } else {
        append_json_string(out_, to_json_prefix(key, SIZE_MAX));
      }
      out_ += indent_ < 0 ? ":" : ": ";
      write(value, depth + 1);
    }
    end(dict.empty(), depth, '}');
  }

  // Puts a comma before every item but the first, so none is left trailing; `first` belongs to the
  // calling loop and is cleared here.
  void separate(bool& first, int depth) {
    if (!first) out_ += ',';
    first = false;
    newline(depth);
  }
  // The closing bracket goes on its own line at the container's own depth, one level less than its
  // items. An empty container skips the line break and is written as [] or {}.
  void end(bool empty, int depth, char close) {
    if (!empty) newline(depth);
    out_ += close;
  }
  void newline(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth), ' ');
  }

  int indent_;
  std::size_t max_bytes_;
  std::string out_;
};

}  // namespace

Value parse_json(std::string_view text, const std::string& source,
                 const siteshelper::utils::ExpansionLimits& limits) {
  JsonEvents builder(source, limits);
  // The parser returns false when any event did. The error text is tested as well, and the general
  // message is used only if no event left a reason.
  if (!Json::sax_parse(text, &builder) || !builder.error().empty()) {
    throw CommandError(builder.error().empty() ? source + ": not valid JSON" : builder.error());
  }
  return builder.take();
}

std::string to_json(const Value& value, int indent) {
  // The whole value is charged to a fresh budget before the first byte is written, so a refusal
  // leaves no partial text behind.
  siteshelper::utils::ExpansionBudget budget;
  siteshelper::utils::charge_expanded(value, budget, "JSON output");
  JsonWriter writer(indent, SIZE_MAX);
  writer.write(value, 0);
  return writer.take();
}

// Always compact. Text that fits is returned whole; otherwise it is the first `max_bytes` bytes
// and "...", so a cut result is three bytes longer than the limit.
std::string to_json_prefix(const Value& value, std::size_t max_bytes) {
  JsonWriter writer(-1, max_bytes);
  try {
    writer.write(value, 0);
    return writer.take();
  } catch (const JsonWriter::Full&) {
    // Full is thrown only once the text is longer than `max_bytes`, so resize() always shortens it
    // here and never pads.
    std::string text = writer.take();
    text.resize(max_bytes);
    return text + "...";
  }
}

std::string integer_text(const Value& value) {
  if (!value.is_big_int()) return std::to_string(value.as_int());
  const siteshelper::utils::BigInt& big = value.as_big_int();
  // The size in bits is compared before to_decimal() is called, so the conversion is never started
  // for an integer over the limit.
  if (big.bit_length() > kMaxWrittenIntegerBits) {
    throw CommandError("an integer of " + std::to_string(big.bit_length()) +
                       " bits is too large to write in decimal (limit " +
                       std::to_string(kMaxWrittenIntegerBits) + " bits)");
  }
  return big.to_decimal();
}

// Reuses the URL-safe encoder and then swaps the two characters in which the alphabets differ. The
// bytes FB FF FF encode as "-___" and come out as "+///".
std::string base64_encode(std::string_view bytes) {
  std::string text = siteshelper::core::base64url::encode(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return text;
}

}  // namespace sitesctl
