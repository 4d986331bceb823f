// The user's stored record of one site.
#ifndef SITESHELPER_DB_MODELS_SITE_H_
#define SITESHELPER_DB_MODELS_SITE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/db/models/rate_window.h"
#include "app/utils/export.h"
#include "app/utils/value/value.h"

namespace siteshelper::db {

// Members are declared in the order in which to_dict() yields them. An unset optional is an
// unset (NULL) column.
struct SITESHELPER_EXPORT Site {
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
  // Rolling-window limits beside the three above, in the order entered. Not one of the
  // to_dict() fields: the merged definitions a host receives keep the record's 19 keys.
  std::vector<RateWindow> rate_windows;

  static constexpr std::size_t kFieldCount = 19;

  // Every field, in declaration order, as a plain dict from field name to value (int, str,
  // bool, or None for an unset column). The dict includes the secrets (cookie, apikey,
  // token): do not print it.
  utils::Value to_dict() const;

  // Calls visit(name, value) for every field, in to_dict()'s order and with its keys and
  // values, without building the dict: for a caller that writes the fields into a dict of
  // its own. `name` is a str made once for the process and shared by every call; `value` is
  // made afresh, the caller's to keep.
  template <typename Visit>
  void for_each_field(Visit&& visit) const;
  // As for_each_field(), with the member itself in place of its value (std::int64_t, bool,
  // std::string, or an optional of std::string or std::int64_t, unset for None): for a
  // caller that compares a field with a value it holds before it makes one.
  template <typename Visit>
  void for_each_member(Visit&& visit) const;
  // A member's value as for_each_field() gives it.
  template <typename Member>
  static utils::Value field_value(const Member& member);

  // The field names as str values, in to_dict()'s order.
  static const std::array<utils::Value, kFieldCount>& field_names();
  // Where "domain", the field a record is matched to its definition by, is in field_names().
  static constexpr std::size_t kDomainField = 2;
  // Where "ua", the user agent the merged definitions fall back on, is in field_names().
  static constexpr std::size_t kUaField = 6;
  // The name "domain" as field_names() holds it (the same str).
  static const utils::Value& domain_field_name() { return field_names()[kDomainField]; }

  friend bool operator==(const Site&, const Site&) = default;
};

template <typename Visit>
void Site::for_each_member(Visit&& visit) const {
  const auto& names = field_names();
  visit(names[0], id);
  visit(names[1], name);
  visit(names[kDomainField], domain);
  visit(names[3], url);
  visit(names[4], priority);
  visit(names[5], cookie);
  visit(names[kUaField], ua);
  visit(names[7], apikey);
  visit(names[8], token);
  visit(names[9], proxy);
  visit(names[10], timeout);
  visit(names[11], public_);
  visit(names[12], note);
  visit(names[13], is_active);
  visit(names[14], limit_interval);
  visit(names[15], limit_count);
  visit(names[16], limit_seconds);
  visit(names[17], created_at);
  visit(names[18], updated_at);
}

template <typename Member>
utils::Value Site::field_value(const Member& member) {
  if constexpr (requires { member.has_value(); }) {
    return member ? utils::Value(*member) : utils::Value();
  } else {
    return utils::Value(member);
  }
}

template <typename Visit>
void Site::for_each_field(Visit&& visit) const {
  for_each_member([&visit](const utils::Value& field, const auto& member) {
    visit(field, field_value(member));
  });
}

}  // namespace siteshelper::db

#endif  // SITESHELPER_DB_MODELS_SITE_H_
