// Hashing: Python's numeric hash for numbers, so that equal numbers hash alike, and a
// process-seeded hash for text and bytes.
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "app/utils/value/hash_internal.h"
#include "app/utils/value/node_internal.h"
#include "app/utils/value/value.h"

namespace siteshelper::utils {

using detail::BigIntNode;
using detail::StrNode;

namespace {

// Computes the hashes behind dict and set lookups, with Value::hash as the entry point that picks
// a scheme by type. Numbers go through int_hash and float_hash, which reduce modulo this constant
// so that 1, 1.0 and True agree. Text and bytes go through seeded_hash with a seed fixed for the
// process, and the result is cached in the node. Tuples and frozensets only return a stored hash;
// tuple_hash and frozenset_hash combine the item hashes into one.
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;

// The static is initialised once, even under concurrent first calls. The value must not change
// afterwards, because text nodes keep hashes made from it.
std::uint64_t process_seed() {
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
  // Copying through memcpy allows p to be unaligned.
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint64_t seeded_hash(std::string_view s, std::uint64_t seed) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull;
  const char* p = s.data();
  std::size_t n = s.size();
  // The full length enters here, so inputs differing only in trailing zero bytes start from
  // different states.
  std::uint64_t h = seed ^ mix(seed ^ k0, n ^ k1);
  while (n >= 16) {
    h = mix(load64(p) ^ k1 ^ h, load64(p + 8) ^ k0);
    p += 16;
    n -= 16;
  }
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load64(p);
    // The two loads overlap unless n is 8: for 11 bytes left they cover bytes 0-7 and 3-10, so
    // nothing past the end is read.
    b = load64(p + n - 8);
  } else if (n > 0) {
    std::memcpy(&a, p, n);
  }
  return mix(h ^ a ^ k0, b ^ k1 ^ n);
}

std::int64_t int_hash(std::int64_t v) {
  // Python: the value modulo 2**61 - 1 with the sign kept, -1 becoming -2.
  std::uint64_t mag = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  // For the minimum int64 the magnitude is 2**63, which leaves 4, so the result is -4.
  auto h = static_cast<std::int64_t>(mag % kHashModulus);
  if (v < 0) h = -h;
  return h == -1 ? -2 : h;
}

std::int64_t float_hash(double v) {
  // The shift clears the top bit, so the result is never negative and cannot be -1.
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
  while (m != 0.0) {
    // Rotating within 61 bits multiplies by 2**28, since 2**61 is 1 under this modulus.
    x = ((x << 28) & kHashModulus) | x >> (61 - 28);
    m *= 268435456.0;  // 2**28
    e -= 28;
    auto y = static_cast<std::uint64_t>(m);
    m -= static_cast<double>(y);
    x += y;
    // One subtraction is enough: x is at most the modulus and y is below 2**28.
    if (x >= kHashModulus) x -= kHashModulus;
  }
  // Brings the exponent into 0..60, also when negative. For 0.5 the loop leaves x = 2**27 and e =
  // -28, which becomes 33, giving 2**60.
  e = e >= 0 ? e % 61 : 60 - ((-1 - e) % 61);
  x = ((x << e) & kHashModulus) | x >> (61 - e);
  auto h = static_cast<std::int64_t>(x) * sign;
  return h == -1 ? -2 : h;
}

}  // namespace

namespace detail {

std::size_t tuple_hash(const std::vector<Value>& items) {
  // CPython's xxHash-based tuple hash over the items' hashes.
  constexpr std::uint64_t p1 = 11400714785074694791ull, p2 = 14029467366897019727ull,
                          p5 = 2870177450012600261ull;
  std::uint64_t acc = p5;
  for (const Value& v : items) {
    // An unhashable item makes hash() throw, and the exception passes to the caller.
    acc += static_cast<std::uint64_t>(v.hash()) * p2;
    acc = std::rotl(acc, 31);
    acc *= p1;
  }
  acc += items.size() ^ (p5 ^ 3527539ull);
  // Keeps the sentinel free to mean "unhashable" in a tuple's hash slot.
  if (acc == kUnhashable) return 1546275796;
  return acc;
}

std::size_t frozenset_hash(const std::vector<Value>& items) {
  // Order-independent, after CPython's frozenset hash.
  std::uint64_t h = 0;
  for (const Value& v : items) {
    auto e = static_cast<std::uint64_t>(v.hash());
    // XOR makes the order irrelevant, but two equal items would cancel out, so items must be
    // distinct.
    h ^= ((e ^ 89869747ull) ^ (e << 16)) * 3644798167ull;
  }
  h ^= (items.size() + 1) * 1927868237ull;
  h ^= (h >> 11) ^ (h >> 25);
  h = h * 69069u + 907133923ull;
  if (h == kUnhashable) h = 590923713ull;
  return h;
}

std::size_t text_hash(std::string_view s) noexcept { return seeded_hash(s, process_seed()); }

std::uint64_t index_seed() noexcept {
  static const std::uint64_t seed = process_seed() * 0x9e3779b97f4a7c15ull + 1;
  return seed;
}

std::size_t bytes_hash(std::string_view s) noexcept {
  return seeded_hash(s, process_seed() ^ 0x5bd1e9955bd1e995ull);
}

}  // namespace detail

using detail::kUnhashable;
using detail::throw_unhashable;

std::size_t Value::hash() const {
  switch (type_) {
    case Type::kNone:
      return 0x27d4eb2f165667c5ull;
    case Type::kBool:
      // Gives 0 or 1, matching int_hash for those integers.
      return static_cast<std::size_t>(u_.i);
    case Type::kInt:
      if (big_) return static_cast<std::size_t>(as_big_int().python_hash());
      return static_cast<std::size_t>(int_hash(u_.i));
    case Type::kFloat:
      return static_cast<std::size_t>(float_hash(u_.d));
    case Type::kStr:
    case Type::kBytes: {
      const auto* s = static_cast<const StrNode*>(u_.node);
      std::size_t h = s->hash.load(std::memory_order_relaxed);
      if (h != 0) return h;
      h = type_ == Type::kStr ? detail::text_hash(s->text) : detail::bytes_hash(s->text);
      s->hash.store(h, std::memory_order_relaxed);  // a hash of 0 is simply made again
      return h;
    }
    case Type::kTuple: {
      std::size_t h = static_cast<const List*>(u_.node)->hash_;
      // A tuple with an unhashable item can exist; the error is raised only when its hash is asked
      // for.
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

}  // namespace siteshelper::utils
