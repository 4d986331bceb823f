#include "tests/support/canonical.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "app/utils/string_utils.h"
#include "tests/support/temp_dir.h"

namespace sites_test {
namespace {

using siteshelper::utils::to_hex;
using siteshelper::utils::Type;
using siteshelper::utils::Value;

void escape_unit(std::string& out, unsigned unit) {
  out += "\\u";
  siteshelper::utils::append_hex(out, unit, 4);
}

std::string json_string(std::string_view utf8) {
  std::string out = "\"";
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    unsigned cp;
    std::size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    }
    i += n;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp <= 0x7e) {
      out += static_cast<char>(cp);
    } else if (cp > 0xffff) {
      cp -= 0x10000;
      escape_unit(out, 0xd800 + (cp >> 10));
      escape_unit(out, 0xdc00 + (cp & 0x3ff));
    } else {
      escape_unit(out, cp);
    }
  }
  return out + "\"";
}

bool is_mutable(const Value& v) {
  return v.is_list() || v.is_dict() || v.is_set() || v.is_bytearray();
}

const void* identity(const Value& v) {
  if (v.is_list()) return v.list_ptr();
  if (v.is_dict()) return v.dict_ptr();
  if (v.is_set()) return v.set_ptr();
  return &v.as_bytes();
}

class Renderer {
 public:
  void count(const Value& v) {
    if (is_mutable(v) && counts_[identity(v)]++ > 0) return;
    if (const auto* l = v.list_ptr()) {
      for (const Value& item : *l) count(item);
    } else if (const auto* d = v.dict_ptr()) {
      for (const auto& [key, value] : *d) count(value);
    }
  }

  std::string emit(const Value& v) {
    if (!is_mutable(v) || counts_[identity(v)] < 2) return body(v);
    auto [it, fresh] = numbers_.emplace(identity(v), numbers_.size() + 1);
    if (!fresh) return "[\"ref\"," + std::to_string(it->second) + "]";
    return "[\"def\"," + std::to_string(it->second) + "," + body(v) + "]";
  }

 private:
  std::string items(const std::vector<Value>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + emit(values[i]);
    return out + "]";
  }

  std::string body(const Value& v) {
    switch (v.type()) {
      case Type::kNone:
        return "[\"none\"]";
      case Type::kBool:
        return v.as_bool() ? "[\"bool\",true]" : "[\"bool\",false]";
      case Type::kInt:
        return "[\"int\",\"" +
               (v.is_big_int() ? v.as_big_int().to_decimal() : std::to_string(v.as_int())) + "\"]";
      case Type::kFloat: {
        auto bits = std::bit_cast<std::uint64_t>(v.as_float());
        std::string h;
        siteshelper::utils::append_hex(h, bits, 16);
        return "[\"float\",\"" + h + "\"]";
      }
      case Type::kStr:
        return "[\"str\"," + json_string(v.as_str()) + "]";
      case Type::kBytes:
        return "[\"bytes\",\"" + to_hex(v.as_bytes()) + "\"]";
      case Type::kByteArray:
        return "[\"bytearray\",\"" + to_hex(v.as_bytes()) + "\"]";
      case Type::kList:
      case Type::kTuple:
        if (!v.class_name().empty()) {
          return "[\"sequence\"," + json_string(v.class_name()) + "," + items(v.as_list().items()) +
                 "]";
        }
        return std::string("[\"") + (v.is_tuple() ? "tuple" : "list") + "\"," +
               items(v.as_list().items()) + "]";
      case Type::kDict: {
        std::string out = v.class_name().empty()
                              ? std::string("[\"dict\",[")
                              : "[\"mapping\"," + json_string(v.class_name()) + ",[";
        bool first = true;
        for (const auto& [key, value] : v.as_dict()) {
          out += first ? "[" : ",[";
          first = false;
          out += body(key) + "," + emit(value) + "]";
        }
        return out + "]]";
      }
      case Type::kSet:
      case Type::kFrozenSet: {
        std::vector<std::string> parts;
        for (const Value& item : v.as_set()) parts.push_back(body(item));
        std::sort(parts.begin(), parts.end());
        std::string out = std::string("[\"") + (v.is_set() ? "set" : "frozenset") + "\",[";
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
        return out + "]]";
      }
    }
    return "?";
  }

  std::unordered_map<const void*, int> counts_;
  std::unordered_map<const void*, std::size_t> numbers_;
};

}  // namespace

std::string canonical(const Value& v) {
  Renderer r;
  r.count(v);
  return r.emit(v);
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace sites_test
