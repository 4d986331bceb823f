#include "app/db/models/site.h"

namespace app::db {

namespace {

utils::Value or_none(const std::optional<std::string>& text) {
  return text ? utils::Value(*text) : utils::Value();
}

utils::Value or_none(const std::optional<std::int64_t>& number) {
  return number ? utils::Value(*number) : utils::Value();
}

}  // namespace

utils::Value Site::to_dict() const {
  utils::Value result = utils::Value::new_dict();
  utils::Dict& dict = result.as_dict();
  dict.set("id", id);
  dict.set("name", name);
  dict.set("domain", domain);
  dict.set("url", or_none(url));
  dict.set("priority", priority);
  dict.set("cookie", or_none(cookie));
  dict.set("ua", or_none(ua));
  dict.set("apikey", or_none(apikey));
  dict.set("token", or_none(token));
  dict.set("proxy", or_none(proxy));
  dict.set("timeout", or_none(timeout));
  dict.set("public", public_);
  dict.set("note", or_none(note));
  dict.set("is_active", is_active);
  dict.set("limit_interval", or_none(limit_interval));
  dict.set("limit_count", or_none(limit_count));
  dict.set("limit_seconds", or_none(limit_seconds));
  dict.set("created_at", or_none(created_at));
  dict.set("updated_at", or_none(updated_at));
  return result;
}

}  // namespace app::db
