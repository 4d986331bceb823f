// The catalogue scan on arbitrary bytes: it must never crash, and whatever it accepts the
// whole-tree load must accept too, with the same entries in the same order, each inner dict
// built from its stretch of the stream equal to the loaded one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/utils/pickle/pickle.h"
#include "app/utils/pickle/scan_internal.h"

namespace {

using siteshelper::utils::Value;
using siteshelper::utils::pickle::WatchedEntry;
namespace pickle = siteshelper::utils::pickle;

WatchedEntry watched_in(const siteshelper::utils::Dict& d) {
  const Value* v = d.find("domain");
  if (v == nullptr) return WatchedEntry::kAbsent;
  if (v->is_none()) return WatchedEntry::kNone;
  return v->is_str() ? WatchedEntry::kText : WatchedEntry::kOther;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  pickle::LoadLimits limits;
  limits.max_values = 200000;  // as the reader's fuzzer, so that both see the same limits
  limits.expansion.max_values = 200000;
  const std::optional<pickle::DictOfDictsScan> scan =
      pickle::scan_dict_of_dicts(stream, "domain", limits);
  if (!scan) return 0;
  Value top;
  try {
    top = pickle::loads_plain_dict(stream, limits);
  } catch (...) {
    std::abort();  // accepted by the scan, refused by the load
  }
  const siteshelper::utils::Dict& d = top.as_dict();
  if (d.size() != scan->entries.size()) std::abort();
  // Texts shared between the definitions, as the helper builds them.
  pickle::ScannedTexts texts;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const pickle::ScannedEntry& e = scan->entries[i];
    const Value& loaded = d.entries()[i].value;
    if (pickle::scanned_key(stream, e).repr() != d.entries()[i].key.repr() ||
        !loaded.is_plain_dict()) {
      std::abort();
    }
    const Value built = pickle::build_scanned(stream, *scan, e, &texts);
    // repr shows order and types; == the rest, where no NaN makes equal values unequal.
    const std::string repr = built.repr();
    if (repr != loaded.repr() || !built.is_plain_dict()) std::abort();
    if (repr.find("nan") == std::string::npos && !(built == loaded)) std::abort();
    if (e.empty != loaded.as_dict().empty() || e.watched != watched_in(loaded.as_dict())) {
      std::abort();
    }
    if (e.watched == WatchedEntry::kText &&
        !(Value(e.watched_text) == loaded.as_dict().at("domain"))) {
      std::abort();
    }
  }
  return 0;
}
