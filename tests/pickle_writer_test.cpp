// The writer's own behaviour; its streams loading in CPython is in pickle_cpython_test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/utils/pickle/pickle.h"
#include "tests/support/canonical.h"
#include "tests/support/errors.h"

namespace {

using sites_test::canonical;
using sites_test::ThrowsWhat;
using sites_test::ThrowsWhere;
using siteshelper::utils::Value;
using siteshelper::utils::pickle::dumps;
using siteshelper::utils::pickle::loads;

// Builds one value that mixes shared, nested, named-class and large parts, so that a single round
// trip exercises many kinds of value together. The same list goes in under both "a" and "b", which
// gives the caller an identity to check after loading.
Value sample() {
  Value shared = Value::new_list();
  shared.as_list().push_back("shared");
  Value d = Value::new_dict();
  d.as_dict().set("a", shared);
  d.as_dict().set("b", shared);
  Value seq = Value::new_list("ruamel.yaml.comments.CommentedSeq");
  // The multiplication is done in 64 bits because the products outgrow a 32-bit int: 2148 *
  // 1000003 is 2148006444, above 2147483647. The items therefore cover both small and wider
  // integers.
  for (int i = 0; i < 2500; ++i) seq.as_list().push_back(std::int64_t{i} * 1000003);
  d.as_dict().set("seq", seq);
  Value set = Value::new_set();
  set.as_set().add(Value::new_tuple({1, "x"}));
  d.as_dict().set(Value::new_frozenset({1, 2}), set);
  d.as_dict().set("bytes", Value::bytes(std::string(70000, '\xff')));  // spans frames
  // The explicit length 2 keeps the leading zero byte; without it the literal would end there and
  // give an empty string.
  d.as_dict().set("ba", Value::bytearray(std::string("\x00\x01", 2)));
  // The key is -(2**128), which needs 17 bytes in two's complement and so fits no built-in 64-bit
  // integer.
  d.as_dict().set(
      Value(*siteshelper::utils::BigInt::from_decimal("-340282366920938463463374607431768211456")),
      Value::new_dict("collections.OrderedDict"));
  return d;
}

TEST(PickleWriter, EveryProtocolReadsBackEqualWithSharingKept) {
  Value v = sample();
  for (int protocol = 2; protocol <= 5; ++protocol) {
    SCOPED_TRACE(protocol);
    Value back = loads(dumps(v, protocol));
    EXPECT_EQ(canonical(back), canonical(v));
    // Compares identity, so two equal but separate lists would fail here.
    EXPECT_TRUE(back.as_dict().at("a").is(back.as_dict().at("b")));
  }
}

// Values that contain themselves are written through the memo, as CPython writes them: a
// list or dict before its items, a tuple met again inside itself written there once more.
TEST(PickleWriter, ValuesThatContainThemselvesReadBack) {
  Value list = Value::new_list();
  list.as_list().push_back(list);
  Value dict = Value::new_dict();
  Value inner = Value::new_list();
  // The tuple takes inner while it is still empty; the pushes below show through it because both
  // handles refer to one list. That closes one cycle through the tuple and another through the
  // dict.
  dict.as_dict().set("t", Value::new_tuple({inner, 1}));
  inner.as_list().push_back(dict.as_dict().at("t"));
  inner.as_list().push_back(dict);
  for (int protocol = 2; protocol <= 5; ++protocol) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(loads(dumps(list, protocol)).repr(), "[[...]]");
    Value back = loads(dumps(dict, protocol));
    EXPECT_EQ(back.repr(), "{'t': ([(...), {...}], 1)}");
    const Value& t = back.as_dict().at("t");
    EXPECT_TRUE(t.as_list().at(0).as_list().at(0).is(t));  // the same tuple, not a copy of it
  }
  list.as_list().clear();  // built through the API: the cycles must be broken by hand
  inner.as_list().clear();
}

TEST(PickleWriter, RefusesWhatNoReaderWouldTake) {
  Value deep = Value::new_list();
  Value cur = deep;
  for (int i = 0; i < 1000; ++i) {
    Value next = Value::new_list();
    cur.as_list().push_back(next);
    // Moves only the handle one level down; deep still refers to the outermost list.
    cur = next;
  }
  const std::string refused = "cannot write the value as a pickle stream: ";
  EXPECT_THAT(
      [&] { dumps(deep); },  // 1001 levels
      ThrowsWhat<std::invalid_argument>(refused + "containers nested deeper than 1000 levels"));
  EXPECT_THAT([&] { dumps(Value("\xff")); },
              ThrowsWhere<std::invalid_argument>(refused + "a str that is not valid UTF-8: "));
  EXPECT_THAT([&] { dumps(Value::new_dict("NoModule")); },
              ThrowsWhat<std::invalid_argument>(
                  refused + "the class name 'NoModule' is not of the form module.name"));
  // The nearest values outside the accepted range, with a plain None so that only the protocol can
  // be the cause.
  for (int protocol : {1, 6}) {
    EXPECT_THAT([&] { dumps(Value(), protocol); },
                ThrowsWhat<std::invalid_argument>("pickle protocol " + std::to_string(protocol) +
                                                  " is not supported for writing (2 to 5 are)"));
  }
}

}  // namespace
