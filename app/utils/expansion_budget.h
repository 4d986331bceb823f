// One budget for everything that builds values from outside data, or writes values out with
// their shared parts copied.
//
// Formats with sharing (pickle's memo, YAML's anchors and aliases) let a small input stand
// for a huge value: a part referenced twice, whose parts are referenced twice, and so on,
// doubles with every level ("billion laughs"); a 10 MB text referenced a thousand times is
// 10 GB once copied. Holding such a value shared costs nothing, but any reader or writer
// that copies shared parts (a YAML reader that copies an alias, a JSON writer, which has no
// way to say "the same as before") does the work of the copy. The budget counts what the
// data would be with every shared part copied, in two measures, and refuses the data as
// soon as either passes its limit:
//   - values: every scalar and every container, each time it appears;
//   - bytes: the contents of texts and byte strings and the magnitude of big integers,
//     each time they appear.
// Both limits are far above any real catalogue (a few thousand sites, a few MB) and far
// below what would exhaust memory.
//
// Counting saturates: a charge never wraps around, so a part that would expand past 2^64
// still reads as over the limit.
#ifndef SITESHELPER_UTILS_EXPANSION_BUDGET_H_
#define SITESHELPER_UTILS_EXPANSION_BUDGET_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/utils/error.h"

namespace siteshelper::utils {

class Value;

struct ExpansionLimits {
  // As the pickle reader's own limit on values built with shared parts copied.
  static constexpr std::uint64_t kDefaultMaxValues = std::uint64_t{1} << 26;  // 67,108,864
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{1} << 28;   // 256 MiB

  std::uint64_t max_values = kDefaultMaxValues;
  std::uint64_t max_bytes = kDefaultMaxBytes;
};

// What a part of a value expands to when every shared part in it is copied.
struct Expansion {
  std::uint64_t values = 0;
  std::uint64_t bytes = 0;

  static constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
  }
  constexpr Expansion& operator+=(const Expansion& other) noexcept {
    values = saturating_add(values, other.values);
    bytes = saturating_add(bytes, other.bytes);
    return *this;
  }
  friend constexpr Expansion operator+(Expansion a, const Expansion& b) noexcept { return a += b; }
  friend constexpr bool operator==(const Expansion&, const Expansion&) = default;

  // One scalar value holding `content_bytes` bytes (0 for none, bools, ints, floats).
  static constexpr Expansion scalar(std::uint64_t content_bytes = 0) noexcept {
    return {1, content_bytes};
  }
  // The bytes a big integer counts for: its magnitude, as the pickle LONG opcodes hold it.
  static constexpr std::uint64_t big_int_bytes(std::size_t bit_length) noexcept {
    return (static_cast<std::uint64_t>(bit_length) + 7) / 8;
  }
};

enum class ExpansionLimit { kValues, kBytes };

// Data refused because it would expand past a limit. what() reads
//   "<where>: the data would expand to more than 268435456 bytes of text, byte strings and
//    integers (limit max_bytes), counting each shared part every time it appears"
// where `where` names the reader or writer and the place (a file and line, a byte offset).
class ExpansionError : public RuntimeError {
 public:
  ExpansionError(ExpansionLimit which, std::uint64_t limit, std::string where);

  ExpansionLimit which() const noexcept { return which_; }
  std::uint64_t limit() const noexcept { return limit_; }
  const std::string& where() const noexcept { return where_; }
  // what() without the place, for a caller that reports the place its own way.
  std::string reason() const;

  // The name of the limit as ExpansionLimits spells it: "max_values" or "max_bytes".
  static std::string_view limit_name(ExpansionLimit which) noexcept;

 private:
  ExpansionLimit which_;
  std::uint64_t limit_;
  std::string where_;
};

class ExpansionBudget {
 public:
  explicit ExpansionBudget(ExpansionLimits limits = {}) noexcept : limits_(limits) {}

  // Adds `part` to what is used. False when a limit is now passed; the charge stays, so the
  // budget stays spent.
  [[nodiscard]] bool try_charge(const Expansion& part) noexcept {
    used_ += part;
    return !exceeded();
  }
  // As try_charge(), but throws ExpansionError naming where() when a limit is passed;
  // `where` is only called then, so building the place costs nothing on the good path.
  template <std::invocable Where>
  void charge(const Expansion& part, Where&& where) {
    if (!try_charge(part)) fail(std::string(where()));
  }
  void charge(const Expansion& part, std::string_view where) {
    if (!try_charge(part)) fail(std::string(where));
  }

  // Whether `part` alone would pass a limit (for a part measured before it is charged).
  bool fits(const Expansion& part) const noexcept {
    return part.values <= limits_.max_values && part.bytes <= limits_.max_bytes;
  }
  bool exceeded() const noexcept { return !fits(used_); }
  const Expansion& used() const noexcept { return used_; }
  const ExpansionLimits& limits() const noexcept { return limits_; }

  // Throws ExpansionError for the limit that is passed (values first), or for max_values
  // when none is: a caller that found an endless expansion (a value that contains itself).
  [[noreturn]] void fail(std::string where) const;

 private:
  ExpansionLimits limits_;
  Expansion used_;
};

// What one value counts for on its own: one value, and the bytes of a text, a byte string or
// a big integer. A container counts as one value here, without its contents.
Expansion own_expansion(const Value& value);

// Charges `budget` with what `root` expands to, walking it once (each shared container is
// measured once, however often it appears) and without recursion. Throws ExpansionError
// naming `where` as soon as a part is seen to pass a limit, and for a value that contains
// itself, whose expansion has no end. Returns what `root` expands to.
Expansion charge_expanded(const Value& root, ExpansionBudget& budget, std::string_view where);

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_EXPANSION_BUDGET_H_
