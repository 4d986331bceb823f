// Python equality across the value model, walked with an explicit work list.
#include <cmath>
#include <optional>
#include <vector>

#include "app/utils/value/node_internal.h"
#include "app/utils/value/value.h"

namespace siteshelper::utils {

namespace {

// Nesting beyond this in == raises RecursionError, so that comparing cyclic values ends.
constexpr std::size_t kMaxCompareDepth = 100000;
// Comparisons that recurse through hash lookups (frozensets inside keys) stop here.
constexpr int kMaxNestedLookups = 1000;

thread_local int nested_lookups = 0;

struct LookupGuard {
  LookupGuard() {
    if (++nested_lookups > kMaxNestedLookups) {
      --nested_lookups;
      throw RecursionError("values nested too deeply to compare");
    }
  }
  ~LookupGuard() { --nested_lookups; }
  LookupGuard(const LookupGuard&) = delete;
  LookupGuard& operator=(const LookupGuard&) = delete;
};

// Exact comparison of an int64 with a double, as Python compares int and float.
bool int_equals_double(std::int64_t i, double d) {
  if (std::isnan(d) || std::isinf(d) || d != std::floor(d)) return false;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}

// Numeric equality across bool, int (both widths) and float; nullopt if not both numbers.
std::optional<bool> numbers_equal(const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number()) return std::nullopt;
  if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
  if (a.is_float() || b.is_float()) {
    const Value& i = a.is_float() ? b : a;
    double d = a.is_float() ? a.as_float() : b.as_float();
    if (i.is_big_int()) return i.as_big_int().compare(d) == 0;
    return int_equals_double(i.is_bool() ? (i.as_bool() ? 1 : 0) : i.as_int(), d);
  }
  if (a.is_big_int() || b.is_big_int()) {
    return a.is_big_int() && b.is_big_int() && a.as_big_int() == b.as_big_int();
  }
  auto as_i = [](const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); };
  return as_i(a) == as_i(b);
}

bool is_text_like(Type t) { return t == Type::kBytes || t == Type::kByteArray; }

}  // namespace

bool operator==(const Value& a, const Value& b) {
  struct Pending {
    const Value* a;
    const Value* b;
    std::size_t depth;
  };
  std::vector<Pending> work;
  work.push_back({&a, &b, 0});
  while (!work.empty()) {
    Pending p = work.back();
    work.pop_back();
    const Value& x = *p.a;
    const Value& y = *p.b;
    if (auto n = numbers_equal(x, y)) {
      if (!*n) return false;
      continue;
    }
    Type tx = x.type(), ty = y.type();
    if (tx == Type::kStr || ty == Type::kStr) {
      if (tx != ty || x.as_str() != y.as_str()) return false;
      continue;
    }
    if (is_text_like(tx) || is_text_like(ty)) {
      if (!is_text_like(tx) || !is_text_like(ty) || x.as_bytes() != y.as_bytes()) return false;
      continue;
    }
    if (tx == Type::kNone || ty == Type::kNone) {
      if (tx != ty) return false;
      continue;
    }
    // Containers from here on: a number or string paired with a container is unequal.
    if (ValueAccess::node(x) == nullptr || ValueAccess::node(y) == nullptr) return false;
    if (ValueAccess::node(x) == ValueAccess::node(y)) continue;  // as Python's `is` shortcut
    if (p.depth >= kMaxCompareDepth) {
      throw RecursionError("values nested too deeply to compare (cyclic?)");
    }
    std::size_t depth = p.depth + 1;
    if ((tx == Type::kList && ty == Type::kList) || (tx == Type::kTuple && ty == Type::kTuple)) {
      const List& lx = x.as_list();
      const List& ly = y.as_list();
      if (lx.size() != ly.size()) return false;
      for (std::size_t i = lx.size(); i-- > 0;) work.push_back({&lx[i], &ly[i], depth});
      continue;
    }
    if (tx == Type::kDict && ty == Type::kDict) {
      const Dict& dx = x.as_dict();
      const Dict& dy = y.as_dict();
      if (dx.size() != dy.size()) return false;
      if (!dx.class_name().empty() && !dy.class_name().empty()) {
        // Ordered mappings compare in order, like OrderedDict with OrderedDict.
        for (std::size_t i = dx.size(); i-- > 0;) {
          work.push_back({&dx.entries()[i].key, &dy.entries()[i].key, depth});
          work.push_back({&dx.entries()[i].value, &dy.entries()[i].value, depth});
        }
        continue;
      }
      LookupGuard guard;
      for (const auto& [key, value] : dx) {
        const Value* other = dy.find(key);
        if (other == nullptr) return false;
        work.push_back({&value, other, depth});
      }
      continue;
    }
    bool x_set = tx == Type::kSet || tx == Type::kFrozenSet;
    bool y_set = ty == Type::kSet || ty == Type::kFrozenSet;
    if (x_set && y_set) {
      const Set& sx = x.as_set();
      const Set& sy = y.as_set();
      if (sx.size() != sy.size()) return false;
      LookupGuard guard;
      for (const Value& item : sx) {
        if (!sy.contains(item)) return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace siteshelper::utils
