#include "rate_options.h"

#include "commands.h"
#include "setup.h"

namespace sitesctl {

void add_backend_option(CLI::App* command, std::optional<std::string>& backend) {
  command->add_option("--backend", backend,
                      "Where the rate limits' counts live: memory (this run only), sqlite "
                      "(shared by this machine's processes) or redis; overrides "
                      "RATE_LIMIT_BACKEND");
}

std::shared_ptr<const siteshelper::core::Settings> settings_with_backend(
    const std::optional<std::string>& backend) {
  std::shared_ptr<const siteshelper::core::Settings> settings = load_settings();
  if (!backend) return settings;
  siteshelper::core::Settings changed = *settings;
  try {
    changed.RATE_LIMIT_BACKEND = siteshelper::core::parse_rate_limit_backend(*backend, "--backend");
  } catch (const siteshelper::core::ConfigError& e) {
    throw CommandError(e.what());
  }
  siteshelper::core::set_settings(changed);
  return siteshelper::core::settings();
}

void note_counts_live_only_in_this_run(std::ostream& err) {
  static bool said = false;
  if (said) return;
  said = true;
  err << "sitesctl: note: rate limit counts live only in this run (RATE_LIMIT_BACKEND=memory); "
         "use --backend sqlite, or set RATE_LIMIT_BACKEND, to keep them between runs\n";
}

}  // namespace sitesctl
