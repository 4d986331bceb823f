// One rolling-window limit of a site, as its record keeps it.
#ifndef SITESHELPER_DB_MODELS_RATE_WINDOW_H_
#define SITESHELPER_DB_MODELS_RATE_WINDOW_H_

#include <cstdint>
#include <string>

namespace siteshelper::db {

// No `seconds`-long stretch of time may hold more than `count` allowed visits of `kind`
// (every kind when `kind` is empty). Written "SECONDS:COUNT" or "SECONDS:COUNT:KIND".
struct RateWindow {
  std::int64_t seconds = 0;
  std::int64_t count = 0;
  std::string kind;  // "" applies to every kind of visit

  friend bool operator==(const RateWindow&, const RateWindow&) = default;
};

}  // namespace siteshelper::db

#endif  // SITESHELPER_DB_MODELS_RATE_WINDOW_H_
