// The reader against the shared vectors (good streams of every protocol with their
// canonical rendering, CPython's own vectors, and bad streams by category), and against
// hand-made streams for the cases where this reader chooses between acceptable outcomes.
#include "app/utils/pickle/pickle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/canonical.h"
#include "tests/support/errors.h"
#include "tests/support/temp_dir.h"

namespace {

using sites_test::ThrowsWhat;

using namespace std::string_literals;
using sites_test::canonical;
using siteshelper::utils::TypeError;
using siteshelper::utils::Value;
using siteshelper::utils::pickle::loads;
using siteshelper::utils::pickle::loads_plain_dict;
using siteshelper::utils::pickle::PickleError;

const std::filesystem::path kDir = std::filesystem::path(SITES_TEST_DATA_DIR) / "pickle";

std::string load_file(const std::string& relative) {
  return sites_test::read_file(kDir / relative);
}

// "ok" with the rendering, or "error" with the message.
std::pair<std::string, std::string> outcome(std::string_view data) {
  try {
    return {"ok", canonical(loads(data))};
  } catch (const PickleError& e) {
    return {"error", e.what()};
  }
}

nlohmann::json vectors() {
  std::ifstream in(kDir / "vectors.json");
  return nlohmann::json::parse(in);
}

TEST(PickleVectors, EveryOutcomeIsAcceptableAndEveryRenderingExact) {
  int checked = 0;
  for (const auto& v : vectors()) {
    const std::string file = v["file"];
    SCOPED_TRACE(file);
    std::string data = load_file(file);
    auto [got, detail] = outcome(data);
    std::vector<std::string> acceptable = v["acceptable"];
    EXPECT_NE(std::find(acceptable.begin(), acceptable.end(), got), acceptable.end())
        << got << ": " << detail;
    if (got == "ok") {
      std::string expected = v.contains("expected_file")
                                 ? load_file(v["expected_file"].get<std::string>())
                                 : v.value("expected", std::string());
      if (!expected.empty()) {
        EXPECT_EQ(detail, expected);
      }
    }
    if (v.contains("cuts")) {
      for (std::size_t cut : v["cuts"]) {
        EXPECT_THROW(loads(std::string_view(data).substr(0, cut)), PickleError) << "cut " << cut;
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 500);
}

// Where the vectors allow either outcome, this reader's choice (see pickle.h).
TEST(PickleVectors, ChoicesBetweenAcceptableOutcomes) {
  struct Case {
    const char* file;
    bool loads;
  };
  const Case cases[] = {
      {"good/handwritten/cycle_list_self.pkl", true},
      {"good/handwritten/cycle_dict_self.pkl", true},
      {"good/handwritten/cycle_via_tuple.pkl", true},
      {"good/handwritten/dict_duplicate_keys.pkl", true},  // first key, last value
      {"good/handwritten/py2_ordereddict_reduce_list.pkl", true},
      {"good/handwritten/string_opcodes_ascii.pkl", true},
      {"good/optional/bytearray_p0.pkl", true},
      {"bad/memo_huge_index/long_binput_ffffffff_valid.pkl", true},
      {"bad/trailing_data/garbage_after_stop.pkl", false},
      {"bad/stack_left_over/two_values_at_stop.pkl", false},
      {"bad/mark_left_open/mark_then_value_stop.pkl", false},
      {"bad/deep_nesting/lists_100000_empty_list_append.pkl", false},
      {"bad/size_bomb/tuple_dag_64_levels.pkl", false},
      {"bad/size_bomb/list_dag_40_levels.pkl", false},
      {"bad/bad_utf8/encoded_surrogate.pkl", false},
      {"bad/unhashable/nan_keys_distinct.pkl", false},
      {"bad/protocol/proto_after_opcodes.pkl", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(outcome(load_file(c.file)).first, c.loads ? "ok" : "error");
  }
}

// Stream pieces, protocol 4 opcodes.
std::string text(std::string_view s) {
  return "\x8c" + std::string(1, static_cast<char>(s.size())) + std::string(s);
}
std::string name(std::string_view module, std::string_view cls) {
  return text(module) + text(cls) + "\x93";
}
const std::string kP4 = "\x80\x04";
const std::string kYamlMap = name("ruamel.yaml.comments", "CommentedMap") + ")R";  // REDUCE ()
const std::string kFormat = name("ruamel.yaml.comments", "Format") + ")\x81";      // NEWOBJ ()

struct StreamCase {
  const char* what;
  std::string stream;
  std::string expected;  // the rendering, or a part of the error message
};

void check(const StreamCase& c, const siteshelper::utils::pickle::LoadLimits& limits = {}) {
  SCOPED_TRACE(c.what);
  try {
    EXPECT_EQ(canonical(loads(c.stream, limits)), c.expected);
  } catch (const PickleError& e) {
    EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
  }
}

// Round-trip YAML loaders pickle formatting records (comments, styles, positions) as the
// state of their objects; the reader drops that state and refuses the records elsewhere.
TEST(PickleYaml, FormattingStateIsDroppedAndRefusedOutsideBuild) {
  const StreamCase cases[] = {
      {"a mapping whose state holds a record",
       kP4 + kYamlMap + "(" + text("k") + text("v") + "u}" + text("_yaml_format") + kFormat + "sb.",
       R"(["mapping","ruamel.yaml.comments.CommentedMap",[[["str","k"],["str","v"]]]])"},
      {"a scalar subclass with a state",
       kP4 + name("ruamel.yaml.scalarfloat", "ScalarFloat") +
           "G?\xf8\x00\x00\x00\x00\x00\x00\x85\x81}b."s,
       R"(["float","3ff8000000000000"])"},
      {"ScalarBoolean is a bool",
       kP4 + name("ruamel.yaml.scalarbool", "ScalarBoolean") + "K\x01\x85\x81.",
       R"(["bool",true])"},
      {"ScalarBoolean of 2",
       kP4 + name("ruamel.yaml.scalarbool", "ScalarBoolean") + "K\x02\x85\x81.",
       "'ruamel.yaml.scalarbool.ScalarBoolean' given arguments (2,)"},
      {"a record in a list", kP4 + "]" + kFormat + "a.",
       "YAML metadata outside the state of a BUILD"},
      {"a record fetched from the memo into the data",
       kP4 + "](" + kYamlMap + "}" + text("x") + kFormat +
           "\x94sbh\x00"s
           "e.",
       "YAML metadata outside the state of a BUILD"},
      {"a record on its own", kP4 + kFormat + ".", "the stream holds only YAML metadata"},
      {"BUILD twice", kP4 + kYamlMap + "}b}b.", "BUILD would set the state of a value of type"},
      {"BUILD on an OrderedDict", kP4 + name("collections", "OrderedDict") + ")R}b.",
       "BUILD would set the state of a value of type collections.OrderedDict"},
      {"a mapping class built with NEWOBJ",
       kP4 + name("ruamel.yaml.comments", "CommentedMap") + ")\x81.",
       "'ruamel.yaml.comments.CommentedMap' is not built with NEWOBJ"},
      {"a type of the YAML library that is not data",
       kP4 + name("ruamel.yaml.comments", "TaggedScalar") + ")\x81.",
       "'ruamel.yaml.comments.TaggedScalar' is not an allowed name"},
  };
  for (const StreamCase& c : cases) check(c);
}

TEST(PickleErrors, NameTheOffsetTheOpcodeAndTheReason) {
  try {
    loads(
        "\x80\x02"
        "cos\nsystem\n(S'id'\ntR.");
    FAIL();
  } catch (const PickleError& e) {
    EXPECT_EQ(e.offset(), 2u);
    EXPECT_EQ(e.opcode(), "GLOBAL");
    EXPECT_STREQ(e.what(),
                 "pickle stream refused at byte 2 (GLOBAL): 'os.system' is not an allowed name");
  }
}

TEST(PickleTopLevel, MustBeAPlainDict) {
  const std::pair<std::string, const char*> cases[] = {
      {kP4 + "].", "top-level object must be a dict, not list"},
      {kP4 + text("x") + ".", "top-level object must be a dict, not str"},
      {kP4 + name("collections", "OrderedDict") + ")R.",
       "top-level object must be a dict, not collections.OrderedDict"},
      {kP4 + kYamlMap + ".",
       "top-level object must be a dict, not ruamel.yaml.comments.CommentedMap"},
      {kP4 + "N.", "top-level object is None; a dict of site definitions is expected"},
  };
  for (const auto& [stream, message] : cases) {
    try {
      loads_plain_dict(stream);
      ADD_FAILURE() << message;
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_TRUE(loads_plain_dict(kP4 + "}.").is_plain_dict());
  EXPECT_THAT(
      [&] { loads_plain_dict(kP4 + "}"); },
      ThrowsWhat<PickleError>("pickle stream refused at byte 3: the stream ends without STOP"));
}

TEST(PickleLimits, AreEnforcedAlsoThroughSharedParts) {
  siteshelper::utils::pickle::LoadLimits limits;
  limits.max_depth = 3;
  check({"three levels", kP4 + "]]]aa.", R"(["list",[["list",[["list",[]]]]]])"}, limits);
  check({"four levels", kP4 + "]]]]aaa.", "nested deeper than 3"}, limits);
  // l = []; root = [l]; then l grows two levels through the memo: root is four deep.
  const std::string grown = kP4 +
                            "]\x94"
                            "0]h\x00"s
                            "ah\x00]]aa0."s;
  check({"four levels through the memo", grown, "nested deeper than 3"}, limits);
  check({"the same within the default", grown, R"(["list",[["list",[["list",[["list",[]]]]]]]])"});
  limits = {};
  limits.max_values = 10;
  check({"too many values", kP4 + "](" + std::string(20, 'N') + "e.", "more than 10 values"},
        limits);
}

std::string le32(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out;
}

// The expansion budget counts bytes of text, byte strings and big ints each time they
// appear; a stream that shares one large text is refused as it is read, one that shares a
// container holding it when the value is checked at STOP.
TEST(PickleLimits, ExpansionInBytesIsBoundedAsWritersWouldCopyIt) {
  const std::string big = "X" + le32(10'000'000) + std::string(10'000'000, 'a');
  std::string gets;
  for (int i = 0; i < 999; ++i) gets += "h\x00"s;
  const StreamCase refused[] = {
      {"one 10 MB text a thousand times", kP4 + "](" + big + "\x94" + gets + "e.",
       "at byte 10000" /* one of the first GETs */},
      {"a list holding it a thousand times", kP4 + "](]" + big + "a\x94" + gets + "e.",
       "(STOP): the data would expand to more than 268435456 bytes"},
  };
  for (const StreamCase& c : refused) {
    SCOPED_TRACE(c.what);
    try {
      loads(c.stream);
      ADD_FAILURE() << "loaded";
    } catch (const PickleError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("(limit max_bytes)"), std::string::npos) << e.what();
    }
  }
  siteshelper::utils::pickle::LoadLimits limits;
  limits.expansion.max_bytes = 100;
  const std::string positive_101_bytes = "\x8a\x65" + std::string(101, '\x01');
  const std::string text_100 = "X" + le32(100) + std::string(100, 't');
  check(
      {"a text of 100 bytes", kP4 + text_100 + ".", R"(["str",")" + std::string(100, 't') + "\"]"},
      limits);
  check({"that text twice", kP4 + "](" + text_100 + "2e.", "(DUP): the data would expand"}, limits);
  check({"bytes of 101", kP4 + "B" + le32(101) + std::string(101, 'b') + ".", "limit max_bytes"},
        limits);
  check({"a big int of 101 bytes", kP4 + positive_101_bytes + ".", "limit max_bytes"}, limits);
}

// Python hashes n and n + k * (2**61 - 1) alike; a dict of such keys would load in
// quadratic time, and is refused long before that matters.
TEST(PickleLimits, KeysChosenToCollideAreRefused) {
  __extension__ using U128 = unsigned __int128;
  auto long1 = [](U128 v) {
    std::string bytes;
    while (v != 0) {
      bytes += static_cast<char>(static_cast<unsigned char>(v & 0xff));
      v >>= 8;
    }
    if (static_cast<unsigned char>(bytes.back()) & 0x80) bytes += '\0';  // keep it positive
    return "\x8a" + std::string(1, static_cast<char>(bytes.size())) + bytes;
  };
  const U128 modulus = (U128{1} << 61) - 1;
  std::string colliding = kP4 + "}(";
  std::string distinct = kP4 + "}(";
  for (unsigned k = 1; k <= 5000; ++k) {
    colliding += long1(modulus * k) + "N";
    distinct += long1(modulus * k + k) + "N";
  }
  check({"5000 keys of one hash", colliding + "u.", "have the same hash"});
  EXPECT_EQ(loads(distinct + "u.").as_dict().size(), 5000u);
}

TEST(PickleSharing, TheMemoHandsOutTheSameObject) {
  // d = {}; [d, d]
  Value v = loads(kP4 +
                  "](}\x94h\x00"s
                  "e.");
  const auto& items = v.as_list().items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].is(items[1]));
}

// Whatever a load leaves behind is freed even when it holds a cycle, and so is a result
// that contains itself: under the sanitizers the leak checker fails these tests otherwise.
TEST(PickleSharing, CyclesLeftBehindAreFreed) {
  const StreamCase cases[] = {
      {"a cycle in the memo, outside the result",
       kP4 + "]\x94"
             "2a0N.",
       R"(["none"])"},
      {"a cycle in a dropped state, its memo entry overwritten",
       kP4 + kYamlMap + "]\x94h\x00"s + "aNq\x00"s + "0b.",
       R"(["mapping","ruamel.yaml.comments.CommentedMap",[]])"},
      {"a cycle in the arguments of a refused call, likewise",
       kP4 + "N]\x94h\x00"s + "aNq\x00"s + "0\x85R.", "only an allowed name can be called"},
      {"a cyclic result, its memo entry overwritten", "(lp0\n(lp1\nI1\naag0\naI5\np0\n0.",
       R"(["def",1,["list",[["list",[["int","1"]]],["ref",1]]]])"},
      {"a cyclic result refused for a later fault",
       kP4 + "]\x94h\x00"s + "a" + name("m", "x") + ".", "is not an allowed name"},
  };
  for (const StreamCase& c : cases) check(c);
}

// Texts that come again are built once per load; sharing them must not show.
TEST(PickleSharing, RepeatedTextsKeepTheirTypesAndStayApart) {
  const std::string long64(64, 'x'), long65(65, 'y');
  auto bytes = [](std::string_view b) {
    return "C" + std::string(1, static_cast<char>(b.size())) + std::string(b);
  };
  auto bytearray = [](std::string_view b) {
    return "\x96"s + static_cast<char>(b.size()) + std::string(7, '\0') + std::string(b);
  };
  // ["ab", b"ab", bytearray(b"ab"), "ab", b"ab", bytearray(b"ab"), 64 x, 64 x, 65 y, 65 y,
  //  {"ab": "ab"}, {"ab": b"ab"}]
  Value v =
      loads(kP4 + "](" + text("ab") + bytes("ab") + bytearray("ab") + text("ab") + bytes("ab") +
            bytearray("ab") + text(long64) + text(long64) + text(long65) + text(long65) + "}" +
            text("ab") + text("ab") + "s}" + text("ab") + bytes("ab") + "se.");
  const auto& items = v.as_list().items();
  ASSERT_EQ(items.size(), 12u);
  for (std::size_t i : {0u, 3u}) EXPECT_EQ(items[i].as_str(), "ab");
  for (std::size_t i : {1u, 4u}) EXPECT_TRUE(items[i].is_bytes() && items[i].as_bytes() == "ab");
  for (std::size_t i : {2u, 5u}) EXPECT_TRUE(items[i].is_bytearray());
  for (std::size_t i : {6u, 7u}) EXPECT_EQ(items[i].as_str(), long64);
  for (std::size_t i : {8u, 9u}) EXPECT_EQ(items[i].as_str(), long65);
  EXPECT_EQ(items[10].as_dict().at("ab").as_str(), "ab");
  EXPECT_TRUE(items[11].as_dict().at("ab").is_bytes());
  // Each bytearray is an object of its own, and changing one leaves every other value alone.
  EXPECT_FALSE(items[2].is(items[5]));
  items[2].as_bytearray() += "c";
  EXPECT_EQ(items[5].as_bytes(), "ab");
  EXPECT_EQ(items[1].as_bytes(), "ab");
  EXPECT_EQ(items[0].as_str(), "ab");
  // Refused loads free the texts they kept (the leak checker fails this test otherwise).
  const StreamCase refused[] = {
      {"texts left on the stack", kP4 + text("ab") + text("ab") + ".", "2 values left"},
      {"texts in a list that is never closed", kP4 + "](" + text("ab") + bytes("ab") + text("ab"),
       "without STOP"},
  };
  for (const StreamCase& c : refused) check(c);
}

}  // namespace
