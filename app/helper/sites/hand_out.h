// The rules by which held definitions are handed out, written once for every side that hands
// them out: the catalogue's own definitions (SitesHelper::get_indexers() and get_indexer())
// and a binding's converted copies of them (python/src/core.cpp). Each side supplies how it
// finds, tests and merges its own values; the rules (which definitions, in which order, with
// which record, when the default user agent applies) are only here.
#ifndef SITESHELPER_HELPER_SITES_HAND_OUT_H_
#define SITESHELPER_HELPER_SITES_HAND_OUT_H_

#include <utility>

namespace siteshelper::helper::sites {

// The listing of get_indexers(): for each record, in the records' order, the definition
// `find(record)` holds for the record's domain (false-y: none is held). One with none held,
// or empty (`is_empty(definition)`), is passed over; each other one goes to
// `take(definition, record)`, which merges it with its record and hands it out.
template <class Records, class Find, class IsEmpty, class Take>
void hand_out_listed(Records&& records, Find&& find, IsEmpty&& is_empty, Take&& take) {
  for (auto&& record : std::forward<Records>(records)) {
    auto&& definition = find(record);
    if (!definition || is_empty(definition)) continue;
    take(definition, record);
  }
}

// get_indexer(domain): the definition held for the domain (`definition`, false-y when none),
// merged with the domain's record by `merge(definition)` when there is a record
// (`has_record`) and the definition is not empty. Returns the definition.
template <class Definition, class IsEmpty, class Merge>
Definition hand_out_one(Definition definition, bool has_record, IsEmpty&& is_empty, Merge&& merge) {
  if (definition && has_record && !is_empty(definition)) merge(definition);
  return definition;
}

// What a merged definition's "ua" entry becomes once its record's fields are in.
enum class UserAgentChoice {
  kKeep,      // its own "ua" is set (truthy): left as it is
  kSettings,  // the settings' USER_AGENT
  kNone,      // None: neither the definition nor the settings name one
};
constexpr UserAgentChoice default_user_agent(bool own_set, bool settings_set) noexcept {
  if (own_set) return UserAgentChoice::kKeep;
  return settings_set ? UserAgentChoice::kSettings : UserAgentChoice::kNone;
}

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_HAND_OUT_H_
