// The sitesctl commands as a library: the definition collector and the text formats, called
// directly rather than through the binary.
#include <string>

#include <gtest/gtest.h>

#include "app/utils/expansion_budget.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/value/value.h"
#include "commands.h"
#include "data_formats.h"
#include "definitions.h"
#include "tests/support/errors.h"

namespace {

using sites_test::ThrowsWhat;

using siteshelper::utils::Value;

TEST(SitesctlLibrary, YamlAndJsonSourcesReadAlike) {
  const Value from_yaml =
      sitesctl::parse_yaml("domain: books.example.org\nn: 12345678901234567890\n", "a.yaml");
  const Value from_json = sitesctl::parse_json(
      R"({"domain": "books.example.org", "n": 12345678901234567890})", "a.json");
  EXPECT_EQ(sitesctl::to_json(from_yaml, -1), sitesctl::to_json(from_json, -1));
  EXPECT_EQ(sitesctl::to_json(from_yaml, -1),
            R"({"domain":"books.example.org","n":12345678901234567890})");
}

TEST(SitesctlLibrary, CollectorRefusesSecondDefinitionOfOneDomain) {
  sitesctl::DefinitionCollector collector;
  collector.add_text("books.yaml", "domain: books.example.org\n");
  EXPECT_THAT([&] { collector.add_text("again.json", R"({"domain": "books.example.org"})"); },
              ThrowsWhat<sitesctl::CommandError>(
                  "again.json: definition again: its domain books.example.org is also the domain "
                  "of definition books in books.yaml"));
  EXPECT_EQ(collector.definitions().as_dict().size(), 1u);
}

// A loaded value that contains itself ({"self": itself}, as CPython pickles it) has no
// JSON or YAML form; Python's json refuses it too ("Circular reference detected").
TEST(SitesctlLibrary, WritersRefuseAValueThatContainsItself) {
  const Value cyclic =
      siteshelper::utils::pickle::loads(std::string("\x80\x04}\x94\x8c\x04self\x94h\x00s.", 15));
  ASSERT_EQ(cyclic.repr(), "{'self': {...}}");
  for (auto write : {+[](const Value& v) { return sitesctl::to_json(v); },
                     +[](const Value& v) { return sitesctl::to_yaml(v); }}) {
    try {
      write(cyclic);
      ADD_FAILURE() << "written";
    } catch (const siteshelper::utils::ExpansionError& e) {
      EXPECT_NE(std::string(e.what()).find("(the value contains itself)"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
