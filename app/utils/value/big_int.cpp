/*
 * Keeps an integer as a sign plus base-2**32 limbs, lowest first, and converts it to and from
 * text, bytes, int64 and double. The parsers build the limbs in place and finish with trim(),
 * which restores the one form the rest relies on: no zero limb on top, and zero as no limbs with a
 * clear sign. Sizes, bit lengths and equality can then be read straight off the limbs. Comparison
 * with a double turns its integer part into a BigInt and reuses the integer comparison.
 */
#include "app/utils/value/big_int.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace siteshelper::utils {
namespace {

constexpr std::uint32_t kDecimalChunk = 1000000000;  // 10**9, the most that fits a limb
constexpr int kDecimalChunkDigits = 9;
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;

// magnitude = magnitude * mul + add
void mul_add(std::vector<std::uint32_t>& limbs, std::uint32_t mul, std::uint32_t add) {
  std::uint64_t carry = add;
  for (std::uint32_t& limb : limbs) {
    // Cannot overflow: with limb, mul and carry all at 2**32 - 1 the sum is 2**64 - 2**32.
    std::uint64_t t = std::uint64_t{limb} * mul + carry;
    limb = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
}

// magnitude /= div, returning the remainder
std::uint32_t div_small(std::vector<std::uint32_t>& limbs, std::uint32_t div) {
  std::uint64_t rem = 0;
  for (std::size_t i = limbs.size(); i-- > 0;) {
    // rem stays below div, so cur is below div * 2**32 and the quotient fits one limb.
    std::uint64_t cur = (rem << 32) | limbs[i];
    limbs[i] = static_cast<std::uint32_t>(cur / div);
    rem = cur % div;
  }
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  return static_cast<std::uint32_t>(rem);
}

}  // namespace

BigInt::BigInt(std::int64_t v) {
  negative_ = v < 0;
  // Negating through unsigned arithmetic keeps INT64_MIN defined.
  std::uint64_t mag =
      negative_ ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  while (mag != 0) {
    limbs_.push_back(static_cast<std::uint32_t>(mag));
    mag >>= 32;
  }
}

// Without this, "-0" or "007" would parse to limbs or a sign that operator== and is_zero()
// misjudge.
void BigInt::trim() noexcept {
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  if (limbs_.empty()) negative_ = false;
}

std::optional<BigInt> BigInt::from_decimal(std::string_view text) {
  BigInt r;
  if (!text.empty() && text.front() == '-') {
    r.negative_ = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Nine digits need under 30 bits, so a limb per nine digits and one for the rest is enough.
  r.limbs_.reserve(text.size() / 9 + 1);
  // The first chunk takes the odd digits so that every later one has exactly nine.
  std::size_t first = text.size() % kDecimalChunkDigits;
  if (first == 0) first = kDecimalChunkDigits;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = pos == 0 ? first : kDecimalChunkDigits;
    std::uint32_t chunk = 0, scale = 1;
    for (std::size_t i = 0; i < n; ++i) {
      chunk = chunk * 10 + static_cast<std::uint32_t>(text[pos + i] - '0');
      scale *= 10;
    }
    // For "12345678901" the first pass adds 12 with scale 100, and the second computes 12 * 10**9
    // + 345678901.
    mul_add(r.limbs_, scale, chunk);
    pos += n;
  }
  r.trim();
  return r;
}

BigInt BigInt::from_le_bytes(std::string_view bytes) {
  BigInt r;
  if (bytes.empty()) return r;
  r.negative_ = (static_cast<unsigned char>(bytes.back()) & 0x80) != 0;
  r.limbs_.assign((bytes.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
    r.limbs_[i / 4] |= b << (8 * (i % 4));
  }
  if (r.negative_) {
    // Sign-extend the top limb, then negate: magnitude = ~x + 1.
    std::size_t used = bytes.size() % 4;
    // The bytes 00 ff give the limb 0x0000ff00, extended here to 0xffffff00; inverting and adding
    // one leaves 256, so the value is -256.
    if (used != 0) r.limbs_.back() |= ~std::uint32_t{0} << (8 * used);
    std::uint64_t carry = 1;
    for (std::uint32_t& limb : r.limbs_) {
      std::uint64_t t = std::uint64_t{static_cast<std::uint32_t>(~limb)} + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) r.limbs_.push_back(static_cast<std::uint32_t>(carry));
  }
  r.trim();
  return r;
}

std::string BigInt::to_decimal() const {
  // Zero has no limbs and would leave chunks empty, making chunks.back() below undefined.
  if (limbs_.empty()) return "0";
  std::vector<std::uint32_t> work = limbs_;
  std::vector<std::uint32_t> chunks;
  while (!work.empty()) chunks.push_back(div_small(work, kDecimalChunk));
  std::string out = negative_ ? "-" : "";
  out += std::to_string(chunks.back());
  for (std::size_t i = chunks.size() - 1; i-- > 0;) {
    std::string part = std::to_string(chunks[i]);
    // Chunks come lowest first and lose their leading zeros in to_string: 1000000005 splits into 5
    // and 1, and the 5 needs eight zeros before it.
    out.append(kDecimalChunkDigits - part.size(), '0');
    out += part;
  }
  return out;
}

std::size_t BigInt::bit_length() const noexcept {
  if (limbs_.empty()) return 0;
  return 32 * (limbs_.size() - 1) + static_cast<std::size_t>(std::bit_width(limbs_.back()));
}

std::string BigInt::to_le_bytes() const {
  if (limbs_.empty()) return {};
  // As CPython's pickler: (bit_length // 8) + 1 bytes of two's complement, then one 0xff
  // dropped from a negative number when the byte below already carries the sign.
  std::size_t nbytes = bit_length() / 8 + 1;
  std::string out(nbytes, '\0');
  std::uint64_t carry = 1;
  for (std::size_t i = 0; i < nbytes; ++i) {
    // The sign byte can lie past the last limb: a 32-bit magnitude takes five bytes, and the fifth
    // reads as zero.
    std::uint32_t limb = i / 4 < limbs_.size() ? limbs_[i / 4] : 0;
    auto byte = static_cast<std::uint32_t>((limb >> (8 * (i % 4))) & 0xff);
    if (negative_) {
      std::uint32_t t = (~byte & 0xff) + static_cast<std::uint32_t>(carry);
      byte = t & 0xff;
      carry = t >> 8;
    }
    out[i] = static_cast<char>(byte);
  }
  // -128 comes out as 80 ff and shrinks to 80, while -256 is 00 ff and keeps both bytes, since 00
  // alone would read as zero.
  if (negative_ && nbytes > 1 && static_cast<unsigned char>(out[nbytes - 1]) == 0xff &&
      (static_cast<unsigned char>(out[nbytes - 2]) & 0x80) != 0) {
    out.pop_back();
  }
  return out;
}

std::optional<std::int64_t> BigInt::to_int64() const noexcept {
  if (limbs_.size() > 2) return std::nullopt;
  std::uint64_t mag = 0;
  for (std::size_t i = limbs_.size(); i-- > 0;) mag = (mag << 32) | limbs_[i];
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (!negative_) {
    if (mag > kMax) return std::nullopt;
    return static_cast<std::int64_t>(mag);
  }
  // The negative side reaches one further, to 2**63, which the negation below turns into
  // INT64_MIN.
  if (mag > kMax + 1) return std::nullopt;
  return static_cast<std::int64_t>(~mag + 1);
}

double BigInt::to_double() const noexcept {
  std::size_t bits = bit_length();
  if (bits == 0) return 0.0;
  double r;
  if (bits <= 64) {
    std::uint64_t mag = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) mag = (mag << 32) | limbs_[i];
    r = static_cast<double>(mag);
  } else {
    // The top 64 bits, with any lower set bit folded into the lowest one as a sticky bit:
    // the hardware conversion then rounds exactly as an infinitely precise one would.
    std::size_t shift = bits - 64;
    std::uint64_t top = 0;
    bool sticky = false;
    for (std::size_t b = 0; b < 64; ++b) {
      std::size_t src = shift + b;
      if ((limbs_[src / 32] >> (src % 32)) & 1) top |= std::uint64_t{1} << b;
    }
    for (std::size_t i = 0; i < shift / 32 && !sticky; ++i) sticky = limbs_[i] != 0;
    if (!sticky && shift % 32 != 0) {
      sticky = (limbs_[shift / 32] & ((std::uint32_t{1} << (shift % 32)) - 1)) != 0;
    }
    // A double keeps 53 of these 64 bits, so the lowest only decides ties. For 2**64 + 2**11 + 1
    // the top bits alone are exactly halfway and would round down to even; the sticky bit makes
    // them round up.
    if (sticky) top |= 1;
    // Doubles end below 2**1024, so the cutoff loses nothing and keeps shift small enough for int;
    // between the two, ldexp overflows to infinity itself.
    r = bits > 2000 ? std::numeric_limits<double>::infinity()
                    : std::ldexp(static_cast<double>(top), static_cast<int>(shift));
  }
  return negative_ ? -r : r;
}

int BigInt::compare(const BigInt& other) const noexcept {
  if (negative_ != other.negative_) return negative_ ? -1 : 1;
  int mag;
  // With no zero limbs on top, the longer magnitude is the larger.
  if (limbs_.size() != other.limbs_.size()) {
    mag = limbs_.size() < other.limbs_.size() ? -1 : 1;
  } else {
    mag = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      if (limbs_[i] != other.limbs_[i]) {
        mag = limbs_[i] < other.limbs_[i] ? -1 : 1;
        break;
      }
    }
  }
  return negative_ ? -mag : mag;
}

int BigInt::compare(double d) const noexcept {
  if (std::isnan(d)) return 2;
  if (std::isinf(d)) return d > 0 ? -1 : 1;
  // -0.0 counts as non-negative, so it equals zero and lies above any negative value.
  bool d_negative = std::signbit(d) && d != 0.0;
  if (is_zero() || negative_ != d_negative) {
    if (is_zero() && d == 0.0) return 0;
    if (is_zero()) return d_negative ? 1 : -1;
    return negative_ ? -1 : 1;
  }
  // Same sign, both non-zero: compare magnitudes exactly via the integer part of |d|.
  double whole = std::floor(std::fabs(d));
  double frac = std::fabs(d) - whole;
  int e = 0;
  double m = std::frexp(whole, &e);  // whole = m * 2**e, 0.5 <= m < 1
  // Stays zero when |d| is below 1, so a non-zero magnitude compares greater.
  BigInt w;
  if (whole >= 1.0) {
    auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
    int shift = e - 53;
    w = BigInt(static_cast<std::int64_t>(mant));
    if (shift < 0) {
      // Drops only zero bits, as whole is an integer: for 6, m is 0.75 and e is 3, so mant is 6 *
      // 2**50 and shift is -50.
      w = BigInt(static_cast<std::int64_t>(mant >> -shift));
    } else {
      // multiply by 2**shift
      std::vector<std::uint32_t> limbs(static_cast<std::size_t>(shift / 32), 0);
      limbs.insert(limbs.end(), w.limbs_.begin(), w.limbs_.end());
      w.limbs_ = std::move(limbs);
      // Whole limbs were shifted in as zeros above, leaving at most 31 doublings: 2**100 has shift
      // 48, so one zero limb and 16 doublings.
      for (int i = 0; i < shift % 32; ++i) mul_add(w.limbs_, 2, 0);
    }
  }
  BigInt mag_this = *this;
  mag_this.negative_ = false;
  int c = mag_this.compare(w);
  // Equal integer parts leave the fraction to decide: 6 is below 6.5, and the sign flip below puts
  // -6 above -6.5.
  if (c == 0 && frac > 0.0) c = -1;
  return negative_ ? -c : c;
}

std::int64_t BigInt::python_hash() const noexcept {
  std::uint64_t h = 0;
  for (std::size_t i = limbs_.size(); i-- > 0;) {
    // h * 2**32 + limb modulo 2**61 - 1, using 2**61 == 1: the bits shifted past 61 wrap.
    h = ((h & ((std::uint64_t{1} << 29) - 1)) << 32) + (h >> 29) + limbs_[i];
    while (h >= kHashModulus) h -= kHashModulus;
  }
  auto r = static_cast<std::int64_t>(h);
  if (negative_) r = -r;
  // CPython reserves -1 as the error result of a hash function, so -1 hashes to -2 there too.
  return r == -1 ? -2 : r;
}

}  // namespace siteshelper::utils
