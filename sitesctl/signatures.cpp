/*
 * Verifies a definition file's signature under the process's settings or a key given by the
 * caller, and writes a plain-text summary of a file and its signature. The optional signature that
 * check_signed_file() returns is what print_condition() takes, and an empty one prints as not
 * checked.
 */
#include "signatures.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/helper/sites/site_rate_limiter.h"
#include "app/utils/local_time.h"
#include "commands.h"
#include "setup.h"
#include "terminal_text.h"

namespace sitesctl {

namespace sites = siteshelper::helper::sites;

std::optional<sites::CatalogueSignature> check_signed_file(const std::filesystem::path& file,
                                                           std::string_view data,
                                                           const std::string& pubkey) {
  // A copy, so that replacing the key path below does not change the settings the rest of the
  // process shares.
  siteshelper::core::Settings settings = *load_settings();
  // Worked out before the override, which would make the two paths equal. Paths are compared as
  // written: "./k.pub" does not match "k.pub", and then no serial is recorded.
  const bool configured =
      pubkey.empty() || std::filesystem::path(pubkey) == settings.SITE_DEFINITION_PUBKEY_FILE;
  if (!pubkey.empty()) settings.SITE_DEFINITION_PUBKEY_FILE = pubkey;
  try {
    std::optional<sites::CatalogueSignature> signature =
        sites::check_catalogue_signature(settings, file, data, sites::wall_clock_seconds());
    // Comes after the check, so a file that fails verification cannot move the accepted serial.
    if (signature && configured) sites::accept_catalogue_serial(settings, *signature, file);
    return signature;
  } catch (const siteshelper::core::SignatureError& e) {
    throw CommandError(e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    throw CommandError(e.what());
  } catch (const siteshelper::core::ConfigError& e) {
    throw CommandError(e.what());
  }
}

void print_condition(std::ostream& out, const std::filesystem::path& file,
                     std::optional<std::size_t> definitions,
                     const std::optional<sites::CatalogueSignature>& signature) {
  out << "file: " << terminal_safe(file.string()) << '\n';
  struct stat st;
  // If stat fails, for instance because the file has gone, these four lines are left out and the
  // rest still prints.
  if (::stat(file.c_str(), &st) == 0) {
    out << "device: " << st.st_dev << '\n'
        << "inode: " << st.st_ino << '\n'
        << "size: " << st.st_size << '\n'
        << "modified: "
        << siteshelper::utils::format_local_time(static_cast<double>(st.st_mtim.tv_sec)) << '\n';
  }
  if (definitions) out << "definitions: " << *definitions << '\n';
  if (!signature) {
    out << "signature: not checked (no SITE_DEFINITION_PUBKEY_FILE)\n";
    return;
  }
  out << "key id: " << siteshelper::core::key_id_text(signature->key_id) << '\n'
      << "serial: " << signature->serial << '\n'
      << "expires: "
      << (signature->expires ? *signature->expires + (signature->expired ? " (expired)" : "")
                             : std::string("never"))
      << '\n';
}

}  // namespace sitesctl
