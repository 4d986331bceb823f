/*
 * Checks the budget that stops small data with shared parts from expanding into a huge output. The
 * first two tests charge a budget directly, through try_charge, which returns false on refusal,
 * and charge, which throws an ExpansionError naming the limit and the place. The others let
 * charge_expanded walk a Value, counting a shared part each time it is reached, and compare the
 * total or the error. A budget keeps its running total between charges, so each scenario starts
 * with a new one.
 */
#include "app/utils/expansion_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "app/utils/value/big_int.h"
#include "app/utils/value/value.h"
#include "tests/support/errors.h"

namespace siteshelper::utils {
namespace {

using sites_test::ThrowsWhat;

TEST(ExpansionBudget, CountsValuesAndBytesAndSaturates) {
  // Both limits are inclusive: 1 value and 4 bytes, then 2 values and 6 bytes, reach exactly 3 and
  // 10 and are accepted. One more value is refused, and after that even an empty charge is.
  ExpansionBudget budget({.max_values = 3, .max_bytes = 10});
  EXPECT_TRUE(budget.try_charge(Expansion::scalar(4)));
  EXPECT_TRUE(budget.try_charge({2, 6}));
  EXPECT_EQ(budget.used(), (Expansion{3, 10}));
  EXPECT_FALSE(budget.try_charge(Expansion::scalar()));
  EXPECT_FALSE(budget.try_charge({0, 0}));  // stays spent

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Plain 64-bit addition would wrap these sums to 3 and 4, making a huge expansion look tiny.
  // Both must stop at the maximum instead.
  Expansion huge{kMax - 1, kMax};
  huge += Expansion{5, 5};
  EXPECT_EQ(huge, (Expansion{kMax, kMax}));
}

TEST(ExpansionBudget, ErrorNamesTheLimitAndThePlace) {
  struct Case {
    Expansion charge;
    ExpansionLimit which;
    std::string text;
  };
  // Each case goes over one limit only, on top of the {1, 1} charged first: 5 values with 1 byte,
  // then 2 values with 12 bytes.
  for (const Case& c :
       {Case{{4, 0}, ExpansionLimit::kValues, "more than 3 values (limit max_values)"},
        Case{{1, 11}, ExpansionLimit::kBytes, "more than 10 bytes"}}) {
    ExpansionBudget budget({.max_values = 3, .max_bytes = 10});
    bool where_called = false;
    // The place may be a callable, which runs only when an error needs it. Callers can thus pass a
    // costly description without paying for it on charges that fit.
    budget.charge({1, 1}, [&] {
      where_called = true;
      return "nowhere";
    });
    EXPECT_FALSE(where_called);
    try {
      budget.charge(c.charge, "books.yaml:3:5");
      FAIL() << "no error";
    } catch (const ExpansionError& e) {
      EXPECT_EQ(e.which(), c.which);
      EXPECT_EQ(e.where(), "books.yaml:3:5");
      EXPECT_TRUE(std::string(e.what()).starts_with("books.yaml:3:5: the data would expand to"))
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// A list of two references to the level below, `levels` deep, over one text.
Value doubling(int levels, const std::string& leaf) {
  Value v(leaf);
  for (int i = 0; i < levels; ++i) {
    Value list = Value::new_list();
    list.as_list().push_back(v);
    list.as_list().push_back(v);
    // Both slots refer to the same value, so memory grows by one list per level while the expanded
    // size doubles.
    v = list;
  }
  return v;
}

TEST(ExpansionBudget, ValueWalkCountsSharedPartsEveryTime) {
  ExpansionBudget budget;
  // 2^10 texts of 3 bytes and 2^10 - 1 lists.
  EXPECT_EQ(charge_expanded(doubling(10, "abc"), budget, "here"), (Expansion{2047, 3072}));

  Value mixed = Value::new_dict();
  mixed.as_dict().set(Value("k"), Value::bytes("12345"));
  // 10^40 needs 133 bits, which round up to 17 bytes. The total of 23 is 1 + 5 + 17, so the small
  // integer key adds a value but no bytes.
  mixed.as_dict().set(Value(1), Value(BigInt::from_decimal("1" + std::string(40, '0')).value()));
  ExpansionBudget second;
  // The dict, two keys, two values; "k", 5 bytes and the 133-bit integer's 17 bytes.
  EXPECT_EQ(charge_expanded(mixed, second, "here"), (Expansion{5, 23}));
}

TEST(ExpansionBudget, ValueWalkRefusesBombsQuicklyAndCycles) {
  // 2^60 copies: refused long before a copy could be made, in both measures.
  ExpansionBudget values;
  EXPECT_THAT([&] { charge_expanded(doubling(60, ""), values, "JSON output"); },
              ThrowsWhat<ExpansionError>(
                  "JSON output: the data would expand to more than 67108864 values (limit "
                  "max_values), counting each shared part every time it appears"));
  // 2^8 texts of 10 bytes make 2560 bytes, over the limit of 1000, while the 511 values stay far
  // below theirs. Only the byte limit can be the one reported.
  ExpansionBudget bytes({.max_values = 1'000'000, .max_bytes = 1000});
  try {
    charge_expanded(doubling(8, std::string(10, 'x')), bytes, "JSON output");
    FAIL() << "no error";
  } catch (const ExpansionError& e) {
    EXPECT_EQ(e.which(), ExpansionLimit::kBytes);
  }

  Value cycle = Value::new_list();
  // Expanding this list would never end, so the budget is what stops the walk. The error then adds
  // to the place that the value contains itself.
  cycle.as_list().push_back(cycle);
  ExpansionBudget any;
  EXPECT_THAT([&] { charge_expanded(cycle, any, "here"); },
              ThrowsWhat<ExpansionError>(
                  "here (the value contains itself): the data would expand to more than 67108864 "
                  "values (limit max_values), counting each shared part every time it appears"));
  // The list holds a counted reference to itself, which would keep it alive after the test.
  cycle.as_list().clear();  // let it go
}

}  // namespace
}  // namespace siteshelper::utils
