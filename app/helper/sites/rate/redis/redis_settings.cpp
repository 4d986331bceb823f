#include "app/helper/sites/rate/redis/redis_settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "app/helper/sites/rate/redis/redis_url.h"
#include "app/utils/file_util.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::helper::sites {
namespace {

constexpr std::size_t kMaxPasswordFileBytes = 4096;

std::string read_password_file(const std::filesystem::path& path) {
  const std::string what = "RATE_LIMIT_REDIS_PASSWORD_FILE " + utils::quoted_text(path.string());
  utils::RegularFile file;
  try {
    file = utils::read_regular_file(path, "RATE_LIMIT_REDIS_PASSWORD_FILE", kMaxPasswordFileBytes);
  } catch (const utils::FileReadError& e) {
    throw redis::RedisConfigError("cannot read " + what + ": " + e.reason());
  }
  // Refused, as ssh refuses a private key that others can read: the library writes no log,
  // so a warning would go unseen while the password stayed open to every local user. A group
  // may share the file (a service's group, say).
  if ((file.mode & S_IROTH) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", file.mode);
    throw redis::RedisConfigError(what + " is readable by every user (mode " + mode +
                                  "): make it private with chmod 600");
  }
  std::string& text = file.data;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) throw redis::RedisConfigError(what + " is empty");
  return text;
}

}  // namespace

RedisRateStoreOptions redis_options_from(const core::Settings& settings) {
  RedisRateStoreOptions options;
  options.url = settings.RATE_LIMIT_REDIS_URL;
  if (!settings.RATE_LIMIT_REDIS_PASSWORD_FILE.empty()) {
    options.password = read_password_file(settings.RATE_LIMIT_REDIS_PASSWORD_FILE);
  }
  options.key_namespace = settings.RATE_LIMIT_NAMESPACE;
  options.timeout = std::chrono::milliseconds(settings.RATE_LIMIT_TIMEOUT_MS);
  options.tls.ca_file = settings.RATE_LIMIT_REDIS_TLS_CA_FILE;
  options.tls.ca_dir = settings.RATE_LIMIT_REDIS_TLS_CA_DIR;
  options.tls.cert_file = settings.RATE_LIMIT_REDIS_TLS_CERT_FILE;
  options.tls.key_file = settings.RATE_LIMIT_REDIS_TLS_KEY_FILE;
  options.tls.server_name = settings.RATE_LIMIT_REDIS_TLS_SERVER_NAME;
  return options;
}

}  // namespace siteshelper::helper::sites
