#include "app/core/config.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "app/core/base64url.h"

namespace app::core {
namespace {

constexpr std::size_t kKeyTextLength = 44;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMaxConfigFileBytes = 1 << 20;
constexpr std::size_t kMaxKeyFileBytes = 4096;
constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0 Safari/537.36";

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  return ".";
}

std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
  // XDG: a relative value is invalid and must be ignored.
  if (auto dir = env(variable); dir && std::filesystem::path(*dir).is_absolute()) return *dir;
  return home_dir() / fallback;
}

std::filesystem::path config_file_path() {
  if (auto file = env("SITES_CONFIG_FILE"); file && !file->empty()) return *file;
  return xdg_dir("XDG_CONFIG_HOME", ".config") / "sites" / "sites.env";
}

std::string read_small_file(const std::filesystem::path& path, std::size_t limit,
                            const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(std::string("cannot read ") + what + " " + path.string());
  std::string data;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (data.size() > limit) {
      throw ConfigError(std::string(what) + " " + path.string() + " is larger than " +
                        std::to_string(limit) + " bytes");
    }
  }
  if (in.bad()) throw ConfigError(std::string("cannot read ") + what + " " + path.string());
  return data;
}

// NAME=VALUE lines; the value may be wrapped in one pair of double or single quotes.
std::map<std::string, std::string> parse_config_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return values;
  std::istringstream lines(read_small_file(path, kMaxConfigFileBytes, "config file"));
  std::string raw;
  for (int number = 1; std::getline(lines, raw); ++number) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty()) {
      throw ConfigError("config file " + path.string() + " line " + std::to_string(number) +
                        ": expected NAME=VALUE");
    }
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[std::string(trim(line.substr(0, eq)))] = std::string(value);
  }
  return values;
}

class Source {
 public:
  explicit Source(std::map<std::string, std::string> file) : file_(std::move(file)) {}
  std::optional<std::string> get(const char* name) const {
    if (auto value = env(name)) return value;
    if (auto it = file_.find(name); it != file_.end()) return it->second;
    return std::nullopt;
  }

 private:
  std::map<std::string, std::string> file_;
};

void load_key(Settings& s, const Source& source) {
  // A key file is preferred: unlike the environment it is not inherited by every child
  // process nor shown by ps.
  std::optional<std::string> file = source.get("SITE_DEFINITION_KEY_FILE");
  std::string origin;
  if (!file || file->empty()) {
    if (auto key = source.get("SITE_DEFINITION_KEY"); key && !key->empty()) {
      s.set_site_definition_key(std::string(trim(*key)), "SITE_DEFINITION_KEY");
      return;
    }
    const auto fallback = s.CONFIG_DIR / "site_definition.key";
    std::error_code ec;
    if (!std::filesystem::exists(fallback, ec)) return;
    file = fallback.string();
  }
  origin = "SITE_DEFINITION_KEY_FILE (" + *file + ")";
  std::string text;
  try {
    text = read_small_file(*file, kMaxKeyFileBytes, "key file");
  } catch (const ConfigError& e) {
    s.key_source = origin;
    s.set_key_problem(std::string("the site definition key is unusable: ") + e.what());
    return;
  }
  s.set_site_definition_key(std::string(trim(text)), origin);
}

template <typename Enum>
struct Choice {
  const char* name;
  Enum value;
};

constexpr std::array<Choice<RateLimitBackend>, 3> kBackends = {{
    {"memory", RateLimitBackend::memory},
    {"sqlite", RateLimitBackend::sqlite},
    {"redis", RateLimitBackend::redis},
}};
constexpr std::array<Choice<RateLimitOnError>, 4> kOnError = {{
    {"local", RateLimitOnError::local},
    {"open", RateLimitOnError::open},
    {"closed", RateLimitOnError::closed},
    {"raise", RateLimitOnError::raise},
}};
constexpr std::array<Choice<RateLimitClock>, 2> kClocks = {{
    {"server", RateLimitClock::server},
    {"client", RateLimitClock::client},
}};
constexpr int kMaxTimeoutMs = 60'000;
// How much of a rejected value a message repeats.
constexpr std::size_t kMaxQuotedValue = 64;

std::string quoted_value(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < kMaxQuotedValue; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += text[i];
    }
  }
  if (text.size() > kMaxQuotedValue) out += "...";
  return out + "\"";
}

template <typename Enum, std::size_t N>
Enum parse_choice(const std::array<Choice<Enum>, N>& choices, std::string_view text,
                  std::string_view setting) {
  std::string names;
  for (const auto& choice : choices) {
    if (text == choice.name) return choice.value;
    names += names.empty() ? "" : ", ";
    names += choice.name;
  }
  throw ConfigError(std::string(setting) + ": expected one of " + names + ", got " +
                    quoted_value(text));
}

template <typename Enum, std::size_t N>
const char* name_of(const std::array<Choice<Enum>, N>& choices, Enum value) noexcept {
  for (const auto& choice : choices) {
    if (choice.value == value) return choice.name;
  }
  return "";
}

// An empty value counts as unset, as shells often export empty variables.
std::optional<std::string> rate_setting(const Source& source, const char* name) {
  std::optional<std::string> value = source.get(name);
  if (!value) return std::nullopt;
  std::string_view text = trim(*value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

void load_rate_limit_settings(Settings& s, const Source& source) {
  if (auto v = rate_setting(source, "RATE_LIMIT_BACKEND")) {
    s.RATE_LIMIT_BACKEND = parse_rate_limit_backend(*v);
  }
  if (auto v = rate_setting(source, "RATE_LIMIT_SQLITE_PATH")) s.RATE_LIMIT_SQLITE_PATH = *v;
  if (auto v = rate_setting(source, "RATE_LIMIT_REDIS_URL")) s.RATE_LIMIT_REDIS_URL = *v;
  if (auto v = rate_setting(source, "RATE_LIMIT_REDIS_PASSWORD_FILE")) {
    s.RATE_LIMIT_REDIS_PASSWORD_FILE = *v;
  }
  if (auto v = rate_setting(source, "RATE_LIMIT_NAMESPACE")) s.RATE_LIMIT_NAMESPACE = *v;
  if (auto v = rate_setting(source, "RATE_LIMIT_ON_ERROR")) {
    s.RATE_LIMIT_ON_ERROR = parse_rate_limit_on_error(*v);
  }
  if (auto v = rate_setting(source, "RATE_LIMIT_TIMEOUT_MS")) {
    s.RATE_LIMIT_TIMEOUT_MS = parse_rate_limit_timeout_ms(*v);
  }
  if (auto v = rate_setting(source, "RATE_LIMIT_CLOCK")) {
    s.RATE_LIMIT_CLOCK = parse_rate_limit_clock(*v);
  }
}

std::atomic<std::shared_ptr<const Settings>>& current() {
  static std::atomic<std::shared_ptr<const Settings>> settings;
  return settings;
}

}  // namespace

bool is_well_formed_key(std::string_view key) noexcept {
  // The same strict decoder that opens tokens, so a key accepted here is accepted there.
  if (key.size() != kKeyTextLength) return false;
  try {
    std::optional<std::string> bytes = base64url::decode(key);
    const bool ok = bytes && bytes->size() == kKeyBytes;
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    return ok;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

const char* to_string(RateLimitBackend value) noexcept { return name_of(kBackends, value); }
const char* to_string(RateLimitOnError value) noexcept { return name_of(kOnError, value); }
const char* to_string(RateLimitClock value) noexcept { return name_of(kClocks, value); }

RateLimitBackend parse_rate_limit_backend(std::string_view text, std::string_view setting) {
  return parse_choice(kBackends, text, setting);
}
RateLimitOnError parse_rate_limit_on_error(std::string_view text, std::string_view setting) {
  return parse_choice(kOnError, text, setting);
}
RateLimitClock parse_rate_limit_clock(std::string_view text, std::string_view setting) {
  return parse_choice(kClocks, text, setting);
}

int parse_rate_limit_timeout_ms(std::string_view text, std::string_view setting) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > kMaxTimeoutMs) {
    throw ConfigError(std::string(setting) + ": expected whole milliseconds from 1 to " +
                      std::to_string(kMaxTimeoutMs) + ", got " + quoted_value(text));
  }
  return value;
}

std::filesystem::path Settings::rate_limit_sqlite_file() const {
  if (!RATE_LIMIT_SQLITE_PATH.empty()) return RATE_LIMIT_SQLITE_PATH;
  if (CONFIG_DIR.empty()) {
    throw ConfigError(
        "neither RATE_LIMIT_SQLITE_PATH nor CONFIG_DIR is set; one of them names where the "
        "sqlite rate limit file lives");
  }
  return CONFIG_DIR / "ratelimit.db";
}

const std::string& Settings::site_definition_key() const {
  if (!key_problem_.empty()) throw KeyConfigError(key_problem_);
  return key_;
}

void Settings::set_site_definition_key(std::string key, std::string source) {
  key_source = std::move(source);
  key_.clear();
  if (key.empty()) {
    key_problem_ = key_source.empty()
                       ? "no site definition key is configured: set SITE_DEFINITION_KEY_FILE to "
                         "a file holding the key (or SITE_DEFINITION_KEY)"
                       : "the site definition key from " + key_source + " is empty";
  } else if (!is_well_formed_key(key)) {
    key_problem_ = "the site definition key from " + key_source +
                   " is malformed: expected 44 characters of URL-safe Base64 encoding 32 bytes";
  } else {
    key_ = std::move(key);
    key_problem_.clear();
  }
}

void Settings::set_key_problem(std::string why) {
  key_.clear();
  key_problem_ = std::move(why);
}

Settings Settings::load() {
  const Source source(parse_config_file(config_file_path()));
  Settings s;
  s.CONFIG_DIR = source.get("CONFIG_DIR")
                     .value_or((xdg_dir("XDG_DATA_HOME", ".local/share") / "sites").string());
  s.INNER_CONFIG_PATH = source.get("INNER_CONFIG_PATH").value_or(s.CONFIG_DIR.string());
  s.USER_AGENT = source.get("USER_AGENT").value_or(kDefaultUserAgent);
  s.set_site_definition_key({}, {});
  load_key(s, source);
  load_rate_limit_settings(s, source);
  return s;
}

std::shared_ptr<const Settings> settings() {
  auto& slot = current();
  if (auto s = slot.load(std::memory_order_acquire)) return s;
  static std::mutex load_mutex;
  std::lock_guard<std::mutex> lock(load_mutex);
  if (auto s = slot.load(std::memory_order_acquire)) return s;
  auto loaded = std::make_shared<const Settings>(Settings::load());
  slot.store(loaded, std::memory_order_release);
  return loaded;
}

void set_settings(Settings settings) {
  current().store(std::make_shared<const Settings>(std::move(settings)), std::memory_order_release);
}

}  // namespace app::core
