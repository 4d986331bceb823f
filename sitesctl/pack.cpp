// sitesctl pack: YAML and JSON definition files become one site definition file.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "definitions.h"
#include "file_io.h"
#include "int_option.h"
#include "setup.h"

namespace sitesctl {
namespace {

struct PackOptions {
  std::vector<std::string> sources;
  std::string output;
  std::string input_type;
  bool force = false;
  bool check = false;
};

std::string counted(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " definition" : " definitions");
}

void run_pack(const CLI::App& cmd, const PackOptions& options) {
  if (options.check == (cmd.count("--output") > 0)) {
    throw UsageError("give either -o FILE (write the file) or --check (only validate)");
  }
  const InputType type =
      options.input_type.empty() ? InputType::kByName : input_type_named(options.input_type);
  std::size_t from_stdin = 0;
  for (const std::string& source : options.sources) from_stdin += is_stdio(source) ? 1 : 0;
  if (from_stdin > 1) throw UsageError("standard input ('-') can be read only once");

  DefinitionCollector collector;
  for (const std::string& source : options.sources) collector.add_file(source, type);
  const std::size_t count = collector.definitions().as_dict().size();
  if (options.check) {
    std::cout << counted(count) << " checked; nothing written\n";
    return;
  }
  // The key is read only once the sources are known to be good.
  const std::string sealed = seal_definitions(collector.definitions(), site_definition_key());
  write_output(options.output, sealed, options.force ? Existing::kReplace : Existing::kRefuse,
               " (use --force to replace it)");
  // On standard output the file is the output; the summary goes to stderr there.
  (is_stdio(options.output) ? std::cerr : std::cout)
      << "packed " << counted(count) << " into "
      << (is_stdio(options.output) ? std::string("standard output") : options.output) << '\n';
}

}  // namespace

void add_pack_command(CLI::App& app) {
  auto* cmd =
      app.add_subcommand("pack", "Make a site definition file from YAML or JSON definition files");
  auto options = std::make_shared<PackOptions>();
  cmd->add_option("SOURCE", options->sources,
                  "Definition files (.yaml, .yml, .json): one definition with a \"domain\" "
                  "entry, or ids mapped to definitions; - reads standard input")
      ->required();
  cmd->add_option("-o,--output", options->output,
                  "The site definition file to write; - writes standard output");
  cmd->add_flag("--check", options->check,
                "Only read and validate the sources; write nothing and need no key");
  cmd->add_option("--input-type", options->input_type,
                  "Read every source as yaml or json, whatever its name (needed for -)")
      ->check(one_of({"yaml", "json"}));
  cmd->add_flag("--force", options->force, "Replace the output file if it exists");
  cmd->callback([cmd, options] { run_pack(*cmd, *options); });
}

}  // namespace sitesctl
