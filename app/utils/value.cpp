/*
 * Implements a dynamically typed value with Python's rules for equality, hashing and repr,
 * together with its list, dict and set containers. Small numbers sit inside the Value itself;
 * text, big integers and containers are nodes with an intrusive reference count, and the last
 * release frees a whole tree with a work stack instead of recursion. Dict and Set keep their
 * elements in a vector in insertion order and, once past a small size, add a hash index of
 * positions into it. That index works only while hashable values that compare equal also hash
 * equal, so ==, hash() and keys_equal() have to change together.
 */
#include "app/utils/value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <unordered_set>

#include "app/utils/value_internal.h"

namespace app::utils {

using detail::BigIntNode;
using detail::Node;
using detail::StrNode;

namespace {

// Nesting beyond this in == raises RecursionError, so that comparing cyclic values ends.
constexpr std::size_t kMaxCompareDepth = 100000;
// Comparisons that recurse through hash lookups (frozensets inside keys) stop here.
constexpr int kMaxNestedLookups = 1000;
// Dicts and sets up to this size have no index and are searched linearly.
constexpr std::size_t kLinearMax = 8;
// What locate() returns for a missing key. No real position can reach it, because set() and add()
// refuse to grow an indexed table to 2**32 elements.
constexpr std::size_t kNotFound = SIZE_MAX;
// A tuple hash slot holding this value means "unhashable"; Python's tuple hash never
// produces it.
constexpr std::size_t kUnhashable = SIZE_MAX;
// Python's modulus for numeric hashes on 64-bit platforms. int_hash() and float_hash() must share
// it, or 1 and 1.0 would be equal keys with different hashes.
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;

// ---- class names ------------------------------------------------------------------------

struct NameTable {
  // Held for the lookup and insertion in intern_class_name(). The strings behind the returned
  // pointers do not change, so they are read without it.
  std::mutex mutex;
  std::unordered_set<std::string> names;  // node-based: element addresses are stable
};

NameTable& name_table() {
  static NameTable* table = new NameTable();  // never destroyed: names outlive all values
  return *table;
}

// Stands for "no class name". Everything without one refers to this single object, so class_name()
// can return a reference for a number or a string as well.
const std::string kEmptyName;

// ---- hashing -----------------------------------------------------------------------------

std::uint64_t process_seed() {
  // Drawn once, on first use, and constant from then on: indexes and the cached hashes of tuples
  // and frozensets would stop matching if it changed. Text hashes can differ from run to run, so
  // they must not be stored outside the process.
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  // 64x64 -> 128 multiply folded to 64 bits (the core of several fast string hashes).
  __extension__ using U128 = unsigned __int128;
  U128 r = static_cast<U128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  // memcpy because p may have any alignment. The bytes are taken in the machine's own order.
  std::memcpy(&v, p, 8);
  return v;
}

std::uint64_t seeded_hash(std::string_view s, std::uint64_t seed) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull;
  const char* p = s.data();
  std::size_t n = s.size();
  // The length enters before any data does, and the loop below then folds in 16 bytes per round,
  // each round depending on the one before.
  std::uint64_t h = seed ^ mix(seed ^ k0, n ^ k1);
  while (n >= 16) {
    h = mix(load64(p) ^ k1 ^ h, load64(p + 8) ^ k0);
    p += 16;
    n -= 16;
  }
  std::uint64_t a = 0, b = 0;
  // Up to 15 bytes are left. From 8 on, two loads that may overlap cover them: with n = 11 they
  // read bytes 0 to 7 and 3 to 10. A shorter tail is padded with zeros, and n goes into the last
  // mix beside it.
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n > 0) {
    std::memcpy(&a, p, n);
  }
  return mix(h ^ a ^ k0, b ^ k1 ^ n);
}

std::int64_t int_hash(std::int64_t v) {
  // Python: the value modulo 2**61 - 1 with the sign kept, -1 becoming -2.
  std::uint64_t mag = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  // The unsigned negation above gives INT64_MIN its magnitude 2**63 without overflow. Examples:
  // 2**61 hashes to 1, INT64_MIN to -4, and both -1 and -2 to -2.
  auto h = static_cast<std::int64_t>(mag % kHashModulus);
  if (v < 0) h = -h;
  return h == -1 ? -2 : h;
}

std::int64_t float_hash(double v) {
  // NaN equals nothing, so its hash need not agree with that of any other number. The shift keeps
  // the result non-negative.
  if (std::isnan(v)) return static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(v) >> 1);
  if (std::isinf(v)) return v > 0 ? 314159 : -314159;
  // CPython's _Py_HashDouble: the exact rational value modulo 2**61 - 1, so that floats
  // equal to integers hash as those integers.
  int e;
  double m = std::frexp(v, &e);
  int sign = 1;
  if (m < 0) {
    sign = -1;
    m = -m;
  }
  std::uint64_t x = 0;
  // Takes the mantissa 28 bits at a time, so the 53 bits of a double need at most two rounds.
  // Rotating x left by 28 within 61 bits multiplies it by 2**28 modulo 2**61 - 1. Both zeros skip
  // the loop and hash to 0.
  while (m != 0.0) {
    x = ((x << 28) & kHashModulus) | x >> (61 - 28);
    m *= 268435456.0;  // 2**28
    e -= 28;
    auto y = static_cast<std::uint64_t>(m);
    m -= static_cast<double>(y);
    x += y;
    if (x >= kHashModulus) x -= kHashModulus;
  }
  // 2**61 is 1 under this modulus, so the exponent counts only modulo 61 and the scaling is
  // another rotation. For 1.0, m = 0.5 and e = 1 become x = 2**27 and e = -27; e turns into 34,
  // and rotating x by 34 gives 1, the hash of the int 1.
  e = e >= 0 ? e % 61 : 60 - ((-1 - e) % 61);
  x = ((x << e) & kHashModulus) | x >> (61 - e);
  auto h = static_cast<std::int64_t>(x) * sign;
  return h == -1 ? -2 : h;
}

std::size_t tuple_hash(const std::vector<Value>& items) {
  // CPython's xxHash-based tuple hash over the items' hashes.
  constexpr std::uint64_t p1 = 11400714785074694791ull, p2 = 14029467366897019727ull,
                          p5 = 2870177450012600261ull;
  std::uint64_t acc = p5;
  // The rotation makes the order count, so (1, 2) and (2, 1) hash differently. Every item must be
  // hashable, since hash() throws otherwise; ValueAccess::tuple() checks that first.
  for (const Value& v : items) {
    acc += static_cast<std::uint64_t>(v.hash()) * p2;
    acc = std::rotl(acc, 31);
    acc *= p1;
  }
  acc += items.size() ^ (p5 ^ 3527539ull);
  // Keeps a real hash apart from the mark, without which a good tuple could be refused as a key.
  if (acc == kUnhashable) return 1546275796;
  return acc;
}

std::size_t frozenset_hash(const std::vector<Value>& items) {
  // Order-independent, after CPython's frozenset hash.
  std::uint64_t h = 0;
  // XOR makes the order irrelevant, and each hash is scrambled first so that related hashes do not
  // simply cancel. Equal items would cancel out, which is why the caller passes a list without
  // duplicates.
  for (const Value& v : items) {
    auto e = static_cast<std::uint64_t>(v.hash());
    h ^= ((e ^ 89869747ull) ^ (e << 16)) * 3644798167ull;
  }
  h ^= (items.size() + 1) * 1927868237ull;
  h ^= (h >> 11) ^ (h >> 25);
  h = h * 69069u + 907133923ull;
  if (h == kUnhashable) h = 590923713ull;
  return h;
}

// ---- type names and errors -------------------------------------------------------------

const char* builtin_type_name(Type t) {
  switch (t) {
    case Type::kNone:
      return "NoneType";
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kFloat:
      return "float";
    case Type::kStr:
      return "str";
    case Type::kBytes:
      return "bytes";
    case Type::kByteArray:
      return "bytearray";
    case Type::kList:
      return "list";
    case Type::kTuple:
      return "tuple";
    case Type::kSet:
      return "set";
    case Type::kFrozenSet:
      return "frozenset";
    case Type::kDict:
      return "dict";
  }
  return "?";
}

[[noreturn]] void throw_type(std::string_view expected, const Value& got) {
  throw TypeError("expected " + std::string(expected) + ", got " + got.type_name());
}

[[noreturn]] void throw_unhashable(const Value& v) {
  throw TypeError("unhashable type: '" + v.type_name() + "'");
}

// ---- repr helpers ------------------------------------------------------------------------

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
  // Without a precision, to_chars writes the fewest digits that read back as the same double. That
  // is at most 17 digits with sign, point and exponent, far below the buffer's size.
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
  // from_chars accepts a minus sign but no plus sign, so a '+' is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  if (negative) out += '-';
  if (exp10 >= -4 && exp10 < 16) {
    // 0.00012 arrives as digits "12" with exponent -4: three zeros after the point, then the
    // digits.
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += digits;
    } else {
      // For 1500.0 the digits are "15" and the exponent is 3, so four integer digits are due: two
      // zeros and ".0" are added. For 1234.5 the digits "12345" are split after the fourth.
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
  // Python writes at least two exponent digits: 1e-05, 1e+16.
  if (a < 10) out += '0';
  out += std::to_string(a);
}

void append_hex_escape(std::string& out, char prefix, std::uint32_t cp, int width) {
  static const char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  // Writes exactly `width` digits, the highest first, and drops any bits above them. Four are
  // enough for append_quoted(), whose largest escaped code point is U+FEFF.
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

// Code points Python's repr escapes although they are not ASCII: controls, separators and
// format characters that would make a message unreadable. (An approximation of
// str.isprintable() good enough for messages.)
bool unprintable_non_ascii(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0xa0) || cp == 0xad || (cp >= 0x2000 && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 ||
         (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfeff || (cp >= 0xe000 && cp <= 0xf8ff);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  // i must be below s.size(), or the subtraction would wrap. A byte of the form 10xxxxxx cannot
  // start a sequence, and one cut off by the end of the text is refused too.
  if (n == 0 || n > s.size() - i) return 0;
  if (n == 1) {
    cp = b0;
    return 1;
  }
  // The lead byte contributes its low 7 - n bits and each following byte six more. For e2 82 ac
  // the value goes from 0x2 through 0x82 to 0x20ac.
  cp = b0 & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff) return 0;
  return n;
}

void append_quoted(std::string& out, std::string_view s, bool text) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Python's choice: double quotes only when the text holds a single quote and no double one. With
  // both present, single quotes are used and those inside are escaped.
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
      std::size_t n = decode_utf8(s, i, cp);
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
        // The whole sequence has been handled, so the step by one byte at the end of the loop must
        // be skipped.
        i += n;
        continue;
      }
    }
    ++i;
  }
  out += quote;
}

std::string_view short_class_name(const std::string& name) {
  // "collections.OrderedDict" gives "OrderedDict". The result points into `name` and lives only as
  // long as that string.
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
}

// ---- equality ----------------------------------------------------------------------------

thread_local int nested_lookups = 0;

// Limits real recursion. operator== keeps its own work list, but a lookup inside it compares keys
// through keys_equal(), which can enter operator== again on the call stack. Each live guard counts
// one such level for its thread.
struct LookupGuard {
  LookupGuard() {
    if (++nested_lookups > kMaxNestedLookups) {
      // A constructor that throws gets no destructor call, so the count is put back here.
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
  // 2**63 is a double but 2**63 - 1 is not, hence the open upper bound. Converting a value outside
  // this range to int64 would be undefined behaviour.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  // Compared as integers on purpose: 2**53 + 1 turned into a double would round to 2**53 and
  // wrongly match it.
  return static_cast<std::int64_t>(d) == i;
}

// Numeric equality across bool, int (both widths) and float; nullopt if not both numbers.
std::optional<bool> numbers_equal(const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number()) return std::nullopt;
  if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
  if (a.is_float() || b.is_float()) {
    // Sorts the pair into the integer side and the float side, so that one branch serves both
    // argument orders.
    const Value& i = a.is_float() ? b : a;
    double d = a.is_float() ? a.as_float() : b.as_float();
    if (i.is_big_int()) return i.as_big_int().compare(d) == 0;
    return int_equals_double(i.is_bool() ? (i.as_bool() ? 1 : 0) : i.as_int(), d);
  }
  // A big node holds only values outside the int64 range, so a big and a small integer can never
  // be equal.
  if (a.is_big_int() || b.is_big_int()) {
    return a.is_big_int() && b.is_big_int() && a.as_big_int() == b.as_big_int();
  }
  auto as_i = [](const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); };
  return as_i(a) == as_i(b);
}

// The two types that compare by their bytes whichever of them each side is. str is not among them:
// b'a' and 'a' are unequal.
bool is_text_like(Type t) { return t == Type::kBytes || t == Type::kByteArray; }

}  // namespace

// ---- detail ------------------------------------------------------------------------------

namespace detail {

const std::string* intern_class_name(std::string_view name) {
  if (name.empty()) return &kEmptyName;
  NameTable& t = name_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // emplace() leaves an existing entry alone, so a name has one address however often it is asked
  // for. The pointer stays good for the rest of the process.
  return &*t.names.emplace(name).first;
}

const std::string* empty_class_name() noexcept { return &kEmptyName; }

// Has to give what Value::hash() gives for a str with these bytes: Dict's lookup by string_view
// relies on it to find keys without building a Value.
std::size_t text_hash(std::string_view s) noexcept { return seeded_hash(s, process_seed()); }

std::size_t bytes_hash(std::string_view s) noexcept {
  // Another seed, so that a str and a bytes key with the same contents, which are unequal, do not
  // systematically share a hash.
  return seeded_hash(s, process_seed() ^ 0x5bd1e9955bd1e995ull);
}

namespace {

// Tells whether freeing the node can release further nodes. An empty container counts as a leaf,
// which saves it the trip through the work stack.
bool is_leaf(const Node* n) {
  switch (n->type) {
    case Type::kList:
    case Type::kTuple:
      return static_cast<const List*>(n)->empty();
    case Type::kDict:
      return static_cast<const Dict*>(n)->empty();
    case Type::kSet:
    case Type::kFrozenSet:
      return static_cast<const Set*>(n)->empty();
    default:
      return true;
  }
}

}  // namespace

namespace {

// A stack of nodes kept in blocks under 1 KiB, the first one inline. Growing a
// std::vector instead would ask malloc for ever larger blocks, and each such request makes
// glibc consolidate the free lists that the nodes just freed filled up: quadratic work
// when a large value is freed.
class NodeStack {
 public:
  NodeStack() = default;
  NodeStack(const NodeStack&) = delete;
  NodeStack& operator=(const NodeStack&) = delete;
  // Gives back the blocks only; nodes still on the stack are not released.
  ~NodeStack() {
    while (top_ != &first_) {
      Block* b = top_;
      top_ = b->next;
      delete b;
    }
    delete spare_;
  }
  void push(Node* n) {
    if (top_->count == kPerBlock) grow();
    top_->items[top_->count++] = n;
  }
  Node* pop() {
    while (top_->count == 0) {
      if (top_ == &first_) return nullptr;
      Block* b = top_;
      top_ = b->next;
      // Keeps one emptied block at hand. Without it, a stack going back and forth across a block
      // boundary would allocate and free a block each time.
      delete spare_;
      spare_ = b;
    }
    return top_->items[--top_->count];
  }

 private:
  // With 8-byte pointers this makes a block 112 * 8 + 16 = 912 bytes.
  static constexpr std::size_t kPerBlock = 112;
  struct Block {
    Block* next = nullptr;
    std::size_t count = 0;
    Node* items[kPerBlock];
  };
  void grow() {
    Block* b = spare_ != nullptr ? spare_ : new Block;
    spare_ = nullptr;
    b->next = top_;
    b->count = 0;
    top_ = b;
  }

  Block first_;
  Block* top_ = &first_;
  Block* spare_ = nullptr;
};

// Drops one reference; true when it was the last. A count of 1 seen by the holder of that
// reference cannot change under it, which spares the locked instruction in the common case.
bool drop_ref(Node* n) {
  // The acquire load makes other threads' writes to the node visible before it is destroyed. On
  // this path the count stays at 1, which is harmless because the caller must free the node next.
  if (n->refs.load(std::memory_order_acquire) == 1) return true;
  return n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// Destroys one node whose last reference is gone, and puts children that lose their last
// reference, and have children themselves, on `work`.
void free_one(Node* n, NodeStack& work) {
  auto drop = [&work](Value& v) {
    Node* c = ValueAccess::node(v);
    if (c == nullptr) return;
    // Forget the child without touching its count here, then drop the reference.
    new (&v) Value();
    // The slot now holds None, so deleting the container later finds nothing to release. Without
    // that, the vector's destructor would release each child a second time and recurse through the
    // tree.
    if (drop_ref(c)) {
      if (is_leaf(c)) {
        free_one(c, work);  // leaves have no children: no recursion beyond one level
      } else {
        work.push(c);
      }
    }
  };
  switch (n->type) {
    // Only integers outside 64 bits have a node; small ones live in the Value and never get here.
    case Type::kInt:
      delete static_cast<BigIntNode*>(n);
      return;
    case Type::kStr:
    case Type::kBytes:
    case Type::kByteArray:
      delete static_cast<StrNode*>(n);
      return;
    case Type::kList:
    case Type::kTuple: {
      auto* l = static_cast<List*>(n);
      for (Value& v : ValueAccess::items(*l)) drop(v);
      delete l;
      return;
    }
    case Type::kSet:
    case Type::kFrozenSet: {
      auto* s = static_cast<Set*>(n);
      for (Value& v : ValueAccess::items(*s)) drop(v);
      delete s;
      return;
    }
    case Type::kDict: {
      auto* d = static_cast<Dict*>(n);
      for (Dict::Entry& e : ValueAccess::entries(*d)) {
        drop(e.key);
        drop(e.value);
      }
      delete d;
      return;
    }
    default:
      return;
  }
}

}  // namespace

void release(Node* n) noexcept {
  if (!drop_ref(n)) return;
  // Holds the nodes that are dead but not yet destroyed. A list nested a million deep thus uses
  // heap blocks and not a million stack frames.
  NodeStack work;
  free_one(n, work);
  while (Node* next = work.pop()) free_one(next, work);
}

}  // namespace detail

// ---- ValueAccess -------------------------------------------------------------------------

Value ValueAccess::tuple(std::vector<Value> items) {
  auto* l = new List({}, true);
  // The Value owns the node from here on, so an exception in any later step frees it.
  Value v = adopt(l);
  l->hash_ = kUnhashable;
  bool hashable = true;
  for (const Value& item : items) {
    // A nested tuple that holds a list is itself not hashable, so looking one level down is
    // enough.
    if (!item.is_hashable()) {
      hashable = false;
      break;
    }
  }
  l->items_ = std::move(items);
  // Computed once and kept, since a tuple's items are not replaced afterwards. If an item was not
  // hashable the mark stays, and hash() throws when it meets it.
  if (hashable) l->hash_ = tuple_hash(l->items_);
  return v;
}

Value ValueAccess::frozenset(std::vector<Value> items) {
  auto* s = new Set(true);
  Value v = adopt(s);
  s->reserve(items.size());
  // Items are added while the set is still open; it is frozen once complete.
  s->type = Type::kSet;
  // add() drops duplicates and throws TypeError for an unhashable item; `v` then frees the partly
  // filled set.
  for (Value& item : items) s->add(std::move(item));
  s->type = Type::kFrozenSet;
  // Hashes the items that were kept, not those passed in, so {1, 1} and {1} agree.
  s->hash_ = frozenset_hash(s->items_);
  return v;
}

// ---- Value -------------------------------------------------------------------------------

Value::Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}

Value::Value(unsigned long long i) : type_(Type::kInt) {
  u_.i = 0;
  // Values up to 2**63 - 1 stay inline. Larger ones take the way through decimal text, which is
  // always valid digits here, so the result can be dereferenced unchecked.
  if (i <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    u_.i = static_cast<std::int64_t>(i);
    return;
  }
  BigInt b = *BigInt::from_decimal(std::to_string(i));
  *this = Value(std::move(b));
}

Value::Value(std::string text) : type_(Type::kStr) {
  u_.node = new StrNode(Type::kStr, std::move(text));
}
Value::Value(std::string_view text) : Value(std::string(text)) {}
Value::Value(const char* text) : Value(std::string(text)) {}

Value::Value(BigInt i) : type_(Type::kInt) {
  // Keeps the rule that big_ means "outside int64". Equality, is() and truthy() all rely on it: a
  // 5 stored as a big node would not equal a plain 5.
  if (auto small = i.to_int64()) {
    u_.i = *small;
    return;
  }
  big_ = true;
  u_.node = new BigIntNode(std::move(i));
}

namespace {
// The deleter of the shared_ptrs handed out by shared_dict()/shared_list(): it holds one
// reference of the intrusive count.
struct NodeReleaser {
  void operator()(Node* n) const noexcept { detail::release(n); }
};
}  // namespace

Value::Value(const std::shared_ptr<Dict>& d) : Value() {
  if (!d) return;
  // The deleter proves that the pointer came from shared_dict(), so that the node's own count
  // governs its life. A Dict from std::make_shared would otherwise be freed by two owners.
  if (std::get_deleter<NodeReleaser>(d) == nullptr) {
    throw TypeError("a Dict can only be wrapped again when it came from a Value");
  }
  // adopt() takes over a reference without adding one, so the new Value's share is counted first.
  detail::add_ref(d.get());
  *this = ValueAccess::adopt(d.get());
}

Value::Value(const std::shared_ptr<List>& l) : Value() {
  if (!l) return;
  if (std::get_deleter<NodeReleaser>(l) == nullptr) {
    throw TypeError("a List can only be wrapped again when it came from a Value");
  }
  detail::add_ref(l.get());
  *this = ValueAccess::adopt(l.get());
}

Value Value::bytes(std::string data) { return ValueAccess::str_of(Type::kBytes, std::move(data)); }
Value Value::bytearray(std::string data) {
  return ValueAccess::str_of(Type::kByteArray, std::move(data));
}
Value Value::new_list(std::string_view class_name) {
  return ValueAccess::new_list(detail::intern_class_name(class_name));
}
Value Value::new_tuple(std::vector<Value> items) { return ValueAccess::tuple(std::move(items)); }
Value Value::new_dict(std::string_view class_name) {
  return ValueAccess::new_dict(detail::intern_class_name(class_name));
}
Value Value::new_set() { return ValueAccess::adopt(new Set(false)); }
Value Value::new_frozenset(std::vector<Value> items) {
  return ValueAccess::frozenset(std::move(items));
}

std::string Value::type_name() const {
  const std::string& cls = class_name();
  if (!cls.empty()) return cls;
  return builtin_type_name(type_);
}

const std::string& Value::class_name() const noexcept {
  if (type_ == Type::kList || type_ == Type::kTuple) {
    return static_cast<const List*>(u_.node)->class_name();
  }
  if (type_ == Type::kDict) return static_cast<const Dict*>(u_.node)->class_name();
  return kEmptyName;
}

bool Value::is_plain_dict() const noexcept { return is_dict() && class_name().empty(); }

bool Value::is_hashable() const noexcept {
  switch (type_) {
    case Type::kByteArray:
    case Type::kList:
    case Type::kSet:
    case Type::kDict:
      return false;
    // The cached hash already records whether some item was unhashable, so the tuple is not walked
    // again. A frozenset needs no such check, because add() let only hashable items in.
    case Type::kTuple:
      return static_cast<const List*>(u_.node)->hash_ != kUnhashable;
    default:
      return true;
  }
}

bool Value::as_bool() const {
  if (!is_bool()) throw_type("bool", *this);
  return u_.i != 0;
}

std::int64_t Value::as_int() const {
  if (!is_int()) throw_type("int", *this);
  if (big_) throw TypeError("int does not fit in 64 bits: " + repr(80));
  return u_.i;
}

const BigInt& Value::as_big_int() const {
  if (!big_) throw_type("int outside 64 bits", *this);
  return static_cast<const BigIntNode*>(u_.node)->value;
}

double Value::as_float() const {
  if (!is_float()) throw_type("float", *this);
  return u_.d;
}

double Value::as_number() const {
  if (is_float()) return u_.d;
  if (is_bool()) return u_.i != 0 ? 1.0 : 0.0;
  if (!is_int()) throw_type("int or float", *this);
  if (big_) return static_cast<const BigIntNode*>(u_.node)->value.to_double();
  // Integers beyond 2**53 may be rounded here. Equality does not go through this method and stays
  // exact.
  return static_cast<double>(u_.i);
}

const std::string& Value::as_str() const {
  if (!is_str()) throw_type("str", *this);
  return static_cast<const StrNode*>(u_.node)->text;
}

const std::string& Value::as_bytes() const {
  if (!is_bytes() && !is_bytearray()) throw_type("bytes", *this);
  return static_cast<const StrNode*>(u_.node)->text;
}

std::string& Value::as_bytearray() const {
  if (!is_bytearray()) throw_type("bytearray", *this);
  // A mutable reference from a const method: the Value is a handle, and a change to the text is
  // seen through every Value that shares the node. as_list(), as_dict() and as_set() work the same
  // way.
  return static_cast<StrNode*>(u_.node)->text;
}

List& Value::as_list() const {
  if (List* l = list_ptr()) return *l;
  throw_type("list", *this);
}

Dict& Value::as_dict() const {
  if (Dict* d = dict_ptr()) return *d;
  throw_type("dict", *this);
}

Set& Value::as_set() const {
  if (Set* s = set_ptr()) return *s;
  throw_type("set", *this);
}

const std::string* Value::str_ptr() const noexcept {
  return is_str() ? &static_cast<const StrNode*>(u_.node)->text : nullptr;
}

List* Value::list_ptr() const noexcept {
  // Tuples are returned as well; List::require_mutable() is what keeps them from being changed.
  return is_list() || is_tuple() ? static_cast<List*>(u_.node) : nullptr;
}

Dict* Value::dict_ptr() const noexcept { return is_dict() ? static_cast<Dict*>(u_.node) : nullptr; }

Set* Value::set_ptr() const noexcept {
  return is_set() || is_frozenset() ? static_cast<Set*>(u_.node) : nullptr;
}

std::shared_ptr<Dict> Value::shared_dict() const {
  Dict* d = dict_ptr();
  if (d == nullptr) return nullptr;
  // This reference belongs to the shared_ptr, so the dict outlives the last Value if need be.
  // Should the shared_ptr fail to allocate its control block, it runs the deleter and the
  // reference is given back.
  detail::add_ref(d);
  return std::shared_ptr<Dict>(d, NodeReleaser{});
}

std::shared_ptr<List> Value::shared_list() const {
  List* l = list_ptr();
  if (l == nullptr) return nullptr;
  detail::add_ref(l);
  return std::shared_ptr<List>(l, NodeReleaser{});
}

bool Value::truthy() const noexcept {
  switch (type_) {
    case Type::kNone:
      return false;
    case Type::kBool:
      return u_.i != 0;
    case Type::kInt:
      // A big integer is never zero.
      return big_ || u_.i != 0;
    case Type::kFloat:
      // False for both zeros; NaN counts as true, as in Python.
      return u_.d != 0.0;
    case Type::kStr:
    case Type::kBytes:
    case Type::kByteArray:
      return !static_cast<const StrNode*>(u_.node)->text.empty();
    case Type::kList:
    case Type::kTuple:
      return !static_cast<const List*>(u_.node)->empty();
    case Type::kSet:
    case Type::kFrozenSet:
      return !static_cast<const Set*>(u_.node)->empty();
    case Type::kDict:
      return !static_cast<const Dict*>(u_.node)->empty();
  }
  return false;
}

// Python's `is`, except that None, numbers, str and bytes count as the same object when their type
// and contents match. Types must agree, so True is not 1 here although the two are equal.
bool Value::is(const Value& other) const noexcept {
  if (type_ != other.type_ || big_ != other.big_) return false;
  switch (type_) {
    case Type::kNone:
      return true;
    case Type::kBool:
    case Type::kInt:
      if (big_) return u_.node == other.u_.node || as_big_int() == other.as_big_int();
      return u_.i == other.u_.i;
    case Type::kFloat:
      // By bits, which differs from == twice: a NaN is itself, and 0.0 is not -0.0.
      return std::bit_cast<std::uint64_t>(u_.d) == std::bit_cast<std::uint64_t>(other.u_.d);
    case Type::kStr:
    case Type::kBytes:
      return u_.node == other.u_.node || static_cast<const StrNode*>(u_.node)->text ==
                                             static_cast<const StrNode*>(other.u_.node)->text;
    default:
      // Tuples, frozensets and all mutable types are the same only when they share one node.
      return u_.node == other.u_.node;
  }
}

std::size_t Value::hash() const {
  switch (type_) {
    case Type::kNone:
      return 0x27d4eb2f165667c5ull;
    case Type::kBool:
      // True hashes like 1 and False like 0, because they equal those integers and must find the
      // same dict entry.
      return static_cast<std::size_t>(u_.i);
    case Type::kInt:
      if (big_) return static_cast<std::size_t>(as_big_int().python_hash());
      return static_cast<std::size_t>(int_hash(u_.i));
    case Type::kFloat:
      return static_cast<std::size_t>(float_hash(u_.d));
    case Type::kStr:
      return detail::text_hash(static_cast<const StrNode*>(u_.node)->text);
    case Type::kBytes:
      return detail::bytes_hash(static_cast<const StrNode*>(u_.node)->text);
    case Type::kTuple: {
      std::size_t h = static_cast<const List*>(u_.node)->hash_;
      if (h == kUnhashable) {
        throw TypeError("unhashable type: a tuple holding a list, dict, set or bytearray");
      }
      return h;
    }
    case Type::kFrozenSet:
      return static_cast<const Set*>(u_.node)->hash_;
    default:
      throw_unhashable(*this);
  }
}

// Compares two values of any nesting with a list of pairs still to check. The first unequal pair
// ends it with false; an empty list means equal. Pairs point into the operands, so neither may
// change meanwhile.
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
    // Numbers come first because they alone compare across types: 1, 1.0 and True are all equal. A
    // number beside anything else yields nullopt and is settled by the checks below.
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
    // Also decides that a list holding NaN equals itself, although the NaN alone does not.
    if (ValueAccess::node(x) == ValueAccess::node(y)) continue;  // as Python's `is` shortcut
    // Two separate cyclic values would go on producing pairs without end. Depth counts the nesting
    // from the top, not the pairs, so a long flat list does not come near the limit.
    if (p.depth >= kMaxCompareDepth) {
      throw RecursionError("values nested too deeply to compare (cyclic?)");
    }
    std::size_t depth = p.depth + 1;
    if ((tx == Type::kList && ty == Type::kList) || (tx == Type::kTuple && ty == Type::kTuple)) {
      const List& lx = x.as_list();
      const List& ly = y.as_list();
      if (lx.size() != ly.size()) return false;
      // Pushed from the back so that the first items are compared first.
      for (std::size_t i = lx.size(); i-- > 0;) work.push_back({&lx[i], &ly[i], depth});
      continue;
    }
    if (tx == Type::kDict && ty == Type::kDict) {
      const Dict& dx = x.as_dict();
      const Dict& dy = y.as_dict();
      if (dx.size() != dy.size()) return false;
      // Only two dicts that both have a class name compare in order, and the names themselves need
      // not match. With a plain dict on either side, order does not matter.
      if (!dx.class_name().empty() && !dy.class_name().empty()) {
        // Ordered mappings compare in order, like OrderedDict with OrderedDict.
        for (std::size_t i = dx.size(); i-- > 0;) {
          work.push_back({&dx.entries()[i].key, &dy.entries()[i].key, depth});
          work.push_back({&dx.entries()[i].value, &dy.entries()[i].value, depth});
        }
        continue;
      }
      // find() may have to compare keys that are containers, which enters this operator again.
      LookupGuard guard;
      for (const auto& [key, value] : dx) {
        const Value* other = dy.find(key);
        // Sizes are equal and keys are unique, so finding each key of one side in the other is
        // enough. Sets rely on the same argument below.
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
    // Two containers of different kinds, such as a list and a tuple with the same items.
    return false;
  }
  return true;
}

std::string Value::repr(std::size_t max_length) const {
  // An explicit task stack instead of recursion. Containers on the current path are kept
  // in `open` so that a cycle prints as [...] like Python's reprlib guard.
  struct Task {
    enum Kind { kText, kValue, kLeave } kind;
    const Value* value;
    std::string_view text;
  };
  std::string out;
  std::vector<Task> tasks;
  std::unordered_set<const Node*> open;
  tasks.push_back({Task::kValue, this, {}});
  // Tasks keep only a view, so the text must outlive the loop. String literals and interned class
  // names do; a temporary string would not.
  auto push_text = [&tasks](std::string_view t) { tasks.push_back({Task::kText, nullptr, t}); };
  while (!tasks.empty()) {
    if (out.size() > max_length) {
      out.resize(max_length);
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
    // Holds only the containers being printed around this value. One that appears twice side by
    // side is therefore printed in full both times.
    if (open.count(node) != 0) {
      out += is_dict || v.is_set() || v.is_frozenset() ? "{...}" : "[...]";
      continue;
    }
    open.insert(node);
    // Lies below all the tasks of the contents, so it is popped, and the node taken out of `open`,
    // once they are printed.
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
        // Pushed after the key and so printed before it; the first entry gets no separator.
        if (i != 0) push_text(", ");
      }
      push_text("{");
      if (!cls.empty()) {
        push_text("(");
        // A dict {'a': 1} of class "collections.OrderedDict" prints as OrderedDict({'a': 1}).
        push_text(short_class_name(cls));
      }
      continue;
    }
    if (v.is_list() || v.is_tuple()) {
      const List& l = v.as_list();
      bool tuple = v.is_tuple();
      if (!cls.empty()) push_text(")");
      // A tuple of one item needs its comma: (1,).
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
      // "{}" would read as an empty dict, so empty sets print as a call.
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

// ---- hash index shared by Dict and Set ---------------------------------------------------

namespace {

inline bool keys_equal(const Value& a, const Value& b) {
  // The common case first: the same key object (keys shared through a pickle memo), or
  // two texts.
  Node* na = ValueAccess::node(a);
  Node* nb = ValueAccess::node(b);
  // Like the shortcut in operator==: a tuple key that holds NaN is found again through the same
  // node.
  if (na != nullptr && na == nb) return true;
  if (a.is_str() && b.is_str()) {
    return static_cast<const StrNode*>(na)->text == static_cast<const StrNode*>(nb)->text;
  }
  // A str equals no other type, so operator== and its work list can be skipped.
  if (a.is_str() || b.is_str()) return false;
  return a == b;
}

// Small integers hash to themselves and leave the upper 32 bits at zero. The multiplication fills
// that half, which probe() and make_slot() use as a tag.
std::uint64_t spread(std::size_t h) {
  return static_cast<std::uint64_t>(h) * 0x9e3779b97f4a7c15ull;
}

// Finds the slot of `key` or the empty slot where it would go.
template <typename Match>
std::size_t probe(const detail::SlotIndex& index, std::size_t hash, Match match) {
  // The size is a power of two, so the mask replaces a division. Dict and Set keep at least half
  // the slots empty, so the loop below is sure to meet a free one; on a full index it could run
  // forever.
  std::size_t mask = index.size() - 1;
  std::uint64_t s = spread(hash);
  auto tag = static_cast<std::uint32_t>(s >> 32);
  std::size_t i = static_cast<std::size_t>(s) & mask;
  while (true) {
    std::uint64_t slot = index[i];
    if (slot == 0) return i;
    // The tag rules out most foreign keys without touching the entries. Equal tags prove nothing,
    // so match() has the last word.
    if (static_cast<std::uint32_t>(slot >> 32) == tag &&
        match(static_cast<std::size_t>(static_cast<std::uint32_t>(slot)) - 1)) {
      return i;
    }
    i = (i + 1) & mask;
  }
}

std::uint64_t make_slot(std::size_t hash, std::size_t pos) {
  auto tag = static_cast<std::uint32_t>(spread(hash) >> 32);
  // The low half holds the position plus one, because a slot of 0 means empty: position 0 with tag
  // 0 would otherwise vanish. This is also why a table must stay below 2**32 elements.
  return (std::uint64_t{tag} << 32) | static_cast<std::uint64_t>(pos + 1);
}

std::size_t index_size_for(std::size_t n) {
  // Twice the element count, rounded up to a power of two. Nine elements need 18 and get 32 slots;
  // the seventeenth makes 34, more than 32, and leads to a rebuild with 64.
  return std::bit_ceil(std::max<std::size_t>(16, n * 2));
}

// Builds an index for `items` with room for `capacity` of them.
template <typename Items, typename KeyOf>
void rebuild(detail::SlotIndex& index, const Items& items, KeyOf key_of, std::size_t capacity = 0) {
  index.assign(index_size_for(std::max(items.size(), capacity)));
  std::size_t mask = index.size() - 1;
  for (std::size_t pos = 0; pos < items.size(); ++pos) {
    // Every key is hashed again, since slots keep only a part of the hash. The keys are known to
    // differ, so the first free slot is taken without comparing any.
    std::size_t h = key_of(items[pos]).hash();
    std::size_t i = static_cast<std::size_t>(spread(h)) & mask;
    while (index[i] != 0) i = (i + 1) & mask;
    index[i] = make_slot(h, pos);
  }
}

}  // namespace

// ---- List --------------------------------------------------------------------------------

List::List(std::string_view class_name, bool tuple) : Node(tuple ? Type::kTuple : Type::kList) {
  if (tuple) {
    // Marks the tuple unhashable until ValueAccess::tuple() has filled it. The class name is
    // ignored for tuples.
    hash_ = kUnhashable;
  } else {
    class_name_ = detail::intern_class_name(class_name);
  }
}

void List::require_mutable() const {
  if (is_tuple()) throw TypeError("'tuple' object does not support item assignment");
}

Value& List::operator[](std::size_t i) {
  // Throws for a tuple even when the caller only wants to read, as the reference returned could be
  // written to. Reading goes through a const List, as in operator==. The index is not checked
  // here; at() does that.
  require_mutable();
  return items_[i];
}

const Value& List::at(std::size_t i) const {
  if (i >= items_.size()) {
    throw KeyError("index " + std::to_string(i) + " out of range for a list of " +
                   std::to_string(items_.size()));
  }
  return items_[i];
}

void List::push_back(Value v) {
  require_mutable();
  items_.push_back(std::move(v));
}

// Allowed on tuples too, since it changes the capacity and not the contents.
void List::reserve(std::size_t n) { items_.reserve(n); }

void List::clear() {
  require_mutable();
  items_.clear();
}

// ---- Dict --------------------------------------------------------------------------------

Dict::Dict(std::string_view class_name)
    : Node(Type::kDict), class_name_(detail::intern_class_name(class_name)) {}

std::size_t Dict::locate(const Value& key, std::size_t hash) const {
  // Without an index the scan goes by equality alone and `hash` is not used.
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (keys_equal(entries_[i].key, key)) return i;
    }
    return kNotFound;
  }
  std::size_t slot =
      probe(index_, hash, [&](std::size_t pos) { return keys_equal(entries_[pos].key, key); });
  std::uint64_t s = index_[slot];
  // The low half of a slot is the position plus one.
  return s == 0 ? kNotFound : static_cast<std::uint32_t>(s) - 1;
}

// The lookup for text held in no Value. Only str keys can match, and the result is the same as for
// a Value made from the text, without the allocation.
std::size_t Dict::locate(std::string_view text_key) const noexcept {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::string* k = entries_[i].key.str_ptr();
      if (k != nullptr && *k == text_key) return i;
    }
    return kNotFound;
  }
  std::size_t slot = probe(index_, detail::text_hash(text_key), [&](std::size_t pos) {
    const std::string* k = entries_[pos].key.str_ptr();
    return k != nullptr && *k == text_key;
  });
  std::uint64_t s = index_[slot];
  return s == 0 ? kNotFound : static_cast<std::uint32_t>(s) - 1;
}

void Dict::rebuild_index() {
  // Also taken when erase() brings a dict from nine entries down to eight: the index goes and
  // linear search is back.
  if (entries_.size() <= kLinearMax) {
    index_.clear();
    return;
  }
  rebuild(index_, entries_, [](const Entry& e) -> const Value& { return e.key; });
}

void Dict::set(Value key, Value value) {
  if (index_.empty()) {
    // Small dicts are searched linearly and need no hash until they outgrow that.
    if (!key.is_hashable()) throw_unhashable(key);
    for (Entry& e : entries_) {
      if (keys_equal(e.key, key)) {
        // The key already stored stays and only the value changes, as in Python: setting True
        // where 1 is a key leaves 1.
        e.value = std::move(value);
        return;
      }
    }
    entries_.push_back({std::move(key), std::move(value)});
    // The ninth entry brings the first index, which hashes all nine keys.
    if (entries_.size() > kLinearMax) rebuild_index();
    return;
  }
  std::size_t h = key.hash();  // TypeError for an unhashable key
  std::size_t pos = locate(key, h);
  if (pos != kNotFound) {
    entries_[pos].value = std::move(value);
    return;
  }
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw std::length_error("dict too large");
  }
  entries_.push_back({std::move(key), std::move(value)});
  // Keeps the index at most half full. The rebuild covers the entry just added, so nothing more is
  // to be done for it.
  if (entries_.size() * 2 > index_.size()) {
    rebuild_index();
    return;
  }
  // The key is known to be absent, so nothing is compared and the probe stops at the first free
  // slot.
  std::size_t slot = probe(index_, h, [](std::size_t) { return false; });
  index_[slot] = make_slot(h, entries_.size() - 1);
}

Value* Dict::find(const Value& key) {
  // hash() throws TypeError for an unhashable key even when the dict is small or empty, so null
  // always means "not there". The pointer returned is into the vector: adding or erasing an entry
  // can invalidate it.
  std::size_t pos = locate(key, key.hash());
  return pos == kNotFound ? nullptr : &entries_[pos].value;
}

const Value* Dict::find(const Value& key) const { return const_cast<Dict*>(this)->find(key); }

Value* Dict::find(std::string_view text_key) noexcept {
  std::size_t pos = locate(text_key);
  return pos == kNotFound ? nullptr : &entries_[pos].value;
}

const Value* Dict::find(std::string_view text_key) const noexcept {
  return const_cast<Dict*>(this)->find(text_key);
}

Value& Dict::at(const Value& key) {
  if (Value* v = find(key)) return *v;
  throw KeyError(key.repr(200));
}

const Value& Dict::at(const Value& key) const { return const_cast<Dict*>(this)->at(key); }

Value& Dict::at(std::string_view text_key) {
  if (Value* v = find(text_key)) return *v;
  // Goes through a Value so that the message quotes the key just as the overload above does.
  throw KeyError(Value(text_key).repr(200));
}

const Value& Dict::at(std::string_view text_key) const {
  return const_cast<Dict*>(this)->at(text_key);
}

bool Dict::erase(const Value& key) {
  std::size_t pos = locate(key, key.hash());
  if (pos == kNotFound) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  // Erasing moves all later entries down by one, so every stored position after it is stale. This
  // keeps insertion order at the price of linear time per erase.
  rebuild_index();
  return true;
}

void Dict::reserve(std::size_t n) {
  entries_.reserve(n);
  // A dict that will outgrow linear search gets its whole index now, so that filling it
  // hashes every key once instead of again at each rebuild on the way.
  if (n > kLinearMax && index_.size() < index_size_for(n)) {
    rebuild(
        index_, entries_, [](const Entry& e) -> const Value& { return e.key; }, n);
  }
}

void Dict::clear() {
  entries_.clear();
  // Has to go with the entries: slots left behind would point at positions that no longer exist.
  index_.clear();
}

// ---- Set ---------------------------------------------------------------------------------

Set::Set(bool frozen) : Node(frozen ? Type::kFrozenSet : Type::kSet) {}

// Works as Dict::locate() does, with the items themselves as keys.
std::size_t Set::locate(const Value& item, std::size_t hash) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (keys_equal(items_[i], item)) return i;
    }
    return kNotFound;
  }
  std::size_t slot =
      probe(index_, hash, [&](std::size_t pos) { return keys_equal(items_[pos], item); });
  std::uint64_t s = index_[slot];
  return s == 0 ? kNotFound : static_cast<std::uint32_t>(s) - 1;
}

void Set::rebuild_index() {
  if (items_.size() <= kLinearMax) {
    index_.clear();
    return;
  }
  rebuild(index_, items_, [](const Value& v) -> const Value& { return v; });
}

bool Set::add(Value item) {
  if (is_frozen()) throw TypeError("'frozenset' object has no attribute 'add'");
  if (index_.empty()) {
    if (!item.is_hashable()) throw_unhashable(item);
    for (const Value& v : items_) {
      // The item already present is kept, so adding True to a set with 1 changes nothing and
      // returns false.
      if (keys_equal(v, item)) return false;
    }
    items_.push_back(std::move(item));
    if (items_.size() > kLinearMax) rebuild_index();
    return true;
  }
  std::size_t h = item.hash();
  if (locate(item, h) != kNotFound) return false;
  if (items_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw std::length_error("set too large");
  }
  items_.push_back(std::move(item));
  if (items_.size() * 2 > index_.size()) {
    rebuild_index();
    return true;
  }
  std::size_t slot = probe(index_, h, [](std::size_t) { return false; });
  index_[slot] = make_slot(h, items_.size() - 1);
  return true;
}

// Like Dict::find(), throws TypeError for an unhashable item instead of answering false.
bool Set::contains(const Value& item) const { return locate(item, item.hash()) != kNotFound; }

// Sets aside room for the items only. Unlike Dict::reserve() it builds no index, so a growing set
// still rehashes its items at each rebuild.
void Set::reserve(std::size_t n) { items_.reserve(n); }

}  // namespace app::utils
