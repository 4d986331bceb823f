// Site records as text: the format of the tool's sample records (samples/sites.yaml), which
// `site export` writes and `site import` reads. A list of mappings, one a record, whose keys
// are record fields: domain (required), name, url, priority, ua, proxy, timeout, public,
// note, is_active, limit_interval, limit_count, limit_seconds, rate_windows (a list of
// windows in their written form, "60:4" or "2592000:25:download"; left out when there are
// none), and with secrets allowed cookie, apikey, token. A field left out is unset (or its
// default); the store assigns id and timestamps.
#ifndef SITESCTL_RECORDS_H_
#define SITESCTL_RECORDS_H_

#include <string>
#include <vector>

#include "app/db/models/site.h"
#include "app/utils/value/value.h"

namespace sitesctl {

enum class RecordSecrets { kRefuse, kAllow };

// The records of `list`; throws CommandError naming `source`, the record and the field.
// Limits must not be negative.
std::vector<siteshelper::db::Site> read_site_records(const siteshelper::utils::Value& list,
                                                     const std::string& source,
                                                     RecordSecrets secrets);

// Fills `site` with the record fields that `definition` (a site definition) holds too, so
// that merging the record into it writes back what it already says: every field but domain,
// id and the timestamps. None unsets an optional field and leaves the others as they are.
// Returns the names of the fields it could not take (another type, a negative limit), which
// keep their defaults.
std::vector<std::string> fill_from_definition(const siteshelper::utils::Value& definition,
                                              siteshelper::db::Site& site);

// One record as a mapping of the fields above, unset fields left out; the secrets only with
// RecordSecrets::kAllow.
siteshelper::utils::Value site_record(const siteshelper::db::Site& site, RecordSecrets secrets);

}  // namespace sitesctl

#endif  // SITESCTL_RECORDS_H_
