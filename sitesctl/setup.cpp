#include "setup.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/core/security.h"
#include "app/db/models/site.h"
#include "app/db/site_oper.h"
#include "app/utils/file_util.h"
#include "commands.h"
#include "data_formats.h"
#include "definitions.h"
#include "embedded_samples.h"
#include "file_io.h"

namespace sitesctl {
namespace {

namespace fs = std::filesystem;
using app::core::Settings;
using app::db::Site;
using app::utils::Value;

constexpr std::string_view kSampleSites = "sites.yaml";
constexpr std::string_view kSampleDefinitionsDir = "definitions/";

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw CommandError(what + " " + path.string() + ": " + std::strerror(error));
}

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool is_unconfigured(const Settings& s, const fs::path& default_dir) {
  return s.key_source.empty() && s.CONFIG_DIR == default_dir && s.INNER_CONFIG_PATH == s.CONFIG_DIR;
}

// XDG asks for 0700 on the data directories it has to create.
void make_private_dirs(const fs::path& dir) {
  try {
    app::utils::make_private_directories(dir);
  } catch (const fs::filesystem_error& e) {
    fail("cannot create", e.path1(), e.code().value());
  }
}

void read_into(std::string& field, const Value& v) { field = v.as_str(); }
void read_into(std::optional<std::string>& field, const Value& v) { field = v.as_str(); }
void read_into(std::int64_t& field, const Value& v) { field = v.as_int(); }
void read_into(std::optional<std::int64_t>& field, const Value& v) { field = v.as_int(); }
void read_into(bool& field, const Value& v) { field = v.as_bool(); }

using FieldSetter = std::function<void(Site&, const Value&)>;

template <typename T>
FieldSetter field(T Site::*member) {
  return [member](Site& site, const Value& v) { read_into(site.*member, v); };
}

// The record fields a sample may set; the store assigns id and timestamps, and samples
// carry no secrets.
const std::map<std::string, FieldSetter, std::less<>>& sample_fields() {
  static const std::map<std::string, FieldSetter, std::less<>> fields = {
      {"domain", field(&Site::domain)},
      {"name", field(&Site::name)},
      {"url", field(&Site::url)},
      {"priority", field(&Site::priority)},
      {"ua", field(&Site::ua)},
      {"proxy", field(&Site::proxy)},
      {"timeout", field(&Site::timeout)},
      {"public", field(&Site::public_)},
      {"note", field(&Site::note)},
      {"is_active", field(&Site::is_active)},
      {"limit_interval", field(&Site::limit_interval)},
      {"limit_count", field(&Site::limit_count)},
      {"limit_seconds", field(&Site::limit_seconds)},
  };
  return fields;
}

Site sample_site(const Value& record, const std::string& where) {
  if (!record.is_dict()) throw CommandError(where + ": a site record must be a mapping");
  Site site;
  for (const auto& [key, value] : record.as_dict()) {
    const std::string name = key.is_str() ? key.as_str() : key.repr();
    const auto setter = sample_fields().find(name);
    if (setter == sample_fields().end()) throw CommandError(where + ": unknown field " + name);
    try {
      setter->second(site, value);
    } catch (const app::utils::TypeError& e) {
      throw CommandError(where + ": field " + name + ": " + e.what());
    }
  }
  if (site.name.empty()) site.name = site.domain;
  return site;
}

std::vector<Site> sample_sites() {
  for (const EmbeddedFile& file : embedded_samples()) {
    if (file.name != kSampleSites) continue;
    const std::string source = "samples/" + std::string(file.name);
    const Value records = parse_yaml(file.data, source);
    if (!records.is_list()) throw CommandError(source + ": expected a list of site records");
    std::vector<Site> sites;
    for (std::size_t i = 0; i < records.as_list().size(); ++i) {
      sites.push_back(
          sample_site(records.as_list()[i], source + ": record " + std::to_string(i + 1)));
    }
    return sites;
  }
  throw CommandError("the sample site records are missing from this build");
}

// Moves the finished directory into place unless something appeared there meanwhile.
bool move_into_place(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST || errno == ENOTEMPTY) return false;
  fail("cannot create", to, errno);
}

void write_sample_files(const fs::path& dir) {
  const std::string key = app::core::generate_key();
  write_file_atomically(dir / "site_definition.key", key + "\n", Existing::kRefuse);
  const fs::path sites_dir = dir / "sites";
  if (::mkdir(sites_dir.c_str(), 0700) != 0) fail("cannot create", sites_dir, errno);
  write_file_atomically(sites_dir / "user.sites.bin", seal_definitions(sample_definitions(), key),
                        Existing::kRefuse);
  app::db::SiteOper store(dir / "user.db");
  for (const Site& site : sample_sites()) store.add(site);
}

// Returns false when another process made the directory first; its setup is then used.
bool create_sample_setup(const fs::path& dir) {
  make_private_dirs(dir.parent_path());
  remove_abandoned(dir, "setup");
  std::string temp = temp_pattern(dir, "setup");
  if (::mkdtemp(temp.data()) == nullptr) fail("cannot create a directory beside", dir, errno);
  try {
    write_sample_files(temp);
    if (move_into_place(temp, dir)) return true;
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    throw;
  }
  std::error_code ignored;
  fs::remove_all(temp, ignored);
  return false;
}

}  // namespace

std::optional<fs::path> default_data_dir() {
  if (auto xdg = non_empty_env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "sites";
  }
  if (auto home = non_empty_env("HOME")) return fs::path(*home) / ".local" / "share" / "sites";
  return std::nullopt;
}

Value sample_definitions() {
  DefinitionCollector collector;
  for (const EmbeddedFile& file : embedded_samples()) {
    if (!file.name.starts_with(kSampleDefinitionsDir)) continue;
    collector.add_text("samples/" + std::string(file.name), file.data);
  }
  return collector.definitions();
}

std::shared_ptr<const Settings> load_settings() {
  try {
    Settings settings = Settings::load();
    const auto dir = default_data_dir();
    std::error_code ec;
    if (dir && is_unconfigured(settings, *dir) && !fs::exists(*dir, ec) && !ec) {
      if (create_sample_setup(*dir)) {
        std::cerr << "sitesctl: first use: made a sample setup in " << dir->string()
                  << " (a new key, sample site definitions, and a site store with sample sites)\n";
      }
      settings = Settings::load();
    }
    app::core::set_settings(std::move(settings));
  } catch (const app::core::ConfigError& e) {
    throw CommandError(e.what());
  }
  return app::core::settings();
}

}  // namespace sitesctl
