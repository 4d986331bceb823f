#include "app/db/models/site.h"

#include <array>
#include <cstddef>

namespace app::db {

namespace {

using utils::Value;

// The field names, in the order to_dict() yields them.
enum Field : std::size_t {
  kId,
  kName,
  kDomain,
  kUrl,
  kPriority,
  kCookie,
  kUa,
  kApikey,
  kToken,
  kProxy,
  kTimeout,
  kPublic,
  kNote,
  kIsActive,
  kLimitInterval,
  kLimitCount,
  kLimitSeconds,
  kCreatedAt,
  kUpdatedAt,
  kFieldCount,
};

// The key objects, made once and shared by every dict to_dict() makes. A str is immutable,
// and sharing one across threads only touches its atomic reference count.
const std::array<Value, kFieldCount>& field_keys() {
  static const std::array<Value, kFieldCount> keys = {
      Value("id"),          Value("name"),          Value("domain"),
      Value("url"),         Value("priority"),      Value("cookie"),
      Value("ua"),          Value("apikey"),        Value("token"),
      Value("proxy"),       Value("timeout"),       Value("public"),
      Value("note"),        Value("is_active"),     Value("limit_interval"),
      Value("limit_count"), Value("limit_seconds"), Value("created_at"),
      Value("updated_at"),
  };
  return keys;
}

Value or_none(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

Value or_none(const std::optional<std::int64_t>& number) {
  return number ? Value(*number) : Value();
}

}  // namespace

Value Site::to_dict() const {
  const auto& keys = field_keys();
  Value result = Value::new_dict();
  utils::Dict& dict = result.as_dict();
  dict.reserve(kFieldCount);
  dict.set(keys[kId], Value(id));
  dict.set(keys[kName], Value(name));
  dict.set(keys[kDomain], Value(domain));
  dict.set(keys[kUrl], or_none(url));
  dict.set(keys[kPriority], Value(priority));
  dict.set(keys[kCookie], or_none(cookie));
  dict.set(keys[kUa], or_none(ua));
  dict.set(keys[kApikey], or_none(apikey));
  dict.set(keys[kToken], or_none(token));
  dict.set(keys[kProxy], or_none(proxy));
  dict.set(keys[kTimeout], or_none(timeout));
  dict.set(keys[kPublic], Value(public_));
  dict.set(keys[kNote], or_none(note));
  dict.set(keys[kIsActive], Value(is_active));
  dict.set(keys[kLimitInterval], or_none(limit_interval));
  dict.set(keys[kLimitCount], or_none(limit_count));
  dict.set(keys[kLimitSeconds], or_none(limit_seconds));
  dict.set(keys[kCreatedAt], or_none(created_at));
  dict.set(keys[kUpdatedAt], or_none(updated_at));
  return result;
}

}  // namespace app::db
