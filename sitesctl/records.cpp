/*
 * Converts site records between Value trees and Site objects through one table. fields() pairs
 * each key with a reader and a writer built from a member pointer, and the member's type picks the
 * read_into() and as_value() overloads behind them. read_site_records() is strict and throws at
 * the first bad field, while fill_from_definition() skips a bad field and returns its name.
 * site_record() walks the same table to write. A new field therefore needs a row in the table, and
 * new overloads only if its type is new.
 */
#include "records.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/db/models/rate_window.h"
#include "app/utils/error.h"
#include "commands.h"

namespace sitesctl {
namespace {

using siteshelper::db::RateWindow;
using siteshelper::db::Site;
using siteshelper::utils::Value;

// What is wrong with a record's rate_windows, beside the type errors of the other fields.
class WindowsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The accessors throw TypeError for a value of the wrong type. A plain field passes none to them
// as well, and that error is how is_optional() tells it from an optional field.
void read_into(std::string& field, const Value& v) { field = v.as_str(); }
void read_into(std::optional<std::string>& field, const Value& v) {
  field = v.is_none() ? std::nullopt : std::optional<std::string>(v.as_str());
}
void read_into(std::int64_t& field, const Value& v) { field = v.as_int(); }
void read_into(std::optional<std::int64_t>& field, const Value& v) {
  field = v.is_none() ? std::nullopt : std::optional<std::int64_t>(v.as_int());
}
void read_into(bool& field, const Value& v) { field = v.as_bool(); }
// A list of windows in their written form; none is no windows.
void read_into(std::vector<RateWindow>& field, const Value& v) {
  field.clear();
  if (v.is_none()) return;
  if (!v.is_list()) {
    throw WindowsError("expected a list of windows such as [\"60:4\", \"2592000:25:download\"]");
  }
  // Each window is parsed first, then the list is checked as a whole. Either complaint becomes a
  // WindowsError, to which read_record() adds the record and the field name.
  try {
    for (const Value& window : v.as_list())
      field.push_back(siteshelper::db::parse_rate_window(window.as_str()));
    siteshelper::db::check_rate_windows(field);
  } catch (const siteshelper::InvalidArgument& e) {
    throw WindowsError(e.what());
  }
}

// An empty optional becomes a none value, which site_record() then leaves out of the record.
Value as_value(const std::string& field) { return Value(field); }
Value as_value(const std::optional<std::string>& field) { return field ? Value(*field) : Value(); }
Value as_value(std::int64_t field) { return Value(field); }
Value as_value(const std::optional<std::int64_t>& field) { return field ? Value(*field) : Value(); }
Value as_value(bool field) { return Value(field); }
// No windows is left out, as an unset field is.
Value as_value(const std::vector<RateWindow>& field) {
  if (field.empty()) return Value();
  Value list = Value::new_list();
  for (const RateWindow& window : field)
    list.as_list().push_back(Value(siteshelper::db::format_rate_window(window)));
  return list;
}

// A field marked secret makes read_record() throw, and is silently left out by site_record(),
// unless the caller passes RecordSecrets::kAllow.
struct Field {
  std::function<void(Site&, const Value&)> read;
  std::function<Value(const Site&)> write;
  bool secret = false;
};

// The lambdas capture only the member pointer, so one table entry serves any Site object.
template <typename T>
Field field(T Site::*member, bool secret = false) {
  return {[member](Site& site, const Value& v) { read_into(site.*member, v); },
          [member](const Site& site) { return as_value(site.*member); }, secret};
}

// In the order export writes them, which is the order of the sample file.
const std::vector<std::pair<std::string, Field>>& fields() {
  // Built once, on first use, and kept until the program ends, so the pointers find_field()
  // returns into it stay valid.
  static const std::vector<std::pair<std::string, Field>> all = {
      {"domain", field(&Site::domain)},
      {"name", field(&Site::name)},
      {"url", field(&Site::url)},
      {"priority", field(&Site::priority)},
      {"ua", field(&Site::ua)},
      {"proxy", field(&Site::proxy)},
      {"timeout", field(&Site::timeout)},
      {"public", field(&Site::public_)},
      {"note", field(&Site::note)},
      {"is_active", field(&Site::is_active)},
      {"limit_interval", field(&Site::limit_interval)},
      {"limit_count", field(&Site::limit_count)},
      {"limit_seconds", field(&Site::limit_seconds)},
      {"rate_windows", field(&Site::rate_windows)},
      {"cookie", field(&Site::cookie, true)},
      {"apikey", field(&Site::apikey, true)},
      {"token", field(&Site::token, true)},
  };
  return all;
}

const Field* find_field(const std::string& name) {
  for (const auto& [field_name, f] : fields()) {
    if (field_name == name) return &f;
  }
  return nullptr;
}

void check_limits(const Site& site, const std::string& where) {
  // Unset and 0 both pass; a limit_count of -1 throws with the field's name and the value.
  const std::pair<const char*, std::optional<std::int64_t>> limits[] = {
      {"limit_interval", site.limit_interval},
      {"limit_count", site.limit_count},
      {"limit_seconds", site.limit_seconds}};
  for (const auto& [name, value] : limits) {
    if (value && *value < 0) {
      throw CommandError(where + ": " + name +
                         " must not be negative (0 or unset turns the "
                         "rule off), got " +
                         std::to_string(*value));
    }
  }
}

Site read_record(const Value& record, const std::string& where, RecordSecrets secrets) {
  if (!record.is_dict()) throw CommandError(where + ": a site record must be a mapping");
  Site site;
  for (const auto& [key, value] : record.as_dict()) {
    // A key that is not a string is turned into its printed form, so that the unknown-field error
    // can still show it.
    const std::string name = key.is_str() ? key.as_str() : key.repr(80);
    const Field* f = find_field(name);
    if (f == nullptr) throw CommandError(where + ": unknown field " + name);
    if (f->secret && secrets == RecordSecrets::kRefuse) {
      throw CommandError(where + ": field " + name + " is a secret, not accepted here");
    }
    try {
      f->read(site, value);
    } catch (const siteshelper::utils::TypeError& e) {
      throw CommandError(where + ": field " + name + ": " + e.what());
    } catch (const WindowsError& e) {
      throw CommandError(where + ": field " + name + ": " + e.what());
    }
  }
  // Checked after the loop because the keys may come in any order. An empty domain counts the same
  // as a missing one.
  if (site.domain.empty()) throw CommandError(where + ": the record has no domain");
  check_limits(site, where);
  return site;
}

// Finds out by trying: it reads none into a copy of the site and sees whether the field's reader
// objects. The site itself is not changed.
bool is_optional(const Site& site, const Field& f) {
  Site probe = site;
  try {
    f.read(probe, Value());
  } catch (const siteshelper::utils::TypeError&) {
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> fill_from_definition(const Value& definition, Site& site) {
  std::vector<std::string> refused;
  // Anything but a mapping leaves the site as it was and refuses nothing.
  if (!definition.is_dict()) return refused;
  for (const auto& [name, f] : fields()) {
    // The merge writes no windows into a definition, so none is taken from it.
    if (name == "domain" || name == "rate_windows") continue;
    const Value* value = definition.as_dict().find(std::string_view(name));
    // None is read only into fields that can be unset. For a plain field it counts as absent, so
    // the value stays and the name is not reported as refused.
    if (value == nullptr || (value->is_none() && !is_optional(site, f))) continue;
    // Each field is tried on a copy, because a bad limit is noticed only after it has been stored.
    // With limit_count -5 the read succeeds, check_limits() throws, the copy is dropped and the
    // name goes into refused. The check looks at all three limits, so the site must not come in
    // with a negative one, or other fields are refused because of it.
    Site filled = site;
    try {
      f.read(filled, *value);
      check_limits(filled, name);
    } catch (const siteshelper::utils::TypeError&) {
      refused.push_back(name);
      continue;
    } catch (const CommandError&) {
      refused.push_back(name);
      continue;
    }
    site = std::move(filled);
  }
  return refused;
}

std::vector<Site> read_site_records(const Value& list, const std::string& source,
                                    RecordSecrets secrets) {
  if (!list.is_list()) throw CommandError(source + ": expected a list of site records");
  std::vector<Site> sites;
  for (std::size_t i = 0; i < list.as_list().size(); ++i) {
    // Records are counted from 1 in messages: index 0 is "record 1". The first bad record throws,
    // so the caller gets the full list or none of it.
    sites.push_back(
        read_record(list.as_list()[i], source + ": record " + std::to_string(i + 1), secrets));
  }
  return sites;
}

Value site_record(const Site& site, RecordSecrets secrets) {
  Value record = Value::new_dict();
  for (const auto& [name, f] : fields()) {
    if (f.secret && secrets == RecordSecrets::kRefuse) continue;
    // Unset fields are left out rather than written as none, which lets plain and optional fields
    // alike read back as their defaults.
    Value value = f.write(site);
    // An empty name is the store's unset name.
    if (value.is_none() || (name == "name" && site.name.empty())) continue;
    record.as_dict().set(name, std::move(value));
  }
  return record;
}

}  // namespace sitesctl
