// sitesctl pack: YAML and JSON definition files become one site definition file.
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/minisign.h"
#include "app/utils/file_util.h"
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
  std::string sign;          // the secret key file
  std::int64_t serial = -1;  // -1: not given
  std::string expires;
};

// The signature of `sealed`, from the options; checked before anything is written.
std::string signature_of(const PackOptions& options, const std::string& sealed) {
  // The comment is a list of name=value words: serial 7 without an expiry gives "serial=7".
  std::string comment = "serial=" + std::to_string(options.serial);
  if (!options.expires.empty()) comment += " expires=" + options.expires;
  try {
    // Called only for its check, with the result dropped: a comment it refuses raises
    // SignatureError before the secret key is read.
    siteshelper::core::read_trusted_words(comment);
    const siteshelper::core::MinisignSecretKey key = siteshelper::core::read_secret_key(
        siteshelper::utils::read_regular_file(options.sign, "secret key file",
                                              siteshelper::core::kMaxMinisignFileBytes)
            .data);
    // The signature covers the sealed bytes exactly as they are written later, so `sealed` must
    // not change between here and the write.
    return siteshelper::core::sign_file(sealed, key, comment);
  } catch (const siteshelper::core::SignatureError& e) {
    // The key file's path is put in front, because a signature error may not say which file it
    // concerns.
    throw CommandError(options.sign + ": " + e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    throw CommandError(e.what());
  }
}

// Looks at the options alone, so a wrong combination is reported before any source or key is read.
// A serial or an expiry without a key is refused rather than ignored, since neither would have an
// effect.
void check_sign_options(const PackOptions& options) {
  if (options.sign.empty()) {
    // The serial starts at -1 and the option accepts nothing below 0, so 0 counts as given.
    if (options.serial >= 0 || !options.expires.empty()) {
      throw UsageError("--serial and --expires go with --sign KEYFILE");
    }
    return;
  }
  if (options.serial < 0) throw UsageError("--sign needs --serial N");
  if (options.check || is_stdio(options.output)) {
    throw UsageError("--sign writes FILE.minisig beside the output: give -o FILE");
  }
}

std::string counted(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " definition" : " definitions");
}

void run_pack(const CLI::App& cmd, const PackOptions& options) {
  // Equal means both were given or neither was; exactly one is required. The count tells whether
  // -o was on the command line, whatever its value.
  if (options.check == (cmd.count("--output") > 0)) {
    throw UsageError("give either -o FILE (write the file) or --check (only validate)");
  }
  check_sign_options(options);
  // Without --input-type, each source's own name decides how it is read; with it, one type holds
  // for all of them.
  const InputType type =
      options.input_type.empty() ? InputType::kByName : input_type_named(options.input_type);
  std::size_t from_stdin = 0;
  for (const std::string& source : options.sources) from_stdin += is_stdio(source) ? 1 : 0;
  // The first read would use up standard input and leave a second "-" nothing, so this is refused
  // before any source is opened.
  if (from_stdin > 1) throw UsageError("standard input ('-') can be read only once");

  // One collector takes the definitions of every source, in command-line order. The count is
  // therefore of definitions, not files: one file of ids mapped to definitions can add several.
  DefinitionCollector collector;
  for (const std::string& source : options.sources) collector.add_file(source, type);
  const std::size_t count = collector.definitions().as_dict().size();
  // --check ends here, after the full read of the sources but before the key is asked for, so it
  // works without one.
  if (options.check) {
    std::cout << counted(count) << " checked; nothing written\n";
    return;
  }
  // The key is read only once the sources are known to be good.
  const std::string sealed = seal_definitions(collector.definitions(), site_definition_key());
  // Signing happens in memory before the output is written, so an unreadable key file or a refused
  // comment leaves an existing output as it was.
  const std::string signature =
      options.sign.empty() ? std::string() : signature_of(options, sealed);
  // One choice governs both files: --force replaces the signature along with the output.
  const Existing existing = options.force ? Existing::kReplace : Existing::kRefuse;
  write_output(options.output, sealed, existing, " (use --force to replace it)");
  // After the file: a reader that sees the new signature finds the file it signs.
  if (!signature.empty()) {
    write_file_atomically(options.output + ".minisig", signature, existing,
                          " (use --force to replace it)");
  }
  // On standard output the file is the output; the summary goes to stderr there.
  (is_stdio(options.output) ? std::cerr : std::cout)
      << "packed " << counted(count) << " into "
      << (is_stdio(options.output) ? std::string("standard output") : options.output) << '\n';
}

}  // namespace

void add_pack_command(CLI::App& app) {
  auto* cmd =
      app.add_subcommand("pack", "Make a site definition file from YAML or JSON definition files");
  // Shared with the callback, because CLI11 fills these fields only when it parses, after this
  // function has returned.
  auto options = std::make_shared<PackOptions>();
  cmd->add_option("SOURCE", options->sources,
                  "Definition files (.yaml, .yml, .json): one definition with a \"domain\" "
                  "entry, or ids mapped to definitions; - reads standard input")
      ->required();
  cmd->add_option("-o,--output", options->output,
                  "The site definition file to write; - writes standard output");
  cmd->add_flag("--check", options->check,
                "Only read and validate the sources; write nothing and need no key");
  // The allowed words are the ones run_pack() hands to input_type_named(); leaving the option out
  // keeps the string empty, which means by name.
  cmd->add_option("--input-type", options->input_type,
                  "Read every source as yaml or json, whatever its name (needed for -)")
      ->check(one_of({"yaml", "json"}));
  cmd->add_flag("--force", options->force, "Replace the output file if it exists");
  cmd->add_option("--sign", options->sign,
                  "Sign the output with this minisign secret key (no password), writing "
                  "FILE.minisig beside it")
      ->type_name("KEYFILE");
  // The decimal check comes first, so text such as "010" is refused before the range is
  // considered. The lower bound of 0 keeps -1 free to mean that no serial was given.
  cmd->add_option("--serial", options->serial,
                  "The signature's serial number: readers refuse a lower one than they "
                  "accepted")
      ->check(decimal_int64())
      ->check(int_range(0, std::numeric_limits<std::int64_t>::max()))
      ->type_name("N");
  // Taken as plain text at this point; it is looked at only when signature_of() builds the
  // comment.
  cmd->add_option("--expires", options->expires,
                  "When the signed file expires, YYYY-MM-DDTHH:MM:SSZ (readers report it)")
      ->type_name("DATE");
  // The command itself is captured too, since run_pack() asks it whether -o was given. It belongs
  // to `app`, which must still exist when the callback runs.
  cmd->callback([cmd, options] { run_pack(*cmd, *options); });
}

}  // namespace sitesctl
