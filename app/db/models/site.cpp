#include "app/db/models/site.h"

namespace siteshelper::db {

// Made once and shared by every dict to_dict() makes: a str is immutable, and sharing one
// across threads only touches its atomic reference count.
const std::array<utils::Value, Site::kFieldCount>& Site::field_names() {
  static const std::array<utils::Value, kFieldCount> names = {
      utils::Value("id"),          utils::Value("name"),          utils::Value("domain"),
      utils::Value("url"),         utils::Value("priority"),      utils::Value("cookie"),
      utils::Value("ua"),          utils::Value("apikey"),        utils::Value("token"),
      utils::Value("proxy"),       utils::Value("timeout"),       utils::Value("public"),
      utils::Value("note"),        utils::Value("is_active"),     utils::Value("limit_interval"),
      utils::Value("limit_count"), utils::Value("limit_seconds"), utils::Value("created_at"),
      utils::Value("updated_at"),
  };
  return names;
}

utils::Value Site::to_dict() const {
  utils::Value result = utils::Value::new_dict();
  utils::Dict& dict = result.as_dict();
  dict.reserve(kFieldCount);
  for_each_field(
      [&dict](const utils::Value& name, utils::Value value) { dict.set(name, std::move(value)); });
  return result;
}

}  // namespace siteshelper::db
