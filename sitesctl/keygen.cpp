// sitesctl keygen: a new site definition key.
#include <iostream>
#include <memory>
#include <string>

#include "app/core/security.h"
#include "commands.h"
#include "file_io.h"

namespace sitesctl {

void add_keygen_command(CLI::App& app) {
  auto* cmd = app.add_subcommand("keygen", "Print a new site definition key");
  auto out = std::make_shared<std::string>();
  cmd->add_option(
         "--out", *out,
         "Write the key to this file instead (mode 0600); an existing file is an error; - is "
         "standard output")
      ->type_name("FILE");
  cmd->callback([out] {
    const std::string key = siteshelper::core::generate_key();
    if (out->empty() || is_stdio(*out)) {
      std::cout << key << '\n';
      return;
    }
    write_file_atomically(*out, key + "\n", Existing::kRefuse,
                          "; a key file is never replaced: choose another name");
    std::cerr << "wrote a new key to " << *out << '\n';
  });
}

}  // namespace sitesctl
