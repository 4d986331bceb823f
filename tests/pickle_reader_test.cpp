// The reader against the shared vectors (good streams of every protocol with their
// canonical rendering, CPython's own vectors, and bad streams by category), and against
// hand-made streams for the cases where this reader chooses between acceptable outcomes.
#include "app/utils/pickle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/canonical.h"
#include "tests/support/temp_dir.h"

namespace {

using app::utils::TypeError;
using app::utils::Value;
using app::utils::pickle::loads;
using app::utils::pickle::loads_plain_dict;
using app::utils::pickle::PickleError;
using sites_test::canonical;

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
      {"good/handwritten/cycle_list_self.pkl", false},
      {"good/handwritten/cycle_dict_self.pkl", false},
      {"good/handwritten/cycle_via_tuple.pkl", false},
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

}  // namespace
