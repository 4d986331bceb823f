// Reading the plaintext of a site definition file: the one reader that the sites helper
// and the tools share, so that both accept and refuse the same files with the same errors.
#ifndef SITESHELPER_HELPER_SITES_SITE_DEFINITIONS_H_
#define SITESHELPER_HELPER_SITES_SITE_DEFINITIONS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/utils/mutex.h"
#include "app/utils/pickle/scan_internal.h"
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

// The definitions of a site definition file, checked as load_site_definitions() checks them
// and listed in the file's order with their "domain" entries, but each built only when
// build() is called: a host asks for a few of thousands. A stream that the fast check cannot
// vouch for (scan_internal.h) is loaded whole instead, so whatever load_site_definitions()
// would throw, the constructor throws.
//
// Thread-safety: after construction, every member may be called from any thread.
class DeferredDefinitions {
 public:
  explicit DeferredDefinitions(std::string plaintext);
  DeferredDefinitions(const DeferredDefinitions&) = delete;
  DeferredDefinitions& operator=(const DeferredDefinitions&) = delete;

  std::size_t size() const noexcept;
  // The text of definition i's "domain" entry; no value when it has none or None.
  std::optional<std::string_view> domain(std::size_t i) const noexcept;
  bool empty(std::size_t i) const noexcept;
  // Definition i, equal to the one load_site_definitions() builds. Deferred definitions are
  // built afresh on every call (the caller keeps the one it hands out); a stream loaded
  // whole gives its one object every time.
  utils::Value build(std::size_t i) const;
  // Whether the definitions are built on demand (false: the stream was loaded whole).
  bool deferred() const noexcept { return scan_.has_value(); }

 private:
  std::string plaintext_;  // the views of scan_ point into it, so it never moves
  std::optional<utils::pickle::DictOfDictsScan> scan_;
  // Short texts the built definitions share, as a whole load shares them; builds take turns.
  mutable utils::Mutex texts_mutex_;
  mutable utils::pickle::ScannedTexts texts_ SITES_GUARDED_BY(texts_mutex_);
  utils::Value whole_;  // the loaded top level when the stream was not scanned
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_SITE_DEFINITIONS_H_
