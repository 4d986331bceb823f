// What a sites helper says of the catalogue it serves: which file it came from, when it was
// loaded, how many definitions it holds, its signature's serial and expiry, and the last
// reload that failed (the helper then keeps serving the catalogue it had).
#ifndef SITESHELPER_HELPER_SITES_CATALOGUE_CONDITION_H_
#define SITESHELPER_HELPER_SITES_CATALOGUE_CONDITION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace siteshelper::helper::sites {

struct CatalogueFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  double modified = 0;  // the modification time, wall-clock seconds since the Unix epoch
  bool operator==(const CatalogueFileIdentity&) const = default;
};

struct CatalogueCondition {
  // The file the catalogue served was read from; none when no file was there (nothing held).
  std::optional<CatalogueFileIdentity> file;
  double loaded_at = 0;  // when it was loaded, wall-clock seconds; 0 when nothing was read
  std::size_t definitions = 0;
  // From the signature's trusted comment, when a public key is configured.
  std::optional<std::uint64_t> serial;
  std::optional<std::string> expires;  // as the comment wrote it: YYYY-MM-DDTHH:MM:SSZ
  bool expired = false;                // the expiry has passed (the file is served still)
  std::optional<std::string> key_id;   // the signing key's id, 16 hex digits
  // The last reload that failed, and when; cleared by one that succeeds.
  std::optional<std::string> last_error;
  double last_error_at = 0;
  std::uint64_t reloads = 0;  // reloads that swapped a catalogue in
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_CATALOGUE_CONDITION_H_
