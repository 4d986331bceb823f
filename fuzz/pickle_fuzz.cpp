// The pickle reader on arbitrary bytes: it must refuse or build a value, never crash, leak
// or run away; and whatever it builds must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/utils/pickle/pickle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using siteshelper::utils::Value;
  namespace pickle = siteshelper::utils::pickle;
  pickle::LoadLimits limits;
  limits.max_values = 200000;  // keeps repr() of shared parts cheap below
  limits.expansion.max_values = 200000;
  Value v;
  try {
    v = pickle::loads(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  } catch (const pickle::PickleError&) {
    return 0;
  }
  // A loaded value has UTF-8 text, allowed class names and bounded depth, so it can always
  // be written (cycles through the memo); reading that back must give the same value.
  for (int protocol : {2, 4, 5}) {
    Value again = pickle::loads(pickle::dumps(v, protocol), limits);
    if (again.repr() != v.repr()) std::abort();
  }
  return 0;
}
