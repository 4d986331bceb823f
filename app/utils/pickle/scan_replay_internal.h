// The replay of one inner dict's stretch of a scanned catalogue stream (scan_internal.h),
// written once for every kind of object a caller builds: build_scanned() makes Values with
// it, and the Python package makes Python objects with it, straight from the stream. The
// opcodes a stretch may hold, and what each one makes, are the scan's: decode_scalar() is
// the one decoder of their arguments, for the scan and for every replay. Private to the tree.
//
// A replay trusts the stream: it is only ever run over a stretch of an accepted scan, so it
// checks nothing again (the scan refused everything else).
#ifndef SITESHELPER_UTILS_PICKLE_SCAN_REPLAY_INTERNAL_H_
#define SITESHELPER_UTILS_PICKLE_SCAN_REPLAY_INTERNAL_H_

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "app/utils/error.h"
#include "app/utils/pickle/opcodes_internal.h"
#include "app/utils/pickle/scan_internal.h"

namespace siteshelper::utils::pickle::scanned {

enum class Kind : std::uint8_t {
  kNone,
  kBool,
  kInt,
  kFloat,
  kStr,
  kBytes,
  kNaN,  // a float that may not be a key
  kList,
  kTuple,
  kDict,
};

inline bool is_container(Kind k) { return k >= Kind::kList; }
inline bool usable_key(Kind k) { return k <= Kind::kBytes; }

// What decode_scalar() answers for an opcode that is no scalar, or an argument that does
// not fit.
constexpr std::size_t kNotScalar = std::numeric_limits<std::size_t>::max();

[[gnu::always_inline]] inline std::uint64_t little_endian(const char* p, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n == 1) return static_cast<unsigned char>(*p);
    if (n == 4) {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// A scalar opcode's argument.
struct Scalar {
  Kind kind = Kind::kNone;
  bool big = false;          // LONG1: payload holds the little-endian two's complement
  std::string_view payload;  // text, bytes, or LONG1's bytes
  std::int64_t i = 0;
  double d = 0;
};

// Decodes the argument of `op` from data[pos, limit); returns its length in bytes, or
// kNotScalar.
[[gnu::always_inline]] inline std::size_t decode_scalar(std::string_view data, std::size_t pos,
                                                        std::size_t limit, std::uint8_t op,
                                                        Scalar& out) {
  using namespace internal;  // the opcode names
  const std::size_t room = limit - pos;
  const char* p = data.data() + pos;
  auto counted = [&](std::size_t width, Kind kind) -> std::size_t {
    if (room < width) return kNotScalar;
    const std::uint64_t n = little_endian(p, width);
    if (n > room - width) return kNotScalar;
    out.kind = kind;
    out.payload = {p + width, static_cast<std::size_t>(n)};
    return width + static_cast<std::size_t>(n);
  };
  auto fixed = [&](std::size_t width, Kind kind) -> std::size_t {
    if (room < width) return kNotScalar;
    out.kind = kind;
    out.i = static_cast<std::int64_t>(little_endian(p, width));
    return width;
  };
  switch (op) {
    case kNone:
      out.kind = Kind::kNone;
      return 0;
    case kNewTrue:
    case kNewFalse:
      out.kind = Kind::kBool;
      out.i = op == kNewTrue ? 1 : 0;
      return 0;
    case kBinInt1:
      return fixed(1, Kind::kInt);
    case kBinInt2:
      return fixed(2, Kind::kInt);
    case kBinInt: {
      const std::size_t n = fixed(4, Kind::kInt);
      out.i = static_cast<std::int32_t>(static_cast<std::uint32_t>(out.i));
      return n;
    }
    case kLong1:
      out.big = true;
      return counted(1, Kind::kInt);
    case kBinFloat: {
      if (room < 8) return kNotScalar;
      std::uint64_t bits = 0;
      for (int k = 0; k < 8; ++k) bits = (bits << 8) | static_cast<unsigned char>(p[k]);
      out.d = std::bit_cast<double>(bits);  // big-endian
      out.kind = std::isnan(out.d) ? Kind::kNaN : Kind::kFloat;
      return 8;
    }
    case kShortBinUnicode:
      return counted(1, Kind::kStr);
    case kBinUnicode:
      return counted(4, Kind::kStr);
    case kBinUnicode8:
      return counted(8, Kind::kStr);
    case kShortBinBytes:
      return counted(1, Kind::kBytes);
    case kBinBytes:
      return counted(4, Kind::kBytes);
    case kBinBytes8:
      return counted(8, Kind::kBytes);
    default:
      return kNotScalar;
  }
}

// The scalar made by the opcode at `offset` of a stream the scan has read.
inline Scalar scalar_at(std::string_view data, std::uint32_t offset) {
  Scalar s;
  decode_scalar(data, offset + std::size_t{1}, data.size(), static_cast<std::uint8_t>(data[offset]),
                s);
  return s;
}

// Replays one stretch into the objects `Maker` makes. A Maker names its object type
// `Object` (movable; whatever it owns is let go when it is destroyed, so a replay that
// throws leaks nothing) and makes them:
//   Object scalar(const Scalar&)                      a scalar the stretch makes
//   Object fetched(std::uint32_t at)                  the scalar the opcode at `at` made,
//                                                     fetched from the memo (scalar_at())
//   Object dict(), Object list()                      empty containers
//   Object tuple(Object* items, std::size_t n)        a tuple of the items (moved from)
//   void set_items(Object& d, Object* kv, std::size_t n)   n/2 key, value pairs, in order
//   void append(Object& l, Object* items, std::size_t n)
// Errors are the Maker's own (out of memory); the stream raises none.
template <typename Maker>
class Replay {
 public:
  using Object = typename Maker::Object;

  Replay(std::string_view data, const DictOfDictsScan& scan, Maker& maker)
      : data_(data), scan_(scan), maker_(maker) {}

  Object run(const ScannedEntry& entry) {
    using namespace internal;  // the opcode names
    std::size_t pos = entry.begin;
    const std::size_t end = entry.end;
    while (pos < end) {
      const auto op = static_cast<std::uint8_t>(data_[pos++]);
      switch (op) {
        case kFrame:
          pos += 8;
          break;
        case kMark:
          marks_.push_back(stack_.size());
          break;
        case kEmptyDict:
          stack_.push_back(maker_.dict());
          break;
        case kEmptyList:
          stack_.push_back(maker_.list());
          break;
        case kEmptyTuple:
          tuple_from(stack_.size());
          break;
        case kTuple1:
        case kTuple2:
        case kTuple3:
          tuple_from(stack_.size() - (op - kTuple1 + 1));
          break;
        case kTuple:
          tuple_from(pop_mark());
          break;
        case kSetItem:
          set_items_from(stack_.size() - 2);
          break;
        case kSetItems:
          set_items_from(pop_mark());
          break;
        case kAppend:
          append_from(stack_.size() - 1);
          break;
        case kAppends:
          append_from(pop_mark());
          break;
        case kBinPut:
          pos += 1;
          break;
        case kLongBinPut:
          pos += 4;
          break;
        case kMemoize:
          break;
        case kBinGet:
          stack_.push_back(fetched(static_cast<std::uint8_t>(data_[pos])));
          pos += 1;
          break;
        case kLongBinGet:
          stack_.push_back(fetched(little_endian(data_.data() + pos, 4)));
          pos += 4;
          break;
        default: {
          Scalar s;
          const std::size_t n = decode_scalar(data_, pos, data_.size(), op, s);
          if (n == kNotScalar) throw LogicError("a scanned stream holds no such opcode");
          pos += n;
          stack_.push_back(maker_.scalar(s));
        }
      }
    }
    if (stack_.size() != 1) throw LogicError("a scanned definition does not build one value");
    return std::move(stack_.back());
  }

 private:
  Object fetched(std::uint64_t index) { return maker_.fetched(scan_.memo[index]); }
  std::size_t pop_mark() {
    const std::size_t m = marks_.back();
    marks_.pop_back();
    return m;
  }
  // Items from `first` to the top, taken off the stack once the maker has them.
  Object* from(std::size_t first) { return stack_.data() + first; }
  std::size_t count_from(std::size_t first) const { return stack_.size() - first; }
  void tuple_from(std::size_t first) {
    Object made = maker_.tuple(from(first), count_from(first));
    stack_.resize(first);
    stack_.push_back(std::move(made));
  }
  void set_items_from(std::size_t first) {
    maker_.set_items(stack_[first - 1], from(first), count_from(first));
    stack_.resize(first);
  }
  void append_from(std::size_t first) {
    maker_.append(stack_[first - 1], from(first), count_from(first));
    stack_.resize(first);
  }

  std::string_view data_;
  const DictOfDictsScan& scan_;
  Maker& maker_;
  std::vector<Object> stack_;
  std::vector<std::size_t> marks_;
};

}  // namespace siteshelper::utils::pickle::scanned

#endif  // SITESHELPER_UTILS_PICKLE_SCAN_REPLAY_INTERNAL_H_
