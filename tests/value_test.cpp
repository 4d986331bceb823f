/*
 * Pins down how the dynamic Value type mirrors Python semantics: numeric key equality and hashing,
 * container equality, truthiness, repr text and error messages. Each test builds its values from
 * constructors and new_ factories, reaches the payload through as_ accessors, and checks results
 * or the exact exception text. Copying a Value copies a handle to the same container, and many
 * tests rely on this to fill or inspect an object through a second handle. Lists that contain
 * themselves are cleared before their test ends, because the cycle would otherwise keep them
 * allocated.
 */
#include "app/utils/value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "app/utils/string_utils.h"
#include "tests/support/errors.h"

namespace {

using sites_test::ThrowsWhat;

using siteshelper::utils::BigInt;
using siteshelper::utils::Dict;
using siteshelper::utils::KeyError;
using siteshelper::utils::List;
using siteshelper::utils::RecursionError;
using siteshelper::utils::Type;
using siteshelper::utils::TypeError;
using siteshelper::utils::Value;

// The parse result is dereferenced unchecked, so the argument must be a well-formed decimal
// integer. It serves for numbers outside the int64 range, which no plain literal here could
// express.
Value big(const char* decimal) { return Value(*BigInt::from_decimal(decimal)); }

// Builds a list in one expression. The elements are pushed as handles, so a container passed in is
// shared with the new list rather than cloned.
Value list_of(std::initializer_list<Value> items) {
  Value l = Value::new_list();
  for (const Value& v : items) l.as_list().push_back(v);
  return l;
}

TEST(ValueKeys, EqualNumbersAreOneKeyAndTheFirstKeyObjectStays) {
  Value d = Value::new_dict();
  Dict& dict = d.as_dict();
  dict.set(1, "int");
  dict.set(1.0, "float");
  // true, 1.0 and 1 compare equal and hash alike, so these three calls leave one entry: the key
  // from the first call, the value from the last.
  dict.set(true, "bool");
  dict.set(big("18446744073709551616"), "big");  // 2**64, a different key
  // Negative zero equals integer 0, so the next set replaces this value while the float key stays.
  // With 1 and 2**64 that makes three entries, this one at index 2.
  dict.set(Value(-0.0), "zero");
  dict.set(0, "int zero");
  ASSERT_EQ(dict.size(), 3u);
  EXPECT_TRUE(dict.entries()[0].key.is_int());  // the first key object is kept
  EXPECT_EQ(dict.at(1).as_str(), "bool");       // and the last value
  EXPECT_EQ(dict.at(Value(1.0)).as_str(), "bool");
  EXPECT_TRUE(dict.entries()[2].key.is_float());
  EXPECT_EQ(dict.at(0).as_str(), "int zero");
  // 2**53 + 1 is not the float 2**53, although the float rounds to it.
  EXPECT_FALSE(Value(std::int64_t{9007199254740993}) == Value(9007199254740992.0));
  EXPECT_TRUE(Value(std::int64_t{9007199254740992}) == Value(9007199254740992.0));
  // 2**63 is one past the int64 maximum yet exactly representable as a double, so the comparison
  // between big integer and float must be exact as well.
  EXPECT_TRUE(big("9223372036854775808") == Value(9223372036854775808.0));
}

TEST(ValueKeys, NumbersThatAreEqualHashAlikeAndMatchPython) {
  EXPECT_EQ(Value(1).hash(), Value(1.0).hash());
  EXPECT_EQ(Value(1).hash(), Value(true).hash());
  // Python reduces numbers modulo 2**61 - 1. Since 2**61 leaves 1, 2**64 leaves 2**3 = 8, whether
  // it is held as an integer or as a float.
  EXPECT_EQ(big("18446744073709551616").hash(), Value(18446744073709551616.0).hash());
  // Values Python gives for hash(2**64), hash(1.5), hash(-1) and hash(-2**70).
  EXPECT_EQ(big("18446744073709551616").hash(), 8u);
  // 1.5 is 1 + 1/2, and the inverse of 2 modulo 2**61 - 1 is 2**60 = 1152921504606846976. Adding 1
  // gives the expected hash.
  EXPECT_EQ(Value(1.5).hash(), 1152921504606846977u);
  // Python reserves -1 as an error code for hashes, so a result of -1 becomes -2.
  EXPECT_EQ(static_cast<std::int64_t>(Value(-1).hash()), -2);
  // The sign is applied after reducing the magnitude: 2**70 = 2**61 * 2**9 leaves 512, hence -512.
  EXPECT_EQ(static_cast<std::int64_t>(big("-1180591620717411303424").hash()), -512);
}

TEST(ValueKeys, UnhashableKeysAreRefused) {
  Value d = Value::new_dict();
  // Insertion and lookup have separate expected messages because they differ for a tuple: set
  // names just the outer type, while find explains that something inside the tuple is at fault.
  struct Case {
    Value key;
    const char* on_set;
    const char* on_find;
  };
  const Case cases[] = {
      {Value::new_list(), "unhashable type: 'list'", "unhashable type: 'list'"},
      {Value::new_dict(), "unhashable type: 'dict'", "unhashable type: 'dict'"},
      {Value::new_set(), "unhashable type: 'set'", "unhashable type: 'set'"},
      {Value::bytearray("x"), "unhashable type: 'bytearray'", "unhashable type: 'bytearray'"},
      {Value::new_tuple({1, Value::new_list()}), "unhashable type: 'tuple'",
       "unhashable type: a tuple holding a list, dict, set or bytearray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.repr());
    EXPECT_FALSE(c.key.is_hashable());
    EXPECT_THAT([&] { d.as_dict().set(c.key, 1); }, ThrowsWhat<TypeError>(c.on_set));
    EXPECT_THAT([&] { d.as_dict().find(c.key); }, ThrowsWhat<TypeError>(c.on_find));
  }
  // Elements are hashed while the frozenset is being built, so a bad one is refused by the factory
  // itself.
  EXPECT_THAT([&] { Value::new_frozenset({Value::new_list()}); },
              ThrowsWhat<TypeError>("unhashable type: 'list'"));
  Value hashable_tuple = Value::new_tuple({1, Value::new_tuple({"a"}), Value::new_frozenset({2})});
  // The same dict that refused every key above must still accept a good one. A tuple is hashable
  // when everything nested in it is.
  d.as_dict().set(hashable_tuple, "ok");
  // Looks the entry up with 1.0 in place of 1. Equality and hashing must therefore recurse into
  // tuples for the entry to be found.
  EXPECT_EQ(d.as_dict()
                .at(Value::new_tuple({1.0, Value::new_tuple({"a"}), Value::new_frozenset({2})}))
                .as_str(),
            "ok");
}

TEST(ValueDict, KeepsInsertionOrderAndFindsKeysInLargeDicts) {
  Value d = Value::new_dict("collections.OrderedDict");
  Dict& dict = d.as_dict();
  for (int i = 0; i < 1000; ++i) dict.set("k" + std::to_string(i), i);
  dict.set("k500", -1);  // an existing key keeps its place
  // k0 to k999 fill positions 0 to 999, and replacing k500 added nothing, so this key lands at
  // position 1000 and the size becomes 1001.
  dict.set(7, "seven");
  ASSERT_EQ(dict.size(), 1001u);
  EXPECT_EQ(dict.entries()[500].value.as_int(), -1);
  EXPECT_EQ(dict.entries()[1000].key.as_int(), 7);
  EXPECT_EQ(dict.find("k999")->as_int(), 999);
  EXPECT_EQ(dict.find(Value("k3"))->as_int(), 3);
  // find reports an absent key with a null pointer, whereas at throws KeyError. Callers must check
  // before dereferencing.
  EXPECT_EQ(dict.find("missing"), nullptr);
  EXPECT_EQ(dict.find(7.0)->as_str(), "seven");
  // erase returns whether the key was there. Removing the first entry moves all later ones down a
  // position, so lookups must follow the shift: k1 becomes entry 0 and k999 is still found.
  EXPECT_TRUE(dict.erase(Value("k0")));
  EXPECT_FALSE(dict.erase(Value("k0")));
  EXPECT_EQ(dict.entries()[0].key.as_str(), "k1");
  EXPECT_EQ(dict.at("k999").as_int(), 999);
  try {
    dict.at("nope");
    FAIL();
  } catch (const KeyError& e) {
    // The message is the repr of the key, quotes included, as Python prints it.
    EXPECT_STREQ(e.what(), "'nope'");
  }
  int n = 0;
  for (const auto& [key, value] : dict) n += key.is_str() ? 1 : 0;
  // Of the 1001 entries k0 was erased and the key 7 is an int, which leaves 999 string keys.
  EXPECT_EQ(n, 999);
  EXPECT_EQ(d.type_name(), "collections.OrderedDict");
  EXPECT_FALSE(d.is_plain_dict());
}

TEST(ValueDict, ValueWithDefaultCopiesWhatIsThereOrTheFallback) {
  Value d = Value::new_dict();
  Dict& dict = d.as_dict();
  Value inner = Value::new_list();
  dict.set("ua", "agent");
  dict.set(1, inner);
  EXPECT_EQ(dict.value("ua", "").as_str(), "agent");
  EXPECT_EQ(dict.value(std::string("missing"), "fallback").as_str(), "fallback");
  EXPECT_TRUE(dict.value(1.0, Value()).is(inner));  // the same object, not a copy of it
  EXPECT_TRUE(dict.value(Value(2), Value()).is_none());
  // A fallback does not hide an unhashable key: the lookup throws instead of returning 0.
  EXPECT_THAT([&] { dict.value(Value::new_list(), 0); },
              ThrowsWhat<TypeError>("unhashable type: 'list'"));
}

// Python hashes n and n + k * (2**61 - 1) alike. Keys chosen that way are refused before
// building the container turns quadratic, and the container stays whole.
TEST(ValueDict, KeysChosenToCollideAreRefusedAndTheContainerStaysWhole) {
  // The __extension__ prefix keeps pedantic builds from warning about the non-standard 128-bit
  // type.
  __extension__ using U128 = unsigned __int128;
  auto colliding = [](unsigned k) {  // k * (2**61 - 1), beyond int64 from k = 5 on
    U128 v = ((U128{1} << 61) - 1) * k;
    std::string digits;
    // Produces decimal digits from the lowest up, putting each in front of the previous ones,
    // because standard streams and to_string do not take a 128-bit integer.
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return Value(*siteshelper::utils::BigInt::from_decimal(digits));
  };
  for (bool as_set : {false, true}) {
    SCOPED_TRACE(as_set ? "set of tuples" : "dict");
    Value c = as_set ? Value::new_set() : Value::new_dict();
    // Counts completed rounds. When an insertion throws, the increment is skipped, so the checks
    // below cover exactly the keys that went in.
    unsigned added = 0;
    try {
      for (; added < 1000; ++added) {
        if (as_set) {
          // Multipliers start at 1. A tuple's hash derives from its elements' hashes, so
          // one-element tuples around colliding numbers collide too.
          c.as_set().add(Value::new_tuple({colliding(added + 1)}));
        } else {
          c.as_dict().set(colliding(added + 1), static_cast<int>(added));
        }
        if (as_set) c.as_set().add(Value::new_tuple({0, added}));  // ordinary neighbours
      }
      ADD_FAILURE() << "no refusal";
    } catch (const siteshelper::utils::HashCollisionError& e) {
      EXPECT_NE(std::string(e.what()).find("same hash"), std::string::npos);
    }
    // At least nine colliding keys must be accepted before the refusal, so a few chance collisions
    // do not make a container unusable.
    ASSERT_GT(added, 8u);
    // Every key accepted before the exception must still be found, with its own value in the dict
    // case. A refused insertion may not disturb earlier entries.
    for (unsigned i = 0; i < added; ++i) {
      if (as_set) {
        EXPECT_TRUE(c.as_set().contains(Value::new_tuple({0, i})));
        EXPECT_TRUE(c.as_set().contains(Value::new_tuple({colliding(i + 1)})));
      } else {
        EXPECT_EQ(c.as_dict().at(colliding(i + 1)).as_int(), static_cast<int>(i));
      }
    }
  }
}

TEST(ValueDict, ReservedDictsFindAndReplaceKeysWhileSmallAndLarge) {
  // reserve() builds the index before the dict outgrows linear search; every size on the
  // way must still find, replace and erase keys.
  for (std::size_t reserved : {0u, 3u, 19u, 200u}) {
    SCOPED_TRACE(reserved);
    Value d = Value::new_dict();
    Dict& dict = d.as_dict();
    // Inserted before reserve, so an index built there has to take in entries that already exist.
    dict.set("early", 0);
    dict.reserve(reserved);
    for (int i = 0; i < 40; ++i) {
      dict.set("k" + std::to_string(i), i);
      dict.set("early", i);  // replaced in place at every size
      // After round i the dict holds "early" plus k0 to ki, which is i + 2 entries. Replacing
      // "early" must not add one.
      ASSERT_EQ(dict.size(), static_cast<std::size_t>(i) + 2);
      ASSERT_EQ(dict.find("k0")->as_int(), 0);
      ASSERT_EQ(dict.find(Value("k" + std::to_string(i)))->as_int(), i);
    }
    EXPECT_EQ(dict.entries()[0].key.as_str(), "early");
    EXPECT_TRUE(dict.erase(Value("k5")));
    EXPECT_EQ(dict.find("k5"), nullptr);
    EXPECT_EQ(dict.find("k39")->as_int(), 39);
  }
}

TEST(ValueEquality, FollowsPython) {
  Value a = Value::new_dict(), b = Value::new_dict();
  a.as_dict().set("x", 1);
  a.as_dict().set("y", 2);
  b.as_dict().set("y", 2);
  b.as_dict().set("x", 1.0);
  EXPECT_TRUE(a == b);  // dicts ignore order
  Value oa = Value::new_dict("collections.OrderedDict"),
        ob = Value::new_dict("collections.OrderedDict");
  // Copying entry by entry carries the insertion order over: oa holds x, y and ob holds y, x. That
  // difference alone makes them unequal.
  for (const auto& [k, v] : a.as_dict()) oa.as_dict().set(k, v);
  for (const auto& [k, v] : b.as_dict()) ob.as_dict().set(k, v);
  EXPECT_FALSE(oa == ob);  // ordered mappings do not
  EXPECT_TRUE(oa == b);    // but one ordered and one plain compare as dicts
  EXPECT_TRUE(Value::bytes("ab") == Value::bytearray("ab"));
  EXPECT_FALSE(Value::bytes("ab") == Value("ab"));
  EXPECT_FALSE(list_of({1}) == Value::new_tuple({1}));
  Value seq = Value::new_list("ruamel.yaml.comments.CommentedSeq");
  seq.as_list().push_back(1);
  EXPECT_TRUE(list_of({1.0}) == seq);  // a list subclass equals a list
  double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is unequal to everything, itself included.
  EXPECT_FALSE(Value(nan) == Value(nan));
  Value s = Value::new_set();
  s.as_set().add(1);
  // Mutability does not matter to set equality, and the elements compare by number, so 1 matches
  // 1.0.
  EXPECT_TRUE(s == Value::new_frozenset({1.0}));
}

TEST(ValueAccess, CheckedAccessNamesBothTypes) {
  try {
    Value(3).as_str();
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "expected str, got int");
  }
  // bool is not an int here
  EXPECT_THAT([&] { Value(true).as_int(); }, ThrowsWhat<TypeError>("expected int, got bool"));
  // The value is an int to Python but exceeds 2**63 - 1, so as_int throws rather than truncating.
  // as_big_int is the way to read it.
  EXPECT_THAT([&] { big("99999999999999999999").as_int(); },
              ThrowsWhat<TypeError>("int does not fit in 64 bits: 99999999999999999999"));
  EXPECT_EQ(big("99999999999999999999").as_big_int().to_decimal(), "99999999999999999999");
  EXPECT_EQ(Value(2).as_number(), 2.0);
  EXPECT_EQ(Value(std::numeric_limits<unsigned long long>::max()).as_big_int().to_decimal(),
            "18446744073709551615");
  // The _ptr accessors answer a type mismatch with null, where the as_ accessors throw.
  EXPECT_EQ(Value(5).str_ptr(), nullptr);
  EXPECT_EQ(Value("x").dict_ptr(), nullptr);
  EXPECT_EQ(Value::new_tuple({1}).type_name(), "tuple");
  // Tuples and frozensets are immutable, so attempts to change them through the list and set
  // accessors end in a TypeError worded like Python's.
  EXPECT_THAT([&] { Value::new_tuple({1}).as_list().push_back(2); },
              ThrowsWhat<TypeError>("'tuple' object does not support item assignment"));
  EXPECT_THAT([&] { Value::new_frozenset({1}).as_set().add(2); },
              ThrowsWhat<TypeError>("'frozenset' object has no attribute 'add'"));
}

TEST(ValueSharing, CopiesShareTheObjectAndSharedPointersKeepIdentity) {
  Value d = Value::new_dict("ruamel.yaml.comments.CommentedMap");
  Value copy = d;
  copy.as_dict().set("domain", "example.org");
  EXPECT_TRUE(d.is(copy));
  EXPECT_EQ(d.as_dict().size(), 1u);
  std::shared_ptr<Dict> p = d.shared_dict();
  EXPECT_EQ(p.get(), d.dict_ptr());
  // Dropping both handles leaves p as the sole owner of the dict.
  d = Value();
  copy = Value();
  EXPECT_EQ(p->at("domain").as_str(), "example.org");  // the pointer keeps it alive
  // Wrapping the pointer again adopts the same Dict instead of copying it, so identity survives
  // the round trip.
  Value again(p);
  EXPECT_EQ(again.dict_ptr(), p.get());
  EXPECT_FALSE(Value(1).is(Value(1.0)));
  EXPECT_FALSE(Value::new_list().is(Value::new_list()));
}

TEST(ValueTruth, IsPythonEmptiness) {
  // Zero of either number type, None, false and empty text or containers are false. A list holding
  // None is true, since its length counts and not its contents.
  const std::pair<Value, bool> cases[] = {
      {Value(), false},           {Value(false), false},      {Value(0), false},
      {Value(0.0), false},        {Value(""), false},         {Value::bytes(""), false},
      {Value::new_list(), false}, {Value::new_dict(), false}, {Value::new_tuple({}), false},
      {Value(true), true},        {Value(-1), true},          {Value(0.1), true},
      {Value(" "), true},         {list_of({Value()}), true}, {big("-99999999999999999999"), true},
  };
  for (const auto& [v, truthy] : cases) EXPECT_EQ(v.truthy(), truthy) << v.repr();
}

TEST(ValueRepr, ReadsLikePython) {
  Value cyclic = Value::new_list();
  cyclic.as_list().push_back(cyclic);
  Value named = Value::new_dict("collections.OrderedDict");
  // The repr shows the class name without its module, so "collections.OrderedDict" prints as
  // OrderedDict.
  named.as_dict().set("a", Value::new_tuple({1}));
  const std::pair<Value, const char*> cases[] = {
      {Value(), "None"},
      {Value(1.0), "1.0"},
      {Value(0.1), "0.1"},
      {Value(1e16), "1e+16"},
      {Value(1.5e-5), "1.5e-05"},
      {Value(-0.0), "-0.0"},
      {Value(std::numeric_limits<double>::infinity()), "inf"},
      {Value("it's"), "\"it's\""},
      {Value("a\n\x01é"), "'a\\n\\x01é'"},
      {Value::bytes("a'\xff"), "b\"a'\\xff\""},
      {Value::bytearray("x"), "bytearray(b'x')"},
      {Value::new_tuple({1}), "(1,)"},
      {Value::new_frozenset({}), "frozenset()"},
      {named, "OrderedDict({'a': (1,)})"},
      {list_of({1, "x", Value::new_set()}), "[1, 'x', set()]"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(v.repr(), text);
  // The list is met again inside itself and printed as [...], which is what makes the repr of a
  // cycle finite.
  EXPECT_EQ(cyclic.repr(), "[[...]]");
  // The limit counts bytes before the dots: the bracket, the quote and six letters make 8.
  EXPECT_EQ(list_of({"aaaaaaaaaa", "bbbbbbbbbb"}).repr(8), "['aaaaaa...");
  cyclic.as_list().clear();  // break the cycle so that the list is freed
}

// Messages quote text through repr(), so what it writes is UTF-8 whatever the text holds: a
// byte that starts no well-formed sequence is escaped, with the bytes after it.
TEST(ValueRepr, EscapesEveryByteThatStartsNoCharacter) {
  // The tails vary the second byte because some leads restrict it: f0 90 80 80 is well formed, but
  // f0 80 80 80 is overlong and f4 90 80 80 lies beyond the last code point.
  for (const char* tail : {"\x80\x80\x80", "\x90\x80\x80", "\xbf\xbf\xbf"}) {
    for (int lead = 0x80; lead <= 0xff; ++lead) {
      std::string text(1, static_cast<char>(lead));
      text += tail;
      const std::string repr = Value(text).repr();
      SCOPED_TRACE(repr);
      EXPECT_TRUE(siteshelper::utils::is_valid_utf8(repr));
      // Bytes below c2 or above f4 never start a UTF-8 character, and the tail bytes are
      // continuations that cannot start one either, so all four must come out as \x escapes. For
      // other leads the outcome depends on the tail, so just the validity of the output is
      // checked.
      if (lead < 0xc2 || lead > 0xf4) {
        std::string escaped = "'";
        for (const char c : text) {
          escaped += "\\x";
          // The cast stops a negative char from being sign-extended before it is written as two
          // hex digits.
          siteshelper::utils::append_hex(escaped, static_cast<unsigned char>(c), 2);
        }
        EXPECT_EQ(repr, escaped + "'");
      }
    }
  }
}

// A cut keeps whole characters: wherever it falls, the text before "..." is a prefix of the
// whole repr that ends on a character boundary, at most max_length bytes long.
TEST(ValueRepr, CutsOnCharacterBoundaries) {
  // Covers characters of two, three and four bytes, alone and mixed. The final b is a separate
  // literal because it would otherwise be read as another digit of the preceding hex escape.
  for (const char* text : {"\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80",
                           "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"
                           "b"}) {
    const Value v = list_of({text, text});
    const std::string whole = v.repr();
    for (std::size_t max = 0; max <= whole.size(); ++max) {
      const std::string cut = v.repr(max);
      SCOPED_TRACE(std::to_string(max) + ": " + cut);
      EXPECT_TRUE(siteshelper::utils::is_valid_utf8(cut));
      if (cut == whole) continue;  // the last piece is not measured
      ASSERT_TRUE(cut.ends_with("..."));
      const std::string kept = cut.substr(0, cut.size() - 3);
      EXPECT_TRUE(whole.starts_with(kept));
      EXPECT_LE(kept.size(), max);
      // A character has at most four bytes, so at most three bytes of the limit go unused. In
      // ['é', 'é'] the first é occupies bytes 3 and 4, so a limit of 3 keeps just the 2 bytes
      // before it.
      EXPECT_GE(kept.size() + 3, max);  // no more than one character is dropped
    }
  }
}

TEST(ValueDepth, DeepValuesAreFreedComparedAndPrintedWithoutRecursion) {
  auto deep = [](int levels) {
    Value root = Value::new_list();
    // cur shares the innermost list, so pushing into it extends the structure under root. The loop
    // yields levels + 1 nested lists without recursing.
    Value cur = root;
    for (int i = 0; i < levels; ++i) {
      Value next = Value::new_list();
      cur.as_list().push_back(next);
      cur = next;
    }
    return root;
  };
  Value a = deep(1000000);  // freed at scope exit, iteratively
  // One million levels are cut after 20 brackets, so the printer has to stop at the limit and not
  // walk the whole depth.
  EXPECT_EQ(a.repr(20), "[[[[[[[[[[[[[[[[[[[[...");
  Value b = deep(50000), c = deep(50000);
  EXPECT_TRUE(b == c);
  // Comparison has a depth limit somewhere between the 50000 levels that pass above and the 200000
  // here. Going past it throws instead of exhausting the stack.
  Value d = deep(200000), e = deep(200000);
  EXPECT_THAT([&] { (void)(d == e); },
              ThrowsWhat<RecursionError>("values nested too deeply to compare (cyclic?)"));
  // Two separate lists, each containing itself, would be compared forever. The depth limit is what
  // ends it, with the same error as for plain deep nesting.
  Value x = Value::new_list(), y = Value::new_list();
  x.as_list().push_back(x);
  y.as_list().push_back(y);
  EXPECT_THAT([&] { (void)(x == y); },
              ThrowsWhat<RecursionError>("values nested too deeply to compare (cyclic?)"));
  // Each list owns a reference to itself, so it must be emptied for its count to reach zero.
  x.as_list().clear();
  y.as_list().clear();
}

TEST(ValueThreads, ConcurrentCopiesOfSharedValuesAreSafe) {
  Value shared = Value::new_dict();
  shared.as_dict().set("name", "x");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // All threads capture the one shared Value and repeatedly create and drop handles to its dict
    // and string. This stresses the reference counts, while the contents are just read.
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        Value copy = shared;  // NOLINT(performance-unnecessary-copy-initialization): tested
        Value inner = copy.as_dict().at("name");
        std::shared_ptr<Dict> p = copy.shared_dict();
        // A failed ASSERT returns from the lambda, so it ends this thread's loop and not the test.
        ASSERT_EQ(inner.as_str(), "x");
      }
    });
  }
  // Joining comes before the final read, and it is required anyway: destroying a joinable
  // std::thread terminates the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.as_dict().size(), 1u);
}

}  // namespace
