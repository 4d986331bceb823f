// Signed site definition files in the tool: checking one as the helper does (recording its
// serial when the key is the configured one) and printing what the helper's
// catalogue_condition() would say of it.
#ifndef SITESCTL_SIGNATURES_H_
#define SITESCTL_SIGNATURES_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/helper/sites/catalogue_signature.h"

namespace sitesctl {

// With `pubkey` (else SITE_DEFINITION_PUBKEY_FILE): checks the signature of `file`, whose
// content is `data`, and refuses an older serial than the one accepted. Only with the
// configured key is the serial recorded: the one write of a reading command. None without
// a key. Throws CommandError.
std::optional<siteshelper::helper::sites::CatalogueSignature> check_signed_file(
    const std::filesystem::path& file, std::string_view data, const std::string& pubkey = {});

// The file's identity, the definitions it holds (when known) and its signature's serial,
// expiry and key id, one "name: value" line each.
void print_condition(
    std::ostream& out, const std::filesystem::path& file, std::optional<std::size_t> definitions,
    const std::optional<siteshelper::helper::sites::CatalogueSignature>& signature);

}  // namespace sitesctl

#endif  // SITESCTL_SIGNATURES_H_
