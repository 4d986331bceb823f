// Signed site definition files (internal; the helper and the tool): the signature beside the
// file (FILE.minisig, minisign's format) checked against SITE_DEFINITION_PUBKEY_FILE, and the
// highest serial accepted per key, kept so that an older signed file put back in place of a
// newer one is refused.
//
// Thread-safety: free functions; the serial files are changed under a lock file that every
// process takes (waiting at most kSerialLockWait), written whole by rename.
#ifndef SITESHELPER_HELPER_SITES_CATALOGUE_SIGNATURE_H_
#define SITESHELPER_HELPER_SITES_CATALOGUE_SIGNATURE_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/config.h"
#include "app/core/minisign.h"

namespace siteshelper::helper::sites {

inline constexpr std::chrono::seconds kSerialLockWait{10};

// What a good signature says.
struct CatalogueSignature {
  core::KeyId key_id{};
  std::uint64_t serial = 0;
  std::optional<std::string> expires;
  bool expired = false;
  // The highest serial accepted for the key before this one; none for the first.
  std::optional<std::uint64_t> highest_before;
};

// The signature file of `file`: FILE.minisig.
std::filesystem::path signature_path(const std::filesystem::path& file);

// With SITE_DEFINITION_PUBKEY_FILE set: checks that `data`, the content of `file`, carries a
// good signature by that key with a serial no lower than the highest accepted for it
// (`now`, Unix seconds, tells whether it expired). Throws core::SignatureError (naming the
// file) for an unsigned file, a bad signature or key, a missing serial and a rollback;
// utils::FileReadError for key or signature files that cannot be read. None without a key.
std::optional<CatalogueSignature> check_catalogue_signature(const core::Settings& settings,
                                                            const std::filesystem::path& file,
                                                            std::string_view data, double now);

// Records the signature's serial as accepted for its key (when higher than the one kept),
// re-checking under the lock that no higher one was accepted meanwhile. Throws
// core::SignatureError on a rollback, std::filesystem::filesystem_error when the serial
// cannot be kept.
void accept_catalogue_serial(const core::Settings& settings, const CatalogueSignature& signature,
                             const std::filesystem::path& file);

// The serial file of a key in `dir`: <KEY ID>.serial.
std::filesystem::path serial_file(const std::filesystem::path& dir, const core::KeyId& key_id);

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_CATALOGUE_SIGNATURE_H_
