// One of sitesctl's source readers on arbitrary text: it must refuse or build a value, never
// crash, leak or run away (YAML's aliases included); whatever it builds must write out as
// JSON and as YAML. Built once per reader (fuzz/CMakeLists.txt): sitesctl_json_fuzz with
// SITESCTL_FUZZ_JSON defined, sitesctl_yaml_fuzz with SITESCTL_FUZZ_YAML.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/utils/expansion_budget.h"
#include "commands.h"
#include "data_formats.h"

namespace {

#if defined(SITESCTL_FUZZ_JSON)
constexpr auto kRead = &sitesctl::parse_json;
constexpr const char* kSourceName = "fuzz.json";
#elif defined(SITESCTL_FUZZ_YAML)
constexpr auto kRead = &sitesctl::parse_yaml;
constexpr const char* kSourceName = "fuzz.yaml";
#else
#error "define SITESCTL_FUZZ_JSON or SITESCTL_FUZZ_YAML to pick the reader"
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small limits keep every run quick while the refusals stay reachable.
  const siteshelper::utils::ExpansionLimits limits{.max_values = 100'000, .max_bytes = 1 << 22};
  siteshelper::utils::Value value;
  try {
    value = kRead(std::string_view(reinterpret_cast<const char*>(data), size), kSourceName, limits);
  } catch (const sitesctl::CommandError&) {
    return 0;
  }
  try {
    sitesctl::to_json(value);
    sitesctl::to_yaml(value);
  } catch (const sitesctl::CommandError&) {
    // A value the writers refuse by name (an integer too long to write, say).
  }
  return 0;
}
