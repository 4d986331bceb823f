// sitesctl pack: YAML and JSON definition files become one site definition file.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "commands.h"
#include "definitions.h"
#include "file_io.h"
#include "setup.h"

namespace sitesctl {
namespace {

struct PackOptions {
  std::vector<std::string> sources;
  std::string output;
  bool force = false;
};

void run_pack(const PackOptions& options) {
  DefinitionCollector collector;
  for (const std::string& source : options.sources) collector.add_file(source);
  // The key is read only once the sources are known to be good.
  const std::string& key = load_settings()->site_definition_key();
  const std::string sealed = seal_definitions(collector.definitions(), key);
  write_file_atomically(options.output, sealed,
                        options.force ? Existing::kReplace : Existing::kRefuse);
  const std::size_t count = collector.definitions().as_dict().size();
  std::cout << "packed " << count << (count == 1 ? " definition" : " definitions") << " into "
            << options.output << '\n';
}

}  // namespace

void add_pack_command(CLI::App& app) {
  auto* cmd =
      app.add_subcommand("pack", "Make a site definition file from YAML or JSON definition files");
  auto options = std::make_shared<PackOptions>();
  cmd->add_option("SOURCE", options->sources,
                  "Definition files (.yaml, .yml, .json): one definition with a \"domain\" "
                  "entry, or ids mapped to definitions")
      ->required();
  cmd->add_option("-o,--output", options->output, "The site definition file to write")->required();
  cmd->add_flag("--force", options->force, "Replace the output file if it exists");
  cmd->callback([options] { run_pack(*options); });
}

}  // namespace sitesctl
