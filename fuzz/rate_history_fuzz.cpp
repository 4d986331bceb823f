// A site's stored history (the SQLite store's history column, the tail of a Redis key, in any
// of its three forms): read back, it must not crash or grow without bound, and what reads back
// writes back the same in every form; read in two pieces (a Redis reply's stored log and the
// bytes appended to it), it gives the same history or the same error as whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/helper/sites/rate/rate_history_codec_internal.h"
#include "app/utils/error.h"

using namespace siteshelper::helper::sites;

namespace {

void check_pieces(std::string_view text) {
  std::optional<RateHistory> whole;
  std::string error;
  try {
    whole = decode_history(text);
  } catch (const siteshelper::InvalidArgument& e) {
    error = e.what();
  }
  // Cut in the middle, and before the last record of a one-kind log as the script appends it.
  for (std::size_t cut : {text.size() / 2, text.size() - std::min<std::size_t>(text.size(), 12)}) {
    try {
      if (decode_history(text.substr(0, cut), text.substr(cut)) != whole) __builtin_trap();
    } catch (const siteshelper::InvalidArgument& e) {
      if (whole || error != e.what()) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_pieces(text);
  try {
    const RateHistory history = decode_history(text);
    if (history.visits.size() > static_cast<std::size_t>(kMaxLoggedVisits)) __builtin_trap();
    if (decode_history(encode_history(history)) != history) __builtin_trap();
    if (decode_history(encode_history_binary(history)) != history) __builtin_trap();
    if (decode_history(encode_history_text(history)) != history) __builtin_trap();
    std::string padded = encode_history(history);
    pad_history(padded, 512);
    if (decode_history(padded) != history) __builtin_trap();
    if (!history.visits.empty()) {  // the SQLite store's append, of a visit after the newest
      const LoggedVisit last = history.visits.back();
      const LoggedVisit next{last.time, last.cost, last.kind};
      if (!append_visit(padded, &last, next)) __builtin_trap();
      RateHistory longer = history;
      longer.visits.push_back(next);
      if (longer.visits.size() <= static_cast<std::size_t>(kMaxLoggedVisits) &&
          decode_history(padded) != longer) {
        __builtin_trap();
      }
    }
  } catch (const siteshelper::InvalidArgument&) {
  }
  return 0;
}
