// The settings loader on an arbitrary config file: it either loads settings or refuses the
// file with a ConfigError naming it, and never shows the key in what it reports.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/core/config.h"

namespace {

// Each run overwrites one in-memory file, has the settings loader read it through a /proc path,
// then inspects the recorded origins. The first run also clears the variables listed here and
// points SITES_CONFIG_FILE at that file, so this setup must come before the first load.
constexpr const char* kSettings[] = {"CONFIG_DIR",
                                     "INNER_CONFIG_PATH",
                                     "USER_AGENT",
                                     "SITE_DEFINITION_KEY",
                                     "SITE_DEFINITION_KEY_FILE",
                                     "RATE_LIMIT_BACKEND",
                                     "RATE_LIMIT_SQLITE_PATH",
                                     "RATE_LIMIT_REDIS_URL",
                                     "RATE_LIMIT_REDIS_PASSWORD_FILE",
                                     "RATE_LIMIT_REDIS_TLS_CA_FILE",
                                     "RATE_LIMIT_REDIS_TLS_CA_DIR",
                                     "RATE_LIMIT_REDIS_TLS_CERT_FILE",
                                     "RATE_LIMIT_REDIS_TLS_KEY_FILE",
                                     "RATE_LIMIT_REDIS_TLS_SERVER_NAME",
                                     "RATE_LIMIT_NAMESPACE",
                                     "RATE_LIMIT_ON_ERROR",
                                     "RATE_LIMIT_TIMEOUT_MS",
                                     "RATE_LIMIT_CLOCK"};

// The config file lives in memory; every input replaces its content.
int config_fd() {
  // The initializer runs once per process; the descriptor stays open because the exported path
  // refers to it by number.
  static const int fd = [] {
    const int made = ::memfd_create("sites.env", 0);
    if (made < 0) std::abort();
    for (const char* name : kSettings) ::unsetenv(name);
    // Descriptor 3, for example, gives /proc/self/fd/3, which opens the memfd like an ordinary
    // file.
    const std::string path = "/proc/self/fd/" + std::to_string(made);
    ::setenv("SITES_CONFIG_FILE", path.c_str(), 1);
    return made;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = config_fd();
  // Truncating first drops the tail of a longer predecessor: 10 bytes written over 100 would
  // otherwise leave 90 stale ones. A short write aborts too.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  try {
    const siteshelper::core::Settings settings = siteshelper::core::Settings::load();
    for (const auto& origin : settings.origins) {
      // A secret origin may be listed, but only with an empty value; the trap is no exception, so
      // the handler below cannot swallow it.
      if (origin.secret && !origin.value.empty()) __builtin_trap();
    }
  } catch (const siteshelper::core::ConfigError&) {
  }
  return 0;
}
