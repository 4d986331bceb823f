// sitesctl's JSON source reader on arbitrary text: it must refuse or build a value, never
// crash, leak or run away; whatever it builds must write out as JSON
// and as YAML.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/utils/expansion_budget.h"
#include "commands.h"
#include "data_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small limits keep every run quick while the refusals stay reachable.
  const app::utils::ExpansionLimits limits{.max_values = 100'000, .max_bytes = 1 << 22};
  app::utils::Value value;
  try {
    value = sitesctl::parse_json(std::string_view(reinterpret_cast<const char*>(data), size),
                                 "fuzz.json", limits);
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
