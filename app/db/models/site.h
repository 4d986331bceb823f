// The user's stored record of one site.
#ifndef APP_DB_MODELS_SITE_H_
#define APP_DB_MODELS_SITE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "app/utils/value.h"

namespace app::db {

// Members are declared in the order in which to_dict() yields them. An unset optional is an
// unset (NULL) column.
struct Site {
  std::int64_t id = 0;  // assigned by the store; 0 until the record is stored
  std::string name;
  std::string domain;  // the key: a host name as StringUtils::get_url_domain returns it
  std::optional<std::string> url;
  std::int64_t priority = 1;  // lower comes first
  std::optional<std::string> cookie;
  std::optional<std::string> ua;  // user agent for this site
  std::optional<std::string> apikey;
  std::optional<std::string> token;
  std::optional<std::string> proxy;
  std::optional<std::int64_t> timeout;  // seconds
  bool public_ = false;                 // "public" in to_dict()
  std::optional<std::string> note;
  bool is_active = true;
  // Access-rate limits, kept as entered: unset, zero and negative values are all valid and
  // are interpreted by the rate limiter.
  std::optional<std::int64_t> limit_interval;
  std::optional<std::int64_t> limit_count;
  std::optional<std::int64_t> limit_seconds;
  // UTC, "YYYY-MM-DDTHH:MM:SS.sssZ"; set by the store, unset until the record is stored.
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  // Every field, in declaration order, as a plain dict from field name to value (int, str,
  // bool, or None for an unset column). The dict includes the secrets (cookie, apikey,
  // token): do not print it.
  utils::Value to_dict() const;

  friend bool operator==(const Site&, const Site&) = default;
};

}  // namespace app::db

#endif  // APP_DB_MODELS_SITE_H_
