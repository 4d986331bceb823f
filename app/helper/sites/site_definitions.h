// Reading the plaintext of a site definition file: the one reader that the sites helper
// and the tools share, so that both accept and refuse the same files with the same errors.
#ifndef SITESHELPER_HELPER_SITES_SITE_DEFINITIONS_H_
#define SITESHELPER_HELPER_SITES_SITE_DEFINITIONS_H_

#include <optional>
#include <string>
#include <string_view>

#include "app/utils/value/value.h"

namespace siteshelper::helper::sites {

// Loads a pickle stream whose top level is a plain dict of indexer definitions, each a
// mapping whose "domain" entry, if present and not None, is text. Throws
// utils::pickle::PickleError for a malformed or refused stream, utils::TypeError for a top
// level that is not a plain dict, a definition that is not a mapping, or a "domain" entry
// of another type.
utils::Value load_site_definitions(std::string_view plaintext);

// The text of a checked definition's "domain" entry; no value when it has none or None.
std::optional<std::string_view> domain_entry(const utils::Dict& definition) noexcept;

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_SITE_DEFINITIONS_H_
