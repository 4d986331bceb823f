// The settings the tool runs with, and the sample setup it makes on first use.
//
// First use: when no setting names the site definition key, the data directory
// (CONFIG_DIR) or INNER_CONFIG_PATH, and the default data directory ($XDG_DATA_HOME/sites,
// else ~/.local/share/sites) does not exist yet, the tool makes that directory (mode 0700)
// with
//   site_definition.key      a new key (mode 0600)
//   sites/user.sites.bin     the sample definitions built into the tool, sealed with it
//   user.db                  a site store holding the sample site records
// and says so on stderr. The directory appears whole or not at all: it is assembled under a
// temporary name beside it and renamed into place. An existing directory is never touched.
#ifndef SITESCTL_SETUP_H_
#define SITESCTL_SETUP_H_

#include <filesystem>
#include <memory>
#include <optional>

#include "app/core/config.h"
#include "app/utils/value/value.h"

namespace sitesctl {

// Loads the settings (making the first-use setup when it applies), installs them as the
// process's settings and returns them. Throws CommandError for an unusable configuration.
std::shared_ptr<const app::core::Settings> load_settings();

// The default data directory, or nothing when neither XDG_DATA_HOME (absolute) nor HOME is set.
std::optional<std::filesystem::path> default_data_dir();

// The sample definitions built into the tool, as the top-level dict of a definition file.
app::utils::Value sample_definitions();

}  // namespace sitesctl

#endif  // SITESCTL_SETUP_H_
