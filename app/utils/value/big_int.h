// An arbitrary-precision integer, for the Python ints that do not fit in 64 bits.
//
// It holds a sign and a magnitude and does only what a data value needs: conversion from
// and to decimal text and to the little-endian two's-complement bytes a pickle stream
// uses, exact comparison with integers and floats, and Python's numeric hash. There is no
// arithmetic beyond that.
#ifndef SITESHELPER_UTILS_VALUE_BIG_INT_H_
#define SITESHELPER_UTILS_VALUE_BIG_INT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/export.h"

namespace siteshelper::utils {

class SITESHELPER_EXPORT BigInt {
 public:
  BigInt() = default;  // zero
  explicit BigInt(std::int64_t v);

  // Parses an optional '-' followed by one or more ASCII digits, nothing else. Returns
  // nullopt for anything else. Quadratic in the number of digits: bound the length first.
  static std::optional<BigInt> from_decimal(std::string_view text);
  // Little-endian two's complement, as the LONG1/LONG4 opcodes store it; empty is zero.
  static BigInt from_le_bytes(std::string_view bytes);

  std::string to_decimal() const;  // quadratic in the number of digits
  // The shortest little-endian two's complement encoding; zero gives an empty string.
  std::string to_le_bytes() const;

  bool is_negative() const noexcept { return negative_; }
  bool is_zero() const noexcept { return limbs_.empty(); }
  std::size_t bit_length() const noexcept;  // of the magnitude
  std::optional<std::int64_t> to_int64() const noexcept;
  // Nearest double, rounding half to even; +-inf when out of range.
  double to_double() const noexcept;

  // Three-way exact comparisons: negative, zero or positive.
  int compare(const BigInt& other) const noexcept;
  // NaN compares unequal to everything; the result is then 2.
  int compare(double d) const noexcept;

  // Python's hash of an int (the value modulo 2**61 - 1, keeping the sign).
  std::int64_t python_hash() const noexcept;

  friend bool operator==(const BigInt& a, const BigInt& b) noexcept {
    return a.negative_ == b.negative_ && a.limbs_ == b.limbs_;
  }

 private:
  void trim() noexcept;

  bool negative_ = false;
  std::vector<std::uint32_t> limbs_;  // magnitude, least significant first, no leading zeros
};

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_VALUE_BIG_INT_H_
