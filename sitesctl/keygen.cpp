// sitesctl keygen: a new site definition key, or a key pair that signs site definition files.
#include <iostream>
#include <memory>
#include <string>

#include "app/core/minisign.h"
#include "app/core/security.h"
#include "commands.h"
#include "file_io.h"

namespace sitesctl {
namespace {

// Both refusals come before a key is generated: the pair needs two file names, and standard output
// can carry only one stream.
void write_signing_key(const std::string& out) {
  if (out.empty() || is_stdio(out)) {
    throw UsageError("keygen --signing writes two files: give --out FILE");
  }
  // Both halves are complete in memory before the first file is touched, and they belong together:
  // neither is of use with a half from another run.
  const siteshelper::core::MinisignKeyFiles files = siteshelper::core::generate_signing_key();
  const std::string pub = out + ".pub";
  constexpr const char* kNeverReplaced = "; a key file is never replaced: choose another name";
  // The public key first: if it cannot be written, no secret key is left without it.
  write_file_atomically(pub, files.public_file, Existing::kRefuse, kNeverReplaced);
  write_file_atomically(out, files.secret_file, Existing::kRefuse, kNeverReplaced);
  std::cerr << "wrote a new signing key to " << out << " and its public key to " << pub << '\n';
}

}  // namespace

void add_keygen_command(CLI::App& app) {
  auto* cmd = app.add_subcommand("keygen", "Print a new site definition key");
  // The options are shared with the callback, which runs after this function has returned.
  auto out = std::make_shared<std::string>();
  auto signing = std::make_shared<bool>(false);
  cmd->add_option(
         "--out", *out,
         "Write the key to this file instead (mode 0600); an existing file is an error; - is "
         "standard output")
      ->type_name("FILE");
  cmd->add_flag("--signing", *signing,
                "Make a signing key pair instead, in minisign's format without a password: "
                "the secret key in FILE, the public key in FILE.pub (needs --out FILE)");
  cmd->callback([out, signing] {
    // With --signing the command ends here, so the site definition key below is not generated.
    if (*signing) {
      write_signing_key(*out);
      return;
    }
    const std::string key = siteshelper::core::generate_key();
    // No --out and "-" mean the same: the key goes to standard output with nothing else, so it can
    // be piped or captured.
    if (out->empty() || is_stdio(*out)) {
      std::cout << key << '\n';
      return;
    }
    write_file_atomically(*out, key + "\n", Existing::kRefuse,
                          "; a key file is never replaced: choose another name");
    // Said on standard error, and only after the write has succeeded.
    std::cerr << "wrote a new key to " << *out << '\n';
  });
}

}  // namespace sitesctl
