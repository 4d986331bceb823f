// Values a pickle load builds belong to the load as a whole (app/utils/value/value.h, "Memory
// of loaded values"): parts kept after the load, values stored into loaded containers and
// parts of a load stored elsewhere must all stay valid, and everything must be freed in
// the end. Run under AddressSanitizer (a use after free fails) and LeakSanitizer (a load
// kept alive by a reference that should not count fails at exit), and under
// ThreadSanitizer for the copies made on several threads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/utils/pickle/pickle.h"
#include "tests/support/errors.h"

namespace {

using sites_test::ThrowsWhat;
using siteshelper::utils::Value;
using siteshelper::utils::pickle::dumps;
using siteshelper::utils::pickle::loads;

// {"inner": [1, "text"], "other": {"k": "v"}, "n": 5}, as the writer writes it.
Value sample_load() {
  Value d = Value::new_dict();
  Value inner = Value::new_list();
  inner.as_list().push_back(1);
  inner.as_list().push_back("text");
  d.as_dict().set("inner", inner);
  Value other = Value::new_dict();
  other.as_dict().set("k", "v");
  d.as_dict().set("other", other);
  d.as_dict().set("n", 5);
  return loads(dumps(d));
}

// l = [l, [1, 2]]: a load that contains itself.
Value cyclic_load() {
  Value l = Value::new_list();
  l.as_list().push_back(l);
  Value tail = Value::new_list();
  tail.as_list().push_back(1);
  tail.as_list().push_back(2);
  l.as_list().push_back(tail);
  Value loaded = loads(dumps(l));
  l.as_list().clear();  // the one built here is counted and would never be freed
  return loaded;
}

TEST(LoadedValues, PartsOutliveTheirLoad) {
  Value inner, key;
  {
    Value whole = sample_load();
    inner = whole.as_dict().at("inner");
    key = whole.as_dict().entries()[0].key;
  }
  EXPECT_EQ(inner.repr(), "[1, 'text']");
  EXPECT_EQ(key.as_str(), "inner");

  Value tail;
  { tail = cyclic_load().as_list().at(1); }
  EXPECT_EQ(tail.repr(), "[1, 2]");
  Value whole = cyclic_load();
  Value self = whole.as_list().at(0);
  whole = Value();
  EXPECT_EQ(self.repr(), "[[...], [1, 2]]");
}

// Each case mutates a fresh load, drops the load's own reference, checks what is kept and
// drops the rest.
TEST(LoadedValues, MutationStaysSound) {
  struct Case {
    const char* what;
    std::function<Value(Value& load)> mutate;  // returns what it keeps
    const char* kept;
  };
  const Case cases[] = {
      {"a borrowed slot overwritten with a fresh value",
       [](Value& load) {
         load.as_dict().at("inner") = Value("fresh");
         return load.as_dict().at("other");
       },
       "{'k': 'v'}"},
      {"a borrowed slot overwritten with another part of the load",
       [](Value& load) {
         load.as_dict().at("inner") = load.as_dict().at("other");
         load.as_dict().set("n", load.as_dict().at("other"));
         return load;
       },
       "{'inner': {'k': 'v'}, 'other': {'k': 'v'}, 'n': {'k': 'v'}}"},
      {"an erased entry kept",
       [](Value& load) {
         Value kept = load.as_dict().at("inner");
         load.as_dict().erase(Value("inner"));
         load.as_dict().erase(Value("n"));
         return kept;
       },
       "[1, 'text']"},
      {"a part moved out of its slot",
       [](Value& load) { return std::move(load.as_dict().at("other")); }, "{'k': 'v'}"},
      {"two slots swapped",
       [](Value& load) {
         std::swap(load.as_dict().at("inner"), load.as_dict().at("other"));
         return load;
       },
       "{'inner': {'k': 'v'}, 'other': [1, 'text'], 'n': 5}"},
      {"an outside value stored in a loaded container",
       [](Value& load) {
         Value fresh = Value::new_list();
         fresh.as_list().push_back("mine");
         load.as_dict().at("inner").as_list().push_back(fresh);
         load.as_dict().set("fresh", fresh);
         return load.as_dict().at("inner");
       },
       "[1, 'text', ['mine']]"},
      {"a part stored again in its own load, then the load grown",
       [](Value& load) {
         Value inner = load.as_dict().at("inner");
         for (int i = 0; i < 100; ++i) inner.as_list().push_back(load.as_dict().at("other"));
         load.as_dict().set("again", load.as_dict().at("other"));
         Value n = load.as_dict().at("inner").as_list().at(100);
         return n;
       },
       "{'k': 'v'}"},
      {"a part stored in a fresh container",
       [](Value& load) {
         Value fresh = Value::new_dict();
         fresh.as_dict().set("from load", load.as_dict().at("inner"));
         return fresh;
       },
       "{'from load': [1, 'text']}"},
      {"a part stored in another load",
       [](Value& load) {
         Value other = sample_load();
         other.as_dict().set("from the first", load.as_dict().at("other"));
         other.as_dict().at("from the first").as_dict().set("k", "changed");
         return other.as_dict().at("from the first");
       },
       "{'k': 'changed'}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value load = sample_load();
    Value kept = c.mutate(load);
    load = Value();
    EXPECT_EQ(kept.repr(), c.kept);
  }
}

// As in Python: a value that contains itself equals itself (the identity shortcut), two
// distinct ones cannot be compared, and a tuple on a cycle holds a list, so it has no hash.
TEST(LoadedValues, ValuesThatContainThemselvesCompareAsInPython) {
  Value a = cyclic_load(), b = cyclic_load();
  EXPECT_TRUE(a == a);
  EXPECT_THAT([&] { (void)(a == b); }, ThrowsWhat<siteshelper::utils::RecursionError>(
                                           "values nested too deeply to compare (cyclic?)"));
  Value list = Value::new_list();
  Value tuple = Value::new_tuple({list});
  list.as_list().push_back(tuple);
  Value loaded = loads(dumps(tuple));
  list.as_list().clear();
  EXPECT_EQ(loaded.repr(), "([(...)],)");
  EXPECT_THAT([&] { (void)loaded.hash(); },
              ThrowsWhat<siteshelper::utils::TypeError>(
                  "unhashable type: a tuple holding a list, dict, set or bytearray"));
}

TEST(LoadedValues, CopiesOnSeveralThreadsAreReleasedOnce) {
  for (int round = 0; round < 20; ++round) {
    Value load = cyclic_load();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([mine = load]() mutable {
        for (int i = 0; i < 1000; ++i) {
          Value self = mine.as_list().at(0);  // the same list again
          Value tail = self.as_list().at(1);
          if (i % 2 == 0) mine = std::move(self);
        }
        mine = Value();  // the last of these frees the load, on whichever thread
      });
    }
    load = Value();
    for (std::thread& t : threads) t.join();
  }
}

}  // namespace
