// The reader and writer against CPython: streams CPython writes for a set of values in
// every protocol load as those values, and streams the writer makes load in CPython as
// equal values. Skipped where python3 is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/utils/pickle/pickle.h"
#include "app/utils/string_utils.h"
#include "tests/support/canonical.h"

namespace {

using sites_test::canonical;
using siteshelper::utils::Value;
using siteshelper::utils::pickle::dumps;
using siteshelper::utils::pickle::loads;

const std::string kProbe =
    (std::filesystem::path(SITES_TEST_DATA_DIR) / ".." / "support" / "pickle_probe.py").string();

struct Case {
  std::string name;
  int protocol;
  std::string stream;
  std::string rendering;
  std::string repr;  // for values that contain themselves
};

std::vector<Case> cpython_cases() {
  std::vector<Case> out;
  std::istringstream lines(sites_test::run_python({kProbe, "cases"}));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    out.push_back({j["name"], j["protocol"], sites_test::from_hex(j["hex"].get<std::string>()),
                   j["canonical"], j.value("repr", "")});
  }
  return out;
}

class PickleCPython : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sites_test::python3()) GTEST_SKIP() << "python3 not found";
  }
};

// Values that contain themselves among them: they load in the same shape and print as
// CPython prints them.
TEST_F(PickleCPython, StreamsOfEveryProtocolLoadAsTheirValues) {
  auto cases = cpython_cases();
  ASSERT_GT(cases.size(), 40u);
  int cyclic = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " protocol " + std::to_string(c.protocol));
    Value v = loads(c.stream);
    EXPECT_EQ(canonical(v), c.rendering);
    if (!c.repr.empty()) {
      EXPECT_EQ(v.repr(), c.repr);
      ++cyclic;
    }
  }
  EXPECT_GT(cyclic, 0);
}

TEST_F(PickleCPython, WrittenStreamsLoadInCPythonAsEqualValues) {
  std::string input;
  std::vector<std::string> expected, labels;
  for (const Case& c : cpython_cases()) {
    if (c.protocol != 4) continue;  // one source stream per value is enough
    Value v = loads(c.stream);
    for (int protocol = 2; protocol <= 5; ++protocol) {
      std::string stream = dumps(v, protocol);
      EXPECT_EQ(canonical(loads(stream)), c.rendering) << c.name << " protocol " << protocol;
      input += siteshelper::utils::to_hex(stream) + "\n";
      expected.push_back(c.rendering);
      labels.push_back(c.name + " protocol " + std::to_string(protocol));
    }
  }
  std::istringstream got(sites_test::run_python({kProbe, "reload"}, input));
  std::string line;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(std::getline(got, line)) << labels[i];
    EXPECT_EQ(line, expected[i]) << labels[i];
  }
}

}  // namespace
