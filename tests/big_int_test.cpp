/*
 * Checks arbitrary-size integers against fixed expectations in three forms: two's complement
 * bytes, decimal text and doubles. Most values start as decimal text through from_decimal, whose
 * result is empty for bad text, so the byte and float checks also rest on the parsing that the
 * strict-text test covers. The tests share no state and can run in any order.
 */
#include "app/utils/value/big_int.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/utils/string_utils.h"
#include "tests/support/canonical.h"

namespace {

using siteshelper::utils::BigInt;

TEST(BigInt, TwoComplementBytesMatchCPython) {
  // CPython's pickle.encode_long for each value.
  const std::pair<const char*, const char*> cases[] = {
      {"0", ""},
      {"1", "01"},
      {"127", "7f"},
      {"128", "8000"},
      {"255", "ff00"},
      {"256", "0001"},
      {"-1", "ff"},
      {"-128", "80"},
      {"-129", "7fff"},
      {"-256", "00ff"},
      {"-32768", "0080"},
      {"9223372036854775808", "000000000000008000"},
      {"-9223372036854775809", "ffffffffffffff7fff"},
      {"18446744073709551616", "000000000000000001"},
      {"-18446744073709551616", "0000000000000000ff"},
  };
  // Each row is checked both ways. The lowest byte comes first and the top bit of the last byte is
  // the sign, so 128 needs 8000 (80 alone is -128).
  for (const auto& [decimal, bytes] : cases) {
    SCOPED_TRACE(decimal);
    BigInt v = *BigInt::from_decimal(decimal);
    EXPECT_EQ(siteshelper::utils::to_hex(v.to_le_bytes()), bytes);
    BigInt back = BigInt::from_le_bytes(sites_test::from_hex(bytes));
    EXPECT_EQ(back.to_decimal(), decimal);
  }
}

TEST(BigInt, DecimalTextIsStrict) {
  std::string long_number(4300, '7');
  EXPECT_EQ(BigInt::from_decimal(long_number)->to_decimal(), long_number);
  EXPECT_EQ(BigInt::from_decimal("-000")->to_decimal(), "0");
  for (const char* bad : {"", "-", "+1", " 1", "1_0", "0x1", "1e3"}) {
    EXPECT_FALSE(BigInt::from_decimal(bad).has_value()) << bad;
  }
  EXPECT_EQ(BigInt::from_decimal("-9223372036854775808")->to_int64(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(BigInt::from_decimal("9223372036854775808")->to_int64().has_value());
}

TEST(BigInt, ComparesWithFloatsExactly) {
  BigInt two64 = *BigInt::from_decimal("18446744073709551616");
  BigInt two64_plus_one = *BigInt::from_decimal("18446744073709551617");
  EXPECT_EQ(two64.compare(18446744073709551616.0), 0);
  EXPECT_EQ(two64_plus_one.compare(18446744073709551616.0), 1);  // the float rounds, we do not
  EXPECT_EQ(two64.compare(18446744073709551616.5), 0);           // that float is 2**64 too
  // Rounding -2.5 down to -3 first would make these equal.
  EXPECT_EQ(BigInt(-3).compare(-2.5), -1);
  EXPECT_EQ(BigInt(2).compare(std::numeric_limits<double>::infinity()), -1);
  // 2 stands for unordered: a NaN is neither below, equal nor above.
  EXPECT_EQ(BigInt(2).compare(std::nan("")), 2);
  // Round half to even: 2**64 + 2**11 is exactly between two doubles, one more is above.
  EXPECT_EQ(BigInt::from_decimal("18446744073709553664")->to_double(), 18446744073709551616.0);
  // Doubles just above 2**64 are 4096 apart, so 2049 over rounds up to 2**64 + 4096.
  EXPECT_EQ(BigInt::from_decimal("18446744073709553665")->to_double(),
            std::ldexp(1.0000000000000002, 64));
  EXPECT_TRUE(std::isinf(BigInt::from_decimal("-" + std::string(400, '9'))->to_double()));
}

}  // namespace
