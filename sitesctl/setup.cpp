/*
 * Assembles the tool's data directory and gives the other commands one consistent view of the
 * settings, key and paths. The settings are loaded at most once with success, into a static in
 * load_settings(), and the key, path and helper functions all go through it. Setup goes the other
 * way: initialise() and ensure_demo_setup() work from settings loaded before the directory exists.
 * Both reach write_setup_files(), either directly in an existing directory or through
 * create_whole(), which fills a temporary directory and renames it. Library errors handled here
 * mostly leave as CommandError.
 */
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
#include "app/helper/sites/site_catalogue.h"
#include "app/utils/file_util.h"
#include "app/utils/string_utils.h"
#include "commands.h"
#include "data_formats.h"
#include "definitions.h"
#include "embedded_samples.h"
#include "file_io.h"
#include "records.h"

namespace sitesctl {
namespace {

namespace fs = std::filesystem;
using siteshelper::core::Settings;
using siteshelper::db::Site;
using siteshelper::utils::Value;

constexpr std::string_view kSampleSites = "sites.yaml";
constexpr std::string_view kSampleDefinitionsDir = "definitions/";

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw CommandError(what + " " + path.string() + ": " + std::strerror(error));
}

// An empty variable counts as unset, so XDG_DATA_HOME="" falls through to HOME in
// default_data_dir().
std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// All three must hold. A key from any source, a moved CONFIG_DIR or a separate INNER_CONFIG_PATH
// each mean the user has configured something, and `demo` then makes nothing.
bool is_unconfigured(const Settings& s, const fs::path& default_dir) {
  return s.key_source.empty() && s.CONFIG_DIR == default_dir && s.INNER_CONFIG_PATH == s.CONFIG_DIR;
}

// One string shared by every command that has the option: the parser writes it and load_settings()
// reads it. Parsing must come before the first load_settings() call, because the loaded result is
// kept.
std::string& key_file_option() {
  static std::string path;
  return path;
}

// XDG asks for 0700 on the data directories it has to create.
void make_private_dirs(const fs::path& dir) {
  try {
    siteshelper::utils::make_private_directories(dir);
  } catch (const fs::filesystem_error& e) {
    // The message names the path the exception carries, which can be a parent of `dir`.
    fail("cannot create", e.path1(), e.code().value());
  }
}

std::vector<Site> sample_sites() {
  for (const EmbeddedFile& file : embedded_samples()) {
    if (file.name != kSampleSites) continue;
    const std::string source = "samples/" + std::string(file.name);
    return read_site_records(parse_yaml(file.data, source), source, RecordSecrets::kRefuse);
  }
  throw CommandError("the sample site records are missing from this build");
}

// Moves the finished directory into place unless something appeared there meanwhile.
bool move_into_place(const fs::path& from, const fs::path& to) {
  // A plain rename would silently replace an empty directory at `to`. RENAME_NOREPLACE makes the
  // existence check and the move one step, so two processes setting up at once cannot both
  // succeed. Other errors, such as a file system without support for the flag, are thrown.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST || errno == ENOTEMPTY) return false;
  fail("cannot create", to, errno);
}

// The key, and with kSamples the sealed samples and a store of the sample records, in `dir`
// (the data directory) and `inner` (where the definitions go). Nothing there is replaced.
void write_setup_files(const fs::path& dir, const fs::path& inner, Contents contents) {
  const std::string key = siteshelper::core::generate_key();
  // The key goes first: if a key file is already there, the run stops before any sample is sealed
  // with a key that was not kept.
  write_file_atomically(dir / "site_definition.key", key + "\n", Existing::kRefuse);
  // Where `pack -o` puts the site definition file the helper reads.
  make_private_dirs(inner / "sites");
  if (contents == Contents::kKeyOnly) return;
  const fs::path store = dir / "user.db";
  // Checked before SiteOper is constructed below, because opening a store creates it and sample
  // records would then be added to the user's own.
  if (fs::exists(store)) throw CommandError(store.string() + " already exists; samples not added");
  write_file_atomically(inner / "sites" / "user.sites.bin",
                        seal_definitions(sample_definitions(), key), Existing::kRefuse);
  // This object ends with the function, so it is gone before create_whole() renames the directory
  // that holds the store.
  siteshelper::db::SiteOper sites(store);
  for (const Site& site : sample_sites()) sites.add(site);
}

// Returns false when another process made the directory first.
bool create_whole(const fs::path& dir, const fs::path& inner, Contents contents) {
  // The temporary directory sits beside `dir`, so the parent must exist first. Sharing a parent
  // also keeps the rename within one file system in the usual case.
  make_private_dirs(dir.parent_path());
  remove_abandoned(dir, "setup");
  // Not const, because mkdtemp writes the name it chose into this buffer. It creates the directory
  // with mode 0700, which the rename keeps.
  std::string temp = temp_pattern(dir, "setup");
  if (::mkdtemp(temp.data()) == nullptr) fail("cannot create a directory beside", dir, errno);
  // Definitions kept inside the data directory are assembled with it.
  const fs::path temp_inner = inner == dir ? fs::path(temp) : inner;
  try {
    write_setup_files(temp, temp_inner, contents);
    if (move_into_place(temp, dir)) return true;
  } catch (...) {
    // Removal errors are dropped so that the exception being rethrown is the one the user sees.
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    throw;
  }
  std::error_code ignored;
  // Another process won the race: its directory stays and this copy, with its unused key, is
  // discarded.
  fs::remove_all(temp, ignored);
  return false;
}

const char* describe(Contents contents) {
  return contents == Contents::kSamples
             ? "a new key, sample site definitions, and a site store with sample sites"
             : "a new key";
}

}  // namespace

void add_key_file_option(CLI::App& cmd) {
  cmd.add_option("--key-file", key_file_option(),
                 "Seal and open site definition files with the key in FILE instead of the "
                 "configured one")
      ->type_name("FILE");
}

std::string initialise(const Settings& settings, Contents contents) {
  const fs::path& dir = settings.CONFIG_DIR;
  std::error_code ec;
  // A failed lookup also gives false here, so the run goes on to create_whole() rather than
  // writing into a directory it could not see.
  if (!fs::exists(dir, ec)) {
    if (!create_whole(dir, settings.INNER_CONFIG_PATH, contents)) {
      throw CommandError(dir.string() + " was made by another process meanwhile");
    }
  } else {
    write_setup_files(dir, settings.INNER_CONFIG_PATH, contents);
  }
  return "made " + dir.string() + " with " + describe(contents);
}

std::optional<fs::path> default_data_dir() {
  // A relative XDG_DATA_HOME is ignored, as the XDG specification asks. With /data the result is
  // /data/sites; with "data" and HOME=/home/u it is /home/u/.local/share/sites.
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
  static std::shared_ptr<const Settings> loaded;
  // Later calls end here, so warnings are shown once. A load that throws leaves `loaded` empty and
  // the next call tries again.
  if (loaded) return loaded;
  try {
    Settings settings = Settings::load();
    // The override is applied before set_settings(), so code that reads the process-wide settings,
    // the helper included, sees the same key as the tool.
    if (!key_file_option().empty()) {
      settings.set_key_from_file(key_file_option(), "--key-file (" + key_file_option() + ")");
    }
    for (const std::string& warning : settings.warnings) warn(warning);
    siteshelper::core::set_settings(std::move(settings));
  } catch (const siteshelper::core::ConfigError& e) {
    throw CommandError(e.what());
  }
  loaded = siteshelper::core::settings();
  return loaded;
}

const std::string& site_definition_key() {
  // The returned reference stays valid after this local pointer goes, because the static in
  // load_settings() keeps the same object alive.
  const auto settings = load_settings();
  try {
    return settings->site_definition_key();
  } catch (const siteshelper::core::KeyConfigError& e) {
    // A non-empty source means a key was configured but cannot be used, so advice on making a new
    // one would mislead.
    if (!settings->key_source.empty()) throw CommandError(e.what());
    throw CommandError(std::string(e.what()) +
                       ", give --key-file FILE, or run 'sitesctl init' to make a data directory "
                       "with a new key");
  }
}

std::string key_source() { return load_settings()->key_source; }

fs::path definitions_path() {
  return load_settings()->INNER_CONFIG_PATH / "sites" / "user.sites.bin";
}

fs::path site_store_path() { return load_settings()->CONFIG_DIR / "user.db"; }

bool site_store_exists() {
  std::error_code ec;
  // A dangling link counts: opening it reports it as such instead of "no store yet".
  return fs::exists(fs::symlink_status(site_store_path(), ec));
}

void throw_wrong_key(const fs::path& file, const std::string& what) {
  throw CommandError(file.string() + ": " + what + "; key from " + key_source());
}

siteshelper::helper::sites::SitesHelper* open_helper() {
  const fs::path definitions = definitions_path();
  std::error_code ec;
  // Missing definitions only warn and the run continues, whereas a missing store below ends it
  // with nullptr, which callers must handle.
  if (!fs::exists(definitions, ec)) {
    warn("no site definition file at " + definitions.string() +
         ": every indexer is empty and every check is refused (make one with 'sitesctl pack "
         "... -o " +
         definitions.string() + "')");
  }
  if (!site_store_exists()) {
    warn("no site store at " + site_store_path().string() +
         " yet: there are no site records (add one with 'sitesctl site add', or run 'sitesctl "
         "init --samples')");
    return nullptr;
  }
  // A helper opens the file with the configured key; --key-file must be in the settings.
  load_settings();
  return opening_definitions(definitions,
                             [] { return &siteshelper::helper::sites::SitesHelper::instance(); });
}

std::optional<Value> held_definition(const std::string& domain) {
  const fs::path file = definitions_path();
  std::error_code ec;
  const auto settings = load_settings();
  // Testing key_source first keeps the no-key case quiet; site_definition_key() would throw and
  // end in the warning below.
  if (!fs::exists(file, ec) || settings->key_source.empty()) return std::nullopt;
  try {
    const std::string plaintext =
        siteshelper::core::decrypt(read_file(file), site_definition_key());
    if (plaintext.empty()) return std::nullopt;
    // Filed as the helper files them: by host name, a later definition replacing an earlier.
    const siteshelper::helper::sites::SiteCatalogue definitions(plaintext);
    if (!definitions.holds(domain)) return std::nullopt;
    return Value(definitions.get(domain));
  } catch (const std::exception& e) {
    warn("cannot read the site definitions in " + file.string() + " (" + e.what() +
         "); the fields not given take their defaults");
    return std::nullopt;
  }
}

std::string suggested_domain(const std::string& typed) {
  const std::string host = siteshelper::utils::StringUtils::get_url_domain(typed);
  // If no host is found and get_url_domain() gives an empty string, that is returned as it is, so
  // callers need only test for empty.
  return host == typed ? std::string() : host;
}

void ensure_demo_setup() {
  try {
    // Loaded directly rather than through load_settings(), which would keep settings read before
    // the sample key existed.
    const Settings settings = Settings::load();
    const auto dir = default_data_dir();
    std::error_code ec;
    // `dir` is tested first because the later terms dereference it. Unlike in initialise(), a
    // failed lookup counts as a reason to leave things alone.
    if (!dir || !is_unconfigured(settings, *dir) || !key_file_option().empty() ||
        fs::exists(*dir, ec) || ec) {
      return;
    }
    // A false result means another process has just made the directory, which serves `demo`
    // equally well, so nothing is reported.
    if (create_whole(*dir, *dir, Contents::kSamples)) {
      std::cerr << "sitesctl: first run: made a sample setup in " << dir->string() << " ("
                << describe(Contents::kSamples) << ")\n";
    }
  } catch (const siteshelper::core::ConfigError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace sitesctl
