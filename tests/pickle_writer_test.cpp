// The writer's own behaviour; its streams loading in CPython is in pickle_cpython_test.
#include <gtest/gtest.h>

#include <string>

#include "app/utils/pickle/pickle.h"
#include "tests/support/canonical.h"

namespace {

using app::utils::Value;
using app::utils::pickle::dumps;
using app::utils::pickle::loads;
using sites_test::canonical;

Value sample() {
  Value shared = Value::new_list();
  shared.as_list().push_back("shared");
  Value d = Value::new_dict();
  d.as_dict().set("a", shared);
  d.as_dict().set("b", shared);
  Value seq = Value::new_list("ruamel.yaml.comments.CommentedSeq");
  for (int i = 0; i < 2500; ++i) seq.as_list().push_back(std::int64_t{i} * 1000003);
  d.as_dict().set("seq", seq);
  Value set = Value::new_set();
  set.as_set().add(Value::new_tuple({1, "x"}));
  d.as_dict().set(Value::new_frozenset({1, 2}), set);
  d.as_dict().set("bytes", Value::bytes(std::string(70000, '\xff')));  // spans frames
  d.as_dict().set("ba", Value::bytearray(std::string("\x00\x01", 2)));
  d.as_dict().set(
      Value(*app::utils::BigInt::from_decimal("-340282366920938463463374607431768211456")),
      Value::new_dict("collections.OrderedDict"));
  return d;
}

TEST(PickleWriter, EveryProtocolReadsBackEqualWithSharingKept) {
  Value v = sample();
  for (int protocol = 2; protocol <= 5; ++protocol) {
    SCOPED_TRACE(protocol);
    Value back = loads(dumps(v, protocol));
    EXPECT_EQ(canonical(back), canonical(v));
    EXPECT_TRUE(back.as_dict().at("a").is(back.as_dict().at("b")));
  }
}

TEST(PickleWriter, RefusesWhatNoReaderWouldTake) {
  Value cyclic = Value::new_list();
  cyclic.as_list().push_back(cyclic);
  EXPECT_THROW(dumps(cyclic), std::invalid_argument);
  cyclic.as_list().clear();

  Value deep = Value::new_list();
  Value cur = deep;
  for (int i = 0; i < 1000; ++i) {
    Value next = Value::new_list();
    cur.as_list().push_back(next);
    cur = next;
  }
  EXPECT_THROW(dumps(deep), std::invalid_argument);  // 1001 levels
  EXPECT_THROW(dumps(Value("\xff")), std::invalid_argument);
  EXPECT_THROW(dumps(Value::new_dict("NoModule")), std::invalid_argument);
  EXPECT_THROW(dumps(Value(), 1), std::invalid_argument);
  EXPECT_THROW(dumps(Value(), 6), std::invalid_argument);
}

}  // namespace
