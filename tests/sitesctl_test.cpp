// Runs the built sitesctl as a new user would: a private HOME and XDG directories, no
// settings in the environment, and checks what each command prints, writes and exits with.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/value/value.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using siteshelper::utils::Value;
using Json = nlohmann::ordered_json;

// Besides being run directly, this path supplies the directory put on PATH in the getting-started
// test and the command word in the completion test, so it should stay absolute.
const fs::path kTool = SITES_BINARY_DIR "/sitesctl/sitesctl";

using sites_test::file_mode;
using ToolRun = sites_test::ProgramRun;

// GoogleTest builds a new fixture object for each test, so home_ starts as a new temporary
// directory and extra_env_ empty. State passes between the runs of one test through files in home_
// and through set_env, and does not pass from test to test.
class SitesctlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kTool)) << "build sitesctl first: " << kTool; }

  fs::path data_dir() const { return home_ / "data" / "sites"; }
  fs::path definitions_file() const { return data_dir() / "sites" / "user.sites.bin"; }
  std::string key() const {
    // The key file ends in a line break that is not part of the key. Without one, find gives npos
    // and substr returns the whole text.
    std::string text = sites_test::read_file(data_dir() / "site_definition.key");
    return text.substr(0, text.find('\n'));
  }

  // Runs the tool in its own session, so that it has no terminal to prompt on.
  ToolRun run(const std::vector<std::string>& args, const std::string& input = "") {
    sites_test::Program program;
    program.path = kTool;
    program.args = args;
    program.input = input;
    // HOME and the XDG directories all lead into the temporary home, and UTC makes printed times
    // independent of the machine. Settings of the developer's own account would otherwise change
    // what config, show and indexers answer.
    program.env = {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                   "XDG_CONFIG_HOME=" + (home_ / "config").string(), "TZ=UTC",
                   "PATH=/usr/bin:/bin"};
    for (const std::string& entry : sites_test::sanitizer_env()) program.env.push_back(entry);
    // Added after the fixed variables. The map holds one value for a name, so setting a name twice
    // leaves the later value.
    for (const auto& [name, value] : extra_env_) program.env.push_back(name + "=" + value);
    if (!stdout_to_.empty()) program.stdout_file = stdout_to_;
    return sites_test::run_program(program);
  }

  // Holds for the later runs of the same test; there is no way to unset a variable, so tests that
  // go through several values overwrite it.
  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }

  // The data directory with a new key, the sample definitions and the sample records.
  void init_samples() {
    // An ASSERT that fails here leaves this helper and not the calling test, which goes on and
    // fails at its own checks.
    const ToolRun r = run({"init", "--samples"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Every file below the temporary home.
  std::vector<std::string> files_in_home() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      // Directories are listed as well as files, so an empty result means that nothing at all was
      // made, not even an empty data directory.
      found.push_back(fs::relative(entry.path(), home_.path()).string());
    }
    // Directory iteration has no fixed order, and callers compare the result with a written list.
    std::sort(found.begin(), found.end());
    return found;
  }

  // A file in the temporary home; returns its path as text.
  std::string write(const std::string& name, const std::string& text) {
    // Names may hold a subdirectory, as in defs/books.yaml. Writing a name again replaces the
    // text, which tests that loop over bad inputs depend on.
    sites_test::write_file(home_ / name, text);
    return (home_ / name).string();
  }

  // Packs `sources` into `output` and returns what `show --json` prints of it, parsed.
  Json pack_and_show(const std::vector<std::string>& sources, const std::string& output) {
    // No --force is given, so output must not exist yet.
    std::vector<std::string> args = {"pack"};
    args.insert(args.end(), sources.begin(), sources.end());
    args.insert(args.end(), {"-o", output});
    const ToolRun packed = run(args);
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. If
    // show fails and prints no JSON, the parse below throws and ends the test.
    EXPECT_EQ(packed.status, 0) << packed.err;
    const ToolRun shown = run({"show", output, "--json"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return Json::parse(shown.out);
  }

  sites_test::TempDir home_;

 private:
  std::map<std::string, std::string> extra_env_;

 protected:
  // Empty means the output is captured as usual. Tests set it after their preparation, because it
  // affects the runs from then on, init included.
  std::string stdout_to_;  // standard output goes here instead (e.g. /dev/full)
};

// ---- first use and the main job ---------------------------------------------------------

TEST_F(SitesctlTest, InitMakesPrivateDirectoryWithKeyAndSamplesOnlyWhenAsked) {
  const ToolRun first = run({"init"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "made " + data_dir().string() + " with a new key\n");
  EXPECT_EQ(file_mode(data_dir()), 0700u);
  EXPECT_EQ(file_mode(data_dir() / "site_definition.key"), 0600u);
  EXPECT_TRUE(siteshelper::core::is_well_formed_key(key()));
  EXPECT_EQ(file_mode(data_dir() / "sites"), 0700u);
  // The exact list shows that a plain init makes neither a definition file nor a user.db; those
  // come with --samples.
  EXPECT_EQ(files_in_home(),
            (std::vector<std::string>{"data", "data/sites", "data/sites/site_definition.key",
                                      "data/sites/sites"}));
  // A configured key is never replaced.
  const std::string key_before = key();
  // --samples makes no difference to the refusal: init stops at a configured key with status 1
  // before it changes that key.
  const ToolRun again = run({"init", "--samples"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already configured"), std::string::npos) << again.err;
  EXPECT_EQ(key(), key_before);
}

// The manual's first steps, run by a shell as a new user types them.
TEST_F(SitesctlTest, TheDocumentedGettingStartedRunsAsWritten) {
  // The commands are taken from the manual itself, so a change to the first sh block under that
  // heading changes what is run here.
  const std::string manual =
      sites_test::read_file(fs::path(SITES_TEST_DATA_DIR) / ".." / ".." / "docs" / "sitesctl.md");
  const std::size_t section = manual.find("## Getting started");
  ASSERT_NE(section, std::string::npos);
  const std::size_t begin = manual.find("```sh\n", section);
  ASSERT_NE(begin, std::string::npos);
  // The search starts 6 characters on, the length of the opening fence with its line break, or it
  // would find the opening fence again. The same 6 are left out of the text cut from the manual.
  const std::size_t end = manual.find("```", begin + 6);
  const std::string steps = manual.substr(begin + 6, end - begin - 6);
  // Made before the shell starts, as the definition the steps work on; its domain and name are
  // what the output is searched for at the end.
  write("defs/books.yaml", "domain: books.example.org\nname: Books\npublic: true\n");
  sites_test::Program shell;
  shell.path = "/bin/sh";
  // With -e the shell stops at the first command that fails, so status 0 speaks for the whole
  // block. The cd makes the relative paths of the manual land in the temporary home.
  shell.args = {"-ec", "cd \"$HOME\"\n" + steps};
  // No XDG variables here: the tool has to find its directories from HOME alone. The tool's
  // directory is first on PATH, so the manual's plain sitesctl is the one just built.
  shell.env = {"HOME=" + home_.path().string(), "TZ=UTC",
               "PATH=" + kTool.parent_path().string() + ":/usr/bin:/bin"};
  for (const std::string& entry : sites_test::sanitizer_env()) shell.env.push_back(entry);
  const ToolRun r = sites_test::run_program(shell);
  ASSERT_EQ(r.status, 0) << steps << r.err;
  EXPECT_NE(r.out.find("books.example.org  Books"), std::string::npos) << r.out;
}

TEST_F(SitesctlTest, InitSamplesMakesTheWholeSampleSetup) {
  init_samples();
  EXPECT_EQ(file_mode(definitions_file()), 0600u);
  EXPECT_EQ(file_mode(data_dir() / "user.db"), 0600u);
  // Nothing is left beside the directory from assembling it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "data"), fs::directory_iterator()), 1);
  const ToolRun listed = run({"indexers"});
  EXPECT_EQ(listed.err, "");
  // Three rows for four sample records, because archive.example.org is stored as inactive. The
  // rows follow the priority. The first domain is printed in the URL form, where site list prints
  // books.example.org.
  EXPECT_EQ(
      listed.out,
      "DOMAIN                      NAME           PRIORITY  LIMIT_INTERVAL  LIMIT_COUNT  "
      "LIMIT_SECONDS\n"
      "https://books.example.org/  Example Books  1         -               -            5\n"
      "news.example.net            Example News   2         60              2            -\n"
      "wiki.example.com            Example Wiki   3         -               -            -\n");
}

TEST_F(SitesctlTest, ReadOnlyCommandsOnAFreshHomeWriteNothing) {
  // status with the sqlite backend is in the list because opening a database file is the easiest
  // way for a reading command to leave something behind.
  const std::vector<std::vector<std::string>> commands = {
      {"indexers"},
      {"check", "books.example.org"},
      {"site", "list"},
      {"show"},
      {"config"},
      {"site", "export"},
      {"indexer", "x.org"},
      {"status", "books.example.org"},
      {"status", "books.example.org", "--backend", "sqlite"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The result is dropped on purpose of the check: some of these commands have nothing to read
    // and fail, and what counts is that the home is still empty after each one.
    run(args);
    EXPECT_EQ(files_in_home(), std::vector<std::string>{});
  }
  // Missing files are no error for indexers: it answers with status 0 and gives one warning for
  // the definitions and one for the site store.
  const ToolRun listed = run({"indexers"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.err.find("warning: no site definition file at " + definitions_file().string()),
            std::string::npos)
      << listed.err;
  EXPECT_NE(listed.err.find("warning: no site store at"), std::string::npos) << listed.err;
}

TEST_F(SitesctlTest, FreshHomePackWithKeyFileSealsWithThatKeyAndWritesNothingElse) {
  const std::string key_file = write("my.key", siteshelper::core::generate_key() + "\n");
  const std::string source = write("defs/books.yaml", "domain: books.example.org\nname: B\n");
  const std::string output = (home_ / "my.sites.bin").string();
  const ToolRun packed = run({"pack", source, "-o", output, "--key-file", key_file});
  ASSERT_EQ(packed.status, 0) << packed.err;
  // No data directory appears in the list: with --key-file, pack needs no init and does not make
  // one.
  EXPECT_EQ(files_in_home(),
            (std::vector<std::string>{"defs", "defs/books.yaml", "my.key", "my.sites.bin"}));
  // A key is 32 bytes in base64, which is 44 characters; the cut drops the line break written
  // after it.
  const std::string key = sites_test::read_file(key_file).substr(0, 44);
  // Opens the file with the library and not with the tool, so a mistake shared by pack and show
  // would still be noticed here.
  EXPECT_NO_THROW(siteshelper::core::decrypt(sites_test::read_file(output), key));
  const ToolRun shown = run({"show", output, "--key-file", key_file, "--json"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(Json::parse(shown.out)["books"]["name"], "B");
  // Without the key there is nothing to seal with, and the message says what to do.
  const ToolRun no_key = run({"pack", source, "-o", (home_ / "other.bin").string()});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_NE(no_key.err.find("sitesctl init"), std::string::npos) << no_key.err;
  EXPECT_NE(no_key.err.find("--key-file"), std::string::npos) << no_key.err;
}

TEST_F(SitesctlTest, WrongKeyErrorNamesTheKeySourceNeverTheKey) {
  const std::string right = write("right.key", siteshelper::core::generate_key() + "\n");
  const std::string wrong_key = siteshelper::core::generate_key();
  const std::string wrong = write("wrong.key", wrong_key + "\n");
  const std::string source = write("a.yaml", "domain: a.example.org\n");
  const std::string file = (home_ / "a.bin").string();
  ASSERT_EQ(run({"pack", source, "-o", file, "--key-file", right}).status, 0);

  // The message must tell which file failed and where the key came from, so that the user can see
  // which of several key sources was used.
  const ToolRun by_option = run({"show", file, "--key-file", wrong});
  EXPECT_EQ(by_option.status, 1);
  EXPECT_NE(by_option.err.find(file + ": invalid token"), std::string::npos) << by_option.err;
  EXPECT_NE(by_option.err.find("key from --key-file (" + wrong + ")"), std::string::npos)
      << by_option.err;
  // Here the variable holds the key itself and not a path, so the message may name the variable
  // but not its value.
  set_env("SITE_DEFINITION_KEY", wrong_key);
  const ToolRun by_env = run({"show", file});
  EXPECT_NE(by_env.err.find("key from SITE_DEFINITION_KEY"), std::string::npos) << by_env.err;
  // Both output streams of both runs are searched, since a key printed in an error would end up in
  // logs.
  for (const ToolRun* r : {&by_option, &by_env}) {
    EXPECT_EQ(r->err.find(wrong_key), std::string::npos) << r->err;
    EXPECT_EQ(r->out.find(wrong_key), std::string::npos);
  }
}

TEST_F(SitesctlTest, EnvironmentBeatsConfigFileAndConfigShowsWhere) {
  const std::string file_key = write("file.key", siteshelper::core::generate_key() + "\n");
  const std::string env_key = siteshelper::core::generate_key();
  write("config/sites/sites.env", "# mine\nSITE_DEFINITION_KEY_FILE=" + file_key +
                                      "\nUSER_AGENT=from-file\nCONFIG_DIRR=/x\n"
                                      "export\tRATE_LIMIT_ON_ERROR=closed\n");
  // The file names a key file and the environment gives a key: two different settings for one
  // thing. The environment's key has to be the one in effect, which config reports under key.
  set_env("SITE_DEFINITION_KEY", env_key);
  set_env("CONFIG_DIR", (home_ / "elsewhere").string());
  const ToolRun r = run({"config", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("sites.env line 4: unknown setting CONFIG_DIRR"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find(env_key), std::string::npos);
  const Json config = Json::parse(r.out);
  std::map<std::string, Json> by_name;
  // Indexed by name, so the checks don't depend on the order in which config lists the settings.
  for (const Json& s : config["settings"]) by_name[s["name"]] = s;
  EXPECT_EQ(by_name["CONFIG_DIR"]["source"], "environment");
  EXPECT_EQ(by_name["USER_AGENT"]["value"], "from-file");
  EXPECT_TRUE(by_name["USER_AGENT"]["source"].get<std::string>().ends_with("sites.env line 3"));
  EXPECT_EQ(by_name["SITE_DEFINITION_KEY"]["source"], "environment");
  // A line written for a shell to source as well is read as the same setting.
  EXPECT_EQ(by_name["RATE_LIMIT_ON_ERROR"]["value"], "closed");
  // The word export must not be taken for an unknown setting and warned about.
  EXPECT_EQ(r.err.find("export"), std::string::npos) << r.err;
  EXPECT_EQ(config["key"]["source"], "SITE_DEFINITION_KEY");
  EXPECT_EQ(config["key"]["usable"], true);
}

// `config` shows the value in effect for a setting not given, not an empty one.
TEST_F(SitesctlTest, ConfigShowsEveryDefaultInEffect) {
  const ToolRun r = run({"config", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, Json> by_name;
  const Json shown = Json::parse(r.out);
  for (const Json& s : shown["settings"]) by_name[s["name"]] = s;
  const std::string data = (home_ / "data" / "sites").string();
  // The paths follow XDG_DATA_HOME of the temporary home. 268435456 is 256 x 1024 x 1024. Settings
  // whose default is nothing are shown with an empty value, and their source must still begin with
  // default.
  const std::map<std::string, std::string> defaults = {
      {"CONFIG_DIR", data},
      {"INNER_CONFIG_PATH", data},
      {"SITE_DEFINITION_MAX_BYTES", "268435456"},
      {"RATE_LIMIT_BACKEND", "memory"},
      {"RATE_LIMIT_SQLITE_PATH", data + "/ratelimit.db"},
      {"RATE_LIMIT_REDIS_URL", "redis://127.0.0.1:6379/0"},
      {"RATE_LIMIT_REDIS_PASSWORD_FILE", ""},
      {"RATE_LIMIT_REDIS_TLS_CA_FILE", ""},
      {"RATE_LIMIT_REDIS_TLS_CA_DIR", ""},
      {"RATE_LIMIT_REDIS_TLS_CERT_FILE", ""},
      {"RATE_LIMIT_REDIS_TLS_KEY_FILE", ""},
      {"RATE_LIMIT_REDIS_TLS_SERVER_NAME", ""},
      {"RATE_LIMIT_NAMESPACE", "siteshelper"},
      {"RATE_LIMIT_ON_ERROR", "local"},
      {"RATE_LIMIT_TIMEOUT_MS", "100"},
      {"RATE_LIMIT_CLOCK", "server"}};
  for (const auto& [name, value] : defaults) {
    SCOPED_TRACE(name);
    // Checked first because operator[] would add an empty entry for a missing name, and the
    // failure would then speak of a null value and not of a missing setting.
    ASSERT_TRUE(by_name.contains(name)) << r.out;
    EXPECT_EQ(by_name[name]["value"], value);
    EXPECT_TRUE(by_name[name]["source"].get<std::string>().starts_with("default"));
  }
  EXPECT_EQ(by_name["RATE_LIMIT_SQLITE_PATH"]["source"], "default (CONFIG_DIR/ratelimit.db)");
  EXPECT_EQ(by_name["RATE_LIMIT_REDIS_PASSWORD_FILE"]["source"], "default (none: no password)");

  // A given value is shown as given, a Redis password hidden.
  set_env("RATE_LIMIT_TIMEOUT_MS", "250");
  set_env("RATE_LIMIT_REDIS_URL", "redis://u:secret@db:6380/2");
  const Json given = Json::parse(run({"config", "--json"}).out);
  // Cleared so that a setting missing from the second answer can't be covered by the entry of the
  // first.
  by_name.clear();
  for (const Json& s : given["settings"]) by_name[s["name"]] = s;
  EXPECT_EQ(by_name["RATE_LIMIT_TIMEOUT_MS"]["value"], "250");
  EXPECT_EQ(by_name["RATE_LIMIT_TIMEOUT_MS"]["source"], "environment");
  // The password alone is replaced by three stars; user, host, port and database number stay
  // readable for someone looking for a wrong address.
  EXPECT_EQ(by_name["RATE_LIMIT_REDIS_URL"]["value"], "redis://u:***@db:6380/2");
}

TEST_F(SitesctlTest, MissingNamedConfigFileIsAnError) {
  // The file is named outright here, so its absence is an error. The other tests have no sites.env
  // either and run without complaint, because nobody named one.
  set_env("SITES_CONFIG_FILE", (home_ / "absent.env").string());
  const ToolRun r = run({"config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sitesctl: config file " + (home_ / "absent.env").string()),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
}

TEST_F(SitesctlTest, DemoShowsIndexersThenAllowedAndRefusedChecks) {
  // Run without init: the demo brings its own samples, so a new home is enough.
  const ToolRun r = run({"demo"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ua =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
      "Safari/537.36";
  // The whole text is compared, so a change to the demo's wording or samples has to be made here
  // too. The clock is simulated, hence the fixed times. books needs 5 seconds: refused at :03,
  // allowed at :06. news takes 2 visits in 60 seconds: :00 and :03 are allowed, :06 is not.
  EXPECT_EQ(
      r.out,
      "Indexers handed out by the sites helper (3):\n"
      "DOMAIN                      NAME           LIMIT_INTERVAL  LIMIT_COUNT  LIMIT_SECONDS  UA\n"
      "https://books.example.org/  Example Books  -               -            5              " +
          ua +
          "\n"
          "news.example.net            Example News   60              2            -             "
          " " +
          ua +
          "\n"
          "wiki.example.com            Example Wiki   -               -            -              "
          "ExampleWikiBot/2.0\n"
          "\n"
          "Rate checks, 3 rounds 3 seconds apart on a simulated clock (local time):\n"
          "2024-05-01 08:00:00  books.example.org    allowed\n"
          "2024-05-01 08:00:00  news.example.net     allowed\n"
          "2024-05-01 08:00:00  wiki.example.com     allowed\n"
          "2024-05-01 08:00:00  archive.example.org  refused (no limiter: not an active site)\n"
          "2024-05-01 08:00:03  books.example.org    refused  "
          "触发流控规则，访问间隔不得小于 5 秒，上次访问时间：2024-05-01 08:00:00\n"
          "2024-05-01 08:00:03  news.example.net     allowed\n"
          "2024-05-01 08:00:03  wiki.example.com     allowed\n"
          "2024-05-01 08:00:03  archive.example.org  refused (no limiter: not an active site)\n"
          "2024-05-01 08:00:06  books.example.org    allowed\n"
          "2024-05-01 08:00:06  news.example.net     refused  "
          "触发流控规则，60 秒内访问次数不得超过 2 次，上次访问时间：2024-05-01 08:00:03\n"
          "2024-05-01 08:00:06  wiki.example.com     allowed\n"
          "2024-05-01 08:00:06  archive.example.org  refused (no limiter: not an active site)\n"
          "\n"
          "Two processes, each with a helper of its own, sharing news.example.net's limits "
          "through one sqlite store, taking turns 3 seconds apart:\n"
          "2024-05-01 08:00:00  process A  allowed\n"
          "2024-05-01 08:00:03  process B  allowed\n"
          "2024-05-01 08:00:06  process A  refused  "
          "触发流控规则，60 秒内访问次数不得超过 2 次，上次访问时间：2024-05-01 08:00:03\n"
          "2024-05-01 08:00:09  process B  refused  "
          "触发流控规则，60 秒内访问次数不得超过 2 次，上次访问时间：2024-05-01 08:00:03\n"
          "Allowed in total: 2 of 4 (with limiters of their own the two would get 4)\n"
          "\n"
          "The site answers process A with 429 and Retry-After: 120; A reports it, and process "
          "B's next check is refused:\n"
          "2024-05-01 08:00:12  process A  reported: paused until 2024-05-01 08:02:12\n"
          "2024-05-01 08:00:13  process B  refused  "
          "触发流控规则，站点要求暂停访问至 2024-05-01 08:02:12，原因：HTTP 429 Too Many "
          "Requests\n"
          "\n"
          "A catalogue replaced under a running helper and reloaded:\n"
          "2024-05-01 08:00:00  books.example.org  allowed\n"
          "reload(): swapped in, 4 definitions, reloads 1\n"
          "definitions handed out before: 3, the same objects after: 2 (the changed one is new)\n"
          "the limiter of books.example.org kept its state across the reload:\n"
          "2024-05-01 08:00:01  books.example.org  refused  "
          "触发流控规则，访问间隔不得小于 5 秒，上次访问时间：2024-05-01 08:00:00\n");
}

// ---- keygen -------------------------------------------------------------------------------

TEST_F(SitesctlTest, KeygenPrintsOrWritesPrivateKeyAndNeverOverwrites) {
  const ToolRun printed = run({"keygen"});
  ASSERT_EQ(printed.status, 0);
  // 44 characters of key and a line break. Fatal, because the next line cuts the key out by
  // position.
  ASSERT_EQ(printed.out.size(), 45u);
  EXPECT_TRUE(siteshelper::core::is_well_formed_key(printed.out.substr(0, 44)));

  const std::string file = (home_ / "new.key").string();
  ASSERT_EQ(run({"keygen", "--out", file}).status, 0);
  EXPECT_EQ(file_mode(file), 0600u);
  const std::string written = sites_test::read_file(file);
  EXPECT_TRUE(siteshelper::core::is_well_formed_key(written.substr(0, 44)));

  const ToolRun again = run({"keygen", "--out", file});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find(file + " already exists"), std::string::npos) << again.err;
  // pack answers an existing file with a hint to use --force. keygen has no such option, so its
  // message must not borrow that hint.
  EXPECT_EQ(again.err.find("--force"), std::string::npos) << "keygen has no --force: " << again.err;
  // Losing a key would make the files sealed with it unreadable, so the refusal is checked by the
  // content and not by the status alone.
  EXPECT_EQ(sites_test::read_file(file), written);

  // A dash stands for standard output, not for a file of that name.
  const ToolRun to_stdout = run({"keygen", "--out", "-"});
  EXPECT_EQ(to_stdout.status, 0);
  EXPECT_TRUE(siteshelper::core::is_well_formed_key(to_stdout.out.substr(0, 44)));
}

// ---- pack and show ------------------------------------------------------------------------

const char kTrickyYaml[] = R"(# Values that are easy to get wrong on the way through.
domain: https://tricky.example.org/path
zeta: first key stays first
big: 123456789012345678901234567890
negative_big: -98765432109876543210987654321
hex: 0xff
float: 1.5
exponent: 1e+16
nan: .nan
inf: .inf
minus_inf: -.inf
quoted_number: "42"
quoted_bool: 'true'
plain_null: ~
text_null: "null"
empty: ""
yes_is_text: yes
unicode: 日本語
multiline: "a\nb"
blob: !!binary AAEC/w==
tags: !!set {red, green}
nested:
  - {a: 1, b: [x, y]}
  - []
  - {}
1: an integer key
)";

// What JSON can't express is mapped: nan and the infinities become text, binary becomes base64, a
// set becomes a list and the integer key 1 becomes "1". The rest shows how the YAML is read: 0xff
// is 255, an unquoted yes stays text, and quoted numbers and booleans stay text too.
const char kTrickyJson[] = R"({
  "domain": "https://tricky.example.org/path",
  "zeta": "first key stays first",
  "big": 123456789012345678901234567890,
  "negative_big": -98765432109876543210987654321,
  "hex": 255,
  "float": 1.5,
  "exponent": 1e+16,
  "nan": "NaN",
  "inf": "Infinity",
  "minus_inf": "-Infinity",
  "quoted_number": "42",
  "quoted_bool": "true",
  "plain_null": null,
  "text_null": "null",
  "empty": "",
  "yes_is_text": "yes",
  "unicode": "日本語",
  "multiline": "a\nb",
  "blob": "AAEC/w==",
  "tags": ["red", "green"],
  "nested": [{"a": 1, "b": ["x", "y"]}, [], {}],
  "1": "an integer key"
})";

TEST_F(SitesctlTest, PackedYamlShowsAsExactJsonAndSurvivesYamlRoundTrip) {
  set_env("SITE_DEFINITION_KEY", siteshelper::core::generate_key());
  const std::string source = write("defs/tricky.yaml", kTrickyYaml);
  const std::string packed = (home_ / "tricky.bin").string();
  // The parser turns integers beyond 64 bits into doubles on both sides, so this comparison can't
  // see a wrong last digit of big. The search in the raw output below does that.
  const Json expected = Json::parse(kTrickyJson);
  // A source with a domain at the top level is a single definition, and its id is the file name
  // without the extension: tricky.yaml gives tricky. The inner braces make an object with that one
  // key.
  EXPECT_EQ(pack_and_show({source}, packed), Json({{"tricky", expected}}));
  EXPECT_EQ(file_mode(packed), 0600u);
  // Big integers are printed digit for digit, not through a double.
  const ToolRun json = run({"show", packed, "--json"});
  EXPECT_NE(json.out.find("\"big\": 123456789012345678901234567890,"), std::string::npos);

  // The YAML that show prints packs back to the same definitions.
  const ToolRun yaml = run({"show", packed});
  ASSERT_EQ(yaml.status, 0) << yaml.err;
  const std::string again = write("again.yaml", yaml.out);
  // The printed YAML is a mapping from ids to definitions, so the id is still tricky and is not
  // taken from the name again.yaml.
  EXPECT_EQ(pack_and_show({again}, (home_ / "again.bin").string()), Json({{"tricky", expected}}));
}

TEST_F(SitesctlTest, PackReadsJsonAndIdMappingsInSourceOrder) {
  set_env("SITE_DEFINITION_KEY", siteshelper::core::generate_key());
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it comes
  // through only if integers have no fixed width on the way.
  const std::string one =
      write("b.json", R"({"domain": "b.example.org", "n": 18446744073709551616})");
  // No domain at the top level, so each key is an id with a definition below it. z stands before a
  // to show that nothing is sorted.
  const std::string many = write("many.yml",
                                 "z: {domain: z.example.org}\n"
                                 "a: {domain: a.example.org, ua: Bot/1}\n");
  const std::string output = (home_ / "out.bin").string();
  ASSERT_EQ(run({"pack", one, many, "-o", output}).status, 0);
  // Compared as text, since that also fixes the order: b from the first source, then z and a as
  // they stand in the second.
  EXPECT_EQ(run({"show", output, "--json"}).out,
            "{\n"
            "  \"b\": {\n"
            "    \"domain\": \"b.example.org\",\n"
            "    \"n\": 18446744073709551616\n"
            "  },\n"
            "  \"z\": {\n"
            "    \"domain\": \"z.example.org\"\n"
            "  },\n"
            "  \"a\": {\n"
            "    \"domain\": \"a.example.org\",\n"
            "    \"ua\": \"Bot/1\"\n"
            "  }\n"
            "}\n");
}

TEST_F(SitesctlTest, PackRefusesBadSourcesNamingFileAndReason) {
  set_env("SITE_DEFINITION_KEY", siteshelper::core::generate_key());
  const std::string good = write("good.yaml", "domain: good.example.org\n");
  struct Case {
    const char* name;
    const char* text;
    const char* reason;
  };
  // Each text is wrong in one respect. good.txt holds a valid definition and fails for its
  // extension alone. samedomain.yaml differs from good.yaml in scheme, case and path, and still
  // collides, because domains are compared by their host in lower case.
  const Case cases[] = {
      {"nodomain.yaml", "a: {name: x}\n", "definition a has no \"domain\" entry"},
      {"numdomain.yaml", "domain: 12\n", "\"domain\" must be text, not int"},
      {"nohost.yaml", "domain: \"not a host\"\n", "names no host"},
      {"list.yaml", "- domain: a.example.org\n", "the top level must be a mapping"},
      {"empty.yaml", "", "not nothing"},
      {"notdict.json", R"({"a": [1]})", "definition a must be a mapping, not list"},
      {"dupkey.yaml", "domain: a.example.org\ndomain: b.example.org\n", "duplicate key 'domain'"},
      {"dupkey.json", R"({"domain": "a.example.org", "domain": "b.example.org"})",
       "duplicate key 'domain'"},
      {"syntax.yaml", "a: [1, 2\n", "syntax.yaml:"},
      {"syntax.json", "{\"a\": }", "syntax error"},
      {"tag.yaml", "domain: !!python/object x\n", "unsupported tag"},
      {"binary.yaml", "domain: a.example.org\nb: !!binary '*'\n", "not a valid !!binary"},
      {"twodocs.yaml", "domain: a.example.org\n---\ndomain: b.example.org\n", "2 YAML documents"},
      {"good.txt", "domain: a.example.org\n", "unknown format"},
      {"samedomain.yaml", "domain: https://GOOD.example.org/x\n",
       "its domain good.example.org is also the domain of definition good in"},
  };
  const std::string output = (home_ / "out.bin").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = write(c.name, c.text);
    // The good source comes first, so a valid definition already read must not lead to a file when
    // a later one is refused. It is also the other half of the samedomain case.
    const ToolRun r = run({"pack", good, bad, "-o", output});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    // output must stay absent for another reason as well: without --force an existing file would
    // be refused in the next round, and the wrong reason would be reported.
    EXPECT_FALSE(fs::exists(output));
  }
  const ToolRun missing = run({"pack", (home_ / "absent.yaml").string(), "-o", output});
  // A file that is not there gives status 3; a file that is there but can't be used gives 1.
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("absent.yaml: no such file"), std::string::npos) << missing.err;
  // The same file twice gives the same id twice, so the id is what is reported here.
  const ToolRun same_id = run({"pack", good, good, "-o", output});
  EXPECT_NE(same_id.err.find("the id is already used in"), std::string::npos) << same_id.err;
  // A temporary file left by one of the failed packs would raise this count.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.path()), fs::directory_iterator()),
            std::ptrdiff_t{std::size(cases) + 1});  // the sources and good.yaml
}

TEST_F(SitesctlTest, PackReplacesAnExistingFileOnlyWithForce) {
  set_env("SITE_DEFINITION_KEY", siteshelper::core::generate_key());
  const std::string first = write("first.yaml", "domain: first.example.org\n");
  const std::string second = write("second.yaml", "domain: second.example.org\n");
  const std::string output = write("out.bin", "old content");

  // The refusal must leave the old bytes alone, so the content is compared and not just the
  // status.
  const ToolRun refused = run({"pack", second, "-o", output});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("already exists (use --force"), std::string::npos) << refused.err;
  EXPECT_EQ(sites_test::read_file(output), "old content");

  ASSERT_EQ(run({"pack", first, "-o", output, "--force"}).status, 0);
  EXPECT_TRUE(run({"show", output, "--json"}).out.find("first.example.org") != std::string::npos);
  EXPECT_EQ(file_mode(output), 0600u);
}

// Writes a definition file with the given plaintext, sealed with the tool's configured key.
class ShowTest : public SitesctlTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the check for the binary is made only if it is
    // called here.
    SitesctlTest::SetUp();
    // The test keeps the key as well as giving it to the tool, because sealed() encrypts in the
    // test process.
    key_ = siteshelper::core::generate_key();
    set_env("SITE_DEFINITION_KEY", key_);
  }
  std::string sealed(const std::string& name, const std::string& plaintext) {
    // Encrypts the plaintext as given, without pack's checks, so a test can hand show a file that
    // pack would refuse to make. The key is key_, even if the tool has been given another one
    // since.
    return write(name, siteshelper::core::encrypt(plaintext, key_));
  }
  std::string key_;
};

TEST_F(ShowTest, ReadsAsConstructionDoesWithItsErrors) {
  Value list = Value::new_list();
  Value not_a_mapping = Value::new_dict();
  // The definition x is a list, while the mapping around it is valid. The error should therefore
  // name x and not the top level.
  not_a_mapping.as_dict().set("x", Value::new_list());
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  };
  fs::create_directory(home_ / "dir.bin");
  // The order counts: after the loop the checks take cases[2], the wrong key, and cases[3], the
  // file that is no token, by position.
  const Case cases[] = {
      {"missing", (home_ / "absent.bin").string(), "absent.bin: no such file"},
      {"directory", (home_ / "dir.bin").string(), "is a directory"},
      {"wrong key",
       write("other.bin", siteshelper::core::encrypt("x", siteshelper::core::generate_key())),
       "other.bin: "},
      {"not a token", write("plain.bin", "hello"), "plain.bin: "},
      {"not a pickle", sealed("junk.bin", "junk"), "junk.bin: pickle stream"},
      {"top-level list", sealed("list.bin", siteshelper::utils::pickle::dumps(list)),
       "top-level object must be a dict, not list"},
      {"definition not a mapping",
       sealed("def.bin", siteshelper::utils::pickle::dumps(not_a_mapping)),
       "site definition 'x' must be a mapping, not list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = run({"show", c.file});
    // Only the missing file has status 3. Making one side a std::string compares the texts and not
    // the two pointers.
    EXPECT_EQ(r.status, c.name == std::string("missing") ? 3 : 1);
    // Nothing may be printed before an error is found, or a script could take half an answer for a
    // whole one.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // What can be told without the key is told; a token of another key is an HMAC mismatch.
  const std::string core = ": invalid token (wrong key or damaged file): ";
  EXPECT_NE(run({"show", cases[2].file}).err.find(core + "the HMAC does not match"),
            std::string::npos);
  EXPECT_NE(run({"show", cases[3].file}).err.find(core + "not a token"), std::string::npos);
}

TEST_F(ShowTest, EmptyPlaintextShowsAnEmptyMapping) {
  // The file is not empty: it is a valid token whose content has no bytes. show takes that as no
  // definitions and not as a broken pickle.
  const std::string file = sealed("empty.bin", "");
  EXPECT_EQ(run({"show", file, "--json"}).out, "{}\n");
  EXPECT_EQ(run({"show", file}).out, "{}\n");
}

TEST_F(ShowTest, JsonRulesForPythonOnlyValues) {
  // Keys that are not text, tuples, frozensets and bytearrays only come from Python.
  Value defs = Value::new_dict();
  Value def = Value::new_dict();
  def.as_dict().set("domain", "t.example.org");
  // A tuple used as a key is printed as the JSON text of a list, here [1,"a"]. The frozenset keeps
  // the order 3, 1 in which it was built, so the output does not sort it.
  def.as_dict().set(Value::new_tuple({1, "a"}), Value::new_frozenset({Value(3), Value(1)}));
  // The key None is printed as null, and the single byte 0xff as its base64 form /w==.
  def.as_dict().set(Value(), Value::bytearray("\xff"));
  // Minus zero equals zero in a comparison, so the sign can be checked only in the printed text.
  def.as_dict().set(2.5, -0.0);
  defs.as_dict().set(7, def);
  const ToolRun r =
      run({"show", sealed("py.bin", siteshelper::utils::pickle::dumps(defs)), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"7\": {\n"
            "    \"domain\": \"t.example.org\",\n"
            "    \"[1,\\\"a\\\"]\": [\n"
            "      3,\n"
            "      1\n"
            "    ],\n"
            "    \"null\": \"/w==\",\n"
            "    \"2.5\": -0.0\n"
            "  }\n"
            "}\n");
}

TEST_F(ShowTest, KeyProblemsAreReportedWithoutTheKey) {
  // Replaces the valid key given in SetUp. The file below is still sealed with key_, so what is
  // wrong is the setting and not the file.
  set_env("SITE_DEFINITION_KEY", "too-short-key");
  const ToolRun r = run({"show", sealed("x.bin", "")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SITE_DEFINITION_KEY is malformed"), std::string::npos) << r.err;
  // Even a malformed value may be most of a real key, so the message names the variable and leaves
  // the value out.
  EXPECT_EQ(r.err.find("too-short-key"), std::string::npos);
}

TEST_F(SitesctlTest, ShowDefaultsToTheConfiguredDefinitionFile) {
  init_samples();
  const ToolRun r = run({"show", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json shown = Json::parse(r.out);
  std::vector<std::string> ids;
  for (const auto& [id, def] : shown.items()) ids.push_back(id);
  // The order of the sample definition file, which is not the order by priority that indexers
  // prints.
  EXPECT_EQ(ids, (std::vector<std::string>{"books", "wiki", "archive", "news"}));
  EXPECT_EQ(shown["books"]["favicon"], "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7");
}

// Read by CPython's pickle and pyca's Fernet, as the original host reads the file.
TEST_F(SitesctlTest, PackedFileReadsBackInCPython) {
  if (!sites_test::python_has("cryptography")) {
    GTEST_SKIP() << "python3 with cryptography is not available";
  }
  const std::string key = siteshelper::core::generate_key();
  set_env("SITE_DEFINITION_KEY", key);
  const std::string source = write("tricky.yaml", kTrickyYaml);
  const std::string packed = (home_ / "tricky.bin").string();
  ASSERT_EQ(run({"pack", source, "-o", packed}).status, 0);
  // Python sees what show --json hides: red and green as a set and not a list, the blob as bytes
  // and not text, and the key 1 as an integer. A failed assert ends the script before it prints
  // ok, so the one comparison below covers them all.
  const std::string script = write("read.py", R"(import base64, json, math, pickle, sys
from cryptography.fernet import Fernet
key, path = sys.argv[1], sys.argv[2]
data = pickle.loads(Fernet(key.encode()).decrypt(open(path, "rb").read()))
assert type(data) is dict
d = data["tricky"]
assert list(d)[:2] == ["domain", "zeta"], list(d)
assert d["big"] == 123456789012345678901234567890
assert d["negative_big"] == -98765432109876543210987654321
assert math.isnan(d["nan"]) and d["inf"] == math.inf and d["minus_inf"] == -math.inf
assert d["blob"] == b"\x00\x01\x02\xff"
assert d["tags"] == {"red", "green"}
assert d[1] == "an integer key" and d["plain_null"] is None and d["quoted_number"] == "42"
print("ok")
)");
  // The key and the path go in as arguments, in the order in which the script unpacks them.
  EXPECT_EQ(sites_test::run_python({script, key, packed}), "ok\n");
}

// ---- the site store -----------------------------------------------------------------------

TEST_F(SitesctlTest, SiteAddSetRemoveList) {
  init_samples();
  // Given as a URL with capitals and stored as shop.example.org, the form that the later commands
  // use.
  const ToolRun added = run({"site", "add", "https://Shop.Example.org/", "--name", "Shop",
                             "--limit-seconds", "7", "--inactive"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("added site shop.example.org"), std::string::npos) << added.out;

  // Another spelling of the domain just added, so the duplicate is found by the stored form.
  const ToolRun duplicate = run({"site", "add", "shop.example.org"});
  EXPECT_EQ(duplicate.status, 1);
  EXPECT_NE(duplicate.err.find("already exists"), std::string::npos) << duplicate.err;

  // set changes what is given and leaves the rest: the name and the 7 seconds from add are still
  // there below, while --active undoes --inactive.
  ASSERT_EQ(run({"site", "set", "shop.example.org", "--limit-count", "4", "--limit-interval", "30",
                 "--active", "--note", "n"})
                .status,
            0);
  const Json listed = Json::parse(run({"site", "list", "--json"}).out);
  const Json* shop = nullptr;
  for (const Json& s : listed) {
    // Points into listed, so it holds as long as listed lives unchanged. It stays null if the site
    // is missing, which the ASSERT catches before the pointer is used.
    if (s["domain"] == "shop.example.org") shop = &s;
  }
  ASSERT_NE(shop, nullptr);
  EXPECT_EQ((*shop)["name"], "Shop");
  EXPECT_EQ((*shop)["limit_seconds"], 7);
  EXPECT_EQ((*shop)["limit_count"], 4);
  EXPECT_EQ((*shop)["limit_interval"], 30);
  EXPECT_EQ((*shop)["is_active"], true);
  EXPECT_EQ((*shop)["note"], "n");

  // Sorted by priority and, for equal priority, by id: shop has id 5 but got the default priority
  // 1, so it stands right after books. Inactive sites are listed here, unlike in indexers.
  EXPECT_EQ(run({"site", "list"}).out,
            "ID  DOMAIN               NAME             ACTIVE  PRIORITY  LIMIT_INTERVAL  "
            "LIMIT_COUNT  LIMIT_SECONDS\n"
            "1   books.example.org    Example Books    yes     1         -               -    "
            "        5\n"
            "5   shop.example.org     Shop             yes     1         30              4    "
            "        7\n"
            "2   news.example.net     Example News     yes     2         60              2    "
            "        -\n"
            "3   wiki.example.com     Example Wiki     yes     3         -               -    "
            "        -\n"
            "4   archive.example.org  Example Archive  no      4         -               -    "
            "        30\n");

  EXPECT_EQ(run({"site", "remove", "shop.example.org"}).status, 0);
  // The same command again finds nothing to remove: status 3, as for other unknown domains.
  const ToolRun gone = run({"site", "remove", "shop.example.org"});
  EXPECT_EQ(gone.status, 3);
  EXPECT_NE(gone.err.find("no site with domain shop.example.org"), std::string::npos);
  const ToolRun unknown = run({"site", "set", "nowhere.example.org", "--priority", "3"});
  EXPECT_EQ(unknown.status, 3);
  EXPECT_NE(unknown.err.find("no site with domain nowhere.example.org"), std::string::npos);
  // The site exists, so what is wrong is the command line itself, and that makes it a usage error.
  const ToolRun nothing = run({"site", "set", "books.example.org"});
  EXPECT_EQ(nothing.status, 2);
  EXPECT_NE(nothing.err.find("nothing to change"), std::string::npos);
}

TEST_F(SitesctlTest, SecretsComeFromStdinAndAreMaskedUnlessAsked) {
  init_samples();
  // One line of input for each secret, the cookie first and then the token. The first line ends in
  // a carriage return and line feed, and neither may become part of the cookie.
  const ToolRun set = run({"site", "set", "news.example.net", "--cookie-stdin", "--token-stdin"},
                          "session=abc123\r\ntok-456\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out.find("abc123"), std::string::npos);

  const Json masked = Json::parse(run({"indexer", "news.example.net", "--json"}).out);
  // Stars stand for a secret that is set and null for one that is not, so the masked output still
  // tells which ones are stored.
  EXPECT_EQ(masked["cookie"], "***");
  EXPECT_EQ(masked["token"], "***");
  EXPECT_EQ(masked["apikey"], nullptr);
  const Json shown =
      Json::parse(run({"indexer", "news.example.net", "--json", "--show-secrets"}).out);
  EXPECT_EQ(shown["cookie"], "session=abc123");
  EXPECT_EQ(shown["token"], "tok-456");
  EXPECT_EQ(run({"indexers"}).out.find("abc123"), std::string::npos);
  EXPECT_EQ(run({"site", "list", "--json"}).out.find("abc123"), std::string::npos);
  // The one run here that may print the cookie. It also proves that the searches above would have
  // found it.
  EXPECT_NE(run({"site", "list", "--json", "--show-secrets"}).out.find("abc123"),
            std::string::npos);

  // Empty input is an error naming the secret it was waiting for, and not an empty apikey.
  const ToolRun short_input = run({"site", "set", "news.example.net", "--apikey-stdin"}, "");
  EXPECT_EQ(short_input.status, 1);
  EXPECT_NE(short_input.err.find("standard input ended before the apikey"), std::string::npos);
  // Without a terminal the prompt cannot hide what is typed, so it is not attempted.
  const ToolRun no_tty = run({"site", "set", "news.example.net", "--cookie"}, "typed\n");
  EXPECT_EQ(no_tty.status, 1);
  EXPECT_NE(no_tty.err.find("no terminal"), std::string::npos) << no_tty.err;
}

// The prompt runs on a pseudo-terminal, as a user at a shell sees it.
TEST_F(SitesctlTest, SecretPromptDoesNotEchoWhatIsTyped) {
  const auto python = sites_test::python3();
  if (!python) GTEST_SKIP() << "python3 is not available";
  init_samples();
  // The child runs the tool on the pseudo-terminal and the parent plays the user. It types only
  // after the prompt has appeared, because a terminal would echo what arrives before the echo is
  // off. Each wait for output ends after 20 seconds, so a hanging prompt fails the test. On Linux
  // reading fails once the child has closed the terminal, so OSError counts as the end. The tool's
  // exit status becomes the script's.
  const std::string script = write("prompt.py", R"(import os, pty, select, sys
tool, answer = sys.argv[1], sys.argv[2].encode()
pid, fd = pty.fork()
if pid == 0:
    os.execv(tool, [tool, "site", "set", "wiki.example.com", "--cookie"])
out = b""
def read_until(marker):
    global out
    while marker not in out:
        ready, _, _ = select.select([fd], [], [], 20)
        if not ready:
            sys.exit("timed out waiting for %r in %r" % (marker, out))
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            return
        out += chunk
read_until(b"cookie of wiki.example.com: ")
os.write(fd, answer)
read_until(b"\n" + b"x" * 100)  # everything up to the end of output
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode())
sys.exit(os.waitstatus_to_exitcode(status))
)");
  // Returns the status and both streams as one text, so the secret is searched for in everything
  // the user could have seen. The answer must bring its own line break if it is to be entered.
  const auto prompt = [&](const std::string& answer) {
    sites_test::Program program;
    program.path = *python;
    program.args = {script, kTool.string(), answer};
    program.env = {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                   "XDG_CONFIG_HOME=" + (home_ / "config").string()};
    const ToolRun run = sites_test::run_program(program);
    return std::make_pair(run.status, run.out + run.err);
  };

  const auto [status, shown] = prompt("typed-cookie\n");
  EXPECT_EQ(status, 0) << shown;
  EXPECT_EQ(shown.find("typed-cookie"), std::string::npos) << shown;
  EXPECT_NE(shown.find("updated site wiki.example.com"), std::string::npos) << shown;
  const Json stored =
      Json::parse(run({"indexer", "wiki.example.com", "--json", "--show-secrets"}).out);
  // Stored without the line break that ended the typing.
  EXPECT_EQ(stored["cookie"], "typed-cookie");

  // Ctrl-C arrives as a byte (signals are off while the echo is), cancelling cleanly.
  const auto [cancelled, message] = prompt("\x03");
  EXPECT_EQ(cancelled, 1) << message;
  EXPECT_NE(message.find("cancelled"), std::string::npos) << message;
}

// ---- indexers, indexer, check -------------------------------------------------------------

TEST_F(SitesctlTest, IndexerShowsOneMergedDefinitionOrFails) {
  init_samples();
  // The definition's entries keep their places; the record's new fields follow in order.
  const ToolRun table = run({"indexer", "wiki.example.com"});
  ASSERT_EQ(table.status, 0) << table.err;
  // Only the beginning is compared, because created_at holds the time of the run. domain to
  // results are the definition's keys in their places, and id and what follows come from the
  // record. A dash stands for an empty field.
  EXPECT_TRUE(table.out.starts_with(
      "KEY             VALUE\n"
      "domain          wiki.example.com\n"
      "name            Example Wiki\n"
      "public          false\n"
      "search          "
      "{\"path\":\"/w/index\",\"params\":{\"search\":\"{keyword}\",\"fulltext\":1}}\n"
      "results         {\"rows\":\"li.hit\",\"fields\":{\"title\":\"a\",\"link\":\"a@href\"}}\n"
      "id              3\n"
      "url             https://wiki.example.com/\n"
      "priority        3\n"
      "cookie          -\n"
      "ua              ExampleWikiBot/2.0\n"
      "apikey          -\n"
      "token           -\n"
      "proxy           -\n"
      "timeout         -\n"
      "note            no limits; its own user agent\n"
      "is_active       true\n"
      "limit_interval  -\n"
      "limit_count     -\n"
      "limit_seconds   -\n"
      "created_at      "))
      << table.out;

  const Json all = Json::parse(run({"indexers", "--json"}).out);
  ASSERT_EQ(all.size(), 3u);
  // wiki has priority 3 and is therefore the last of the three. The list and the single command
  // must give the very same object.
  EXPECT_EQ(all[2], Json::parse(run({"indexer", "wiki.example.com", "--json"}).out));

  const ToolRun missing = run({"indexer", "nowhere.example.org"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("no indexer for nowhere.example.org"), std::string::npos);
  // The lookup takes the domain as written, so the URL form finds nothing, but the message offers
  // the host in lower case that would.
  const ToolRun url_form = run({"indexer", "https://WIKI.example.com/"});
  EXPECT_NE(url_form.err.find("did you mean wiki.example.com?"), std::string::npos) << url_form.err;
}

TEST_F(SitesctlTest, CheckPrintsEachStatusInOrder) {
  init_samples();
  // Three checks in one run: the first visit is allowed, the second comes within 5 seconds and is
  // refused, and the third is written with a capital, has no limiter and is refused with an empty
  // message.
  const ToolRun text =
      run({"check", "books.example.org", "books.example.org", "Books.example.org"});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string refused =
      "books.example.org\ttrue\t触发流控规则，访问间隔不得小于 5 秒，上次访问时间：";
  // The refusal ends with the time of the real clock, so the text is compared before and after
  // that time but not across it.
  EXPECT_TRUE(text.out.starts_with("books.example.org\tfalse\t\n" + refused)) << text.out;
  EXPECT_TRUE(text.out.ends_with("\nBooks.example.org\ttrue\t\n")) << text.out;
  EXPECT_NE(text.err.find("no limiter for 'Books.example.org'"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("did you mean 'books.example.org'?"), std::string::npos) << text.err;

  // A refusal is an answer (status 0) unless the script asks for it as a status.
  EXPECT_EQ(run({"check", "--exit-status", "wiki.example.com"}).status, 0);
  // One refused domain is enough for status 4, even though wiki is allowed in the same run.
  const ToolRun refused_status = run({"check", "--exit-status", "wiki.example.com", "x.org"});
  EXPECT_EQ(refused_status.status, 4);
  EXPECT_TRUE(refused_status.out.ends_with("x.org\ttrue\t\n")) << refused_status.out;

  const Json json =
      Json::parse(run({"check", "wiki.example.com", "nowhere.example.org", "--json"}).out);
  // A site without a limiter looks like a refusal with no reason. The empty message is what sets
  // it apart from a refusal by a rule.
  EXPECT_EQ(json, Json::parse(R"([
    {"domain": "wiki.example.com", "refused": false, "message": ""},
    {"domain": "nowhere.example.org", "refused": true, "message": ""}])"));
}

TEST_F(SitesctlTest, CheckKeepsCountsBetweenRunsOnlyWithASharedBackend) {
  init_samples();
  const std::string note = "sitesctl: note: rate limit counts live only in this run";
  const ToolRun memory = run({"check", "books.example.org", "books.example.org"});
  ASSERT_EQ(memory.status, 0) << memory.err;
  // The first and the last place are the same when the note occurs once. They would also be equal
  // if it were absent, which the next line rules out.
  EXPECT_EQ(memory.err.find(note), memory.err.rfind(note)) << "said more than once";
  EXPECT_NE(memory.err.find(note), std::string::npos) << memory.err;
  // A new process starts with empty counts, so a site that was refused a moment ago is allowed
  // again.
  EXPECT_TRUE(run({"check", "books.example.org"}).out.starts_with("books.example.org\tfalse"));

  const ToolRun first = run({"check", "books.example.org", "--backend", "sqlite"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err.find(note), std::string::npos);
  // Allowed although the memory runs above have just visited the site: those visits did not reach
  // the store.
  EXPECT_EQ(first.out, "books.example.org\tfalse\t\n");
  set_env("RATE_LIMIT_BACKEND", "sqlite");  // the setting and the option choose alike
  // Refused because of the visit that the previous process stored. This needs the two runs to
  // follow each other within the 5 seconds of the site's limit.
  const ToolRun second = run({"check", "books.example.org"});
  EXPECT_TRUE(
      second.out.starts_with("books.example.org\ttrue\t触发流控规则，访问间隔不得小于 5 秒"))
      << second.out;
  EXPECT_EQ(file_mode(data_dir() / "ratelimit.db"), 0600u);

  const ToolRun bad = run({"check", "books.example.org", "--backend", "disk"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--backend: expected one of memory, sqlite, redis, got \"disk\""),
            std::string::npos)
      << bad.err;
  // The same wrong value from the environment is reported under the name of the setting, so the
  // user knows which of the two places to correct.
  set_env("RATE_LIMIT_BACKEND", "disk");
  EXPECT_NE(run({"check", "books.example.org"}).err.find("RATE_LIMIT_BACKEND: expected one of"),
            std::string::npos);
}

// A pause recorded by one run refuses the checks of the next, shows in status, and goes
// with reset; a Retry-After of 0 records none; a cost and kind reach the check.
TEST_F(SitesctlTest, PenalizeCheckStatusAndResetShareTheStore) {
  init_samples();
  set_env("RATE_LIMIT_BACKEND", "sqlite");
  set_env("TZ", "UTC");
  // An answer that asks for no waiting is accepted with status 0 and leaves no pause behind; the
  // event count below confirms it.
  const ToolRun none = run({"penalize", "wiki.example.com", "--retry-after", "0"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(none.out.starts_with("wiki.example.com: no pause recorded")) << none.out;
  // The reason ends in a line break. It comes back as \x0a in check and status, so a reason can't
  // break the one line for each domain.
  const ToolRun paused = run({"penalize", "wiki.example.com", "--until", "2100-01-01 00:00:00",
                              "--reason", "limit reached\n"});
  ASSERT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(paused.out, "wiki.example.com: paused until 2100-01-01 00:00:00\n");
  EXPECT_EQ(run({"check", "wiki.example.com", "--kind", "download", "--cost", "3"}).out,
            "wiki.example.com\ttrue\t触发流控规则，站点要求暂停访问至 2100-01-01 "
            "00:00:00，原因：limit reached\\x0a\n");
  const Json status = Json::parse(run({"status", "wiki.example.com", "--json"}).out)[0];
  EXPECT_EQ(status["refusing_rule"], "pause");
  // One event and not two: the Retry-After of 0 was not counted.
  EXPECT_EQ(status["pause"]["events"], 1);
  EXPECT_EQ(status["pause"]["reason"], "limit reached\\x0a");
  EXPECT_EQ(run({"reset", "wiki.example.com"}).out, "wiki.example.com: reset\n");
  // Allowed at once after reset, although the pause was to last until 2100.
  EXPECT_EQ(run({"check", "wiki.example.com"}).out, "wiki.example.com\tfalse\t\n");

  // penalize needs exactly one of --until and --retry-after: none and both are usage errors. A
  // domain that is not stored gives status 3 here and for reset.
  EXPECT_EQ(run({"penalize", "wiki.example.com"}).status, 2);
  EXPECT_EQ(run({"penalize", "wiki.example.com", "--until", "1", "--retry-after", "1"}).status, 2);
  EXPECT_EQ(run({"penalize", "nowhere.example.com", "--retry-after", "10"}).status, 3);
  EXPECT_EQ(run({"reset", "nowhere.example.com"}).status, 3);
  // A cost of 0 and a kind of two words are refused as usage errors before a check is made.
  const ToolRun bad_cost = run({"check", "wiki.example.com", "--cost", "0"});
  EXPECT_EQ(bad_cost.status, 2) << bad_cost.err;
  const ToolRun bad_kind = run({"check", "wiki.example.com", "--kind", "two words"});
  EXPECT_EQ(bad_kind.status, 2) << bad_kind.err;
  EXPECT_NE(bad_kind.err.find("the kind of a visit must be"), std::string::npos) << bad_kind.err;
}

TEST_F(SitesctlTest, StatusMakesNoStoreAndAStoreGoesOnlyWhereADirectoryIs) {
  init_samples();
  const ToolRun fresh = run({"status", "books.example.org", "--backend", "sqlite", "--json"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  // No store yet means no visits yet, so the site is reported as allowed, and the question must
  // not create the database.
  EXPECT_EQ(Json::parse(fresh.out)[0]["allowed_now"], true);
  EXPECT_FALSE(fs::exists(data_dir() / "ratelimit.db"));

  // Two levels are missing. Making them would hide a mistyped path behind an empty store with no
  // counts, so neither may be created.
  const fs::path typo = home_ / "nonexistent" / "dir" / "rl.db";
  set_env("RATE_LIMIT_SQLITE_PATH", typo.string());
  for (const char* command : {"check", "status"}) {
    SCOPED_TRACE(command);
    const ToolRun r = run({command, "books.example.org", "--backend", "sqlite"});
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so check and status must give the same single
    // message with the path, its directory and the setting to look at.
    EXPECT_EQ(r.err, "sitesctl: the sqlite rate limit store \"" + typo.string() +
                         "\" cannot be made: its directory \"" + typo.parent_path().string() +
                         "\" does not exist (check RATE_LIMIT_SQLITE_PATH)\n");
    EXPECT_FALSE(fs::exists(home_ / "nonexistent"));
  }
}

// The end of a run and the first instant a visit is allowed after it are one instant.
TEST_F(SitesctlTest, StatusPrintsTheEndOfARunAsTheNextAllowedInstant) {
  init_samples();
  set_env("RATE_LIMIT_BACKEND", "sqlite");
  // The limit is 2 visits in 60 seconds: both are allowed in this one run, and together they use
  // up the count.
  ASSERT_EQ(run({"check", "news.example.net", "news.example.net"}).status, 0);
  const Json json = Json::parse(run({"status", "news.example.net", "--json"}).out)[0];
  EXPECT_EQ(json["refusing_rule"], "count");
  // Compared as printed text, so two numbers that differ by a rounding in the last digit would be
  // noticed.
  EXPECT_EQ(json["run_ends_at"].dump(), json["next_allowed_time"].dump());
  // 60 seconds after the last visit. The tolerance of a millisecond allows for a next instant that
  // lies just behind the end of the interval.
  EXPECT_NEAR(json["run_ends_at"].get<double>(), json["last_visit_time"].get<double>() + 60, 1e-3);
}

TEST_F(SitesctlTest, StatusReportsWithoutRecordingAVisit) {
  init_samples();
  set_env("RATE_LIMIT_BACKEND", "sqlite");
  ASSERT_EQ(run({"check", "books.example.org"}).status, 0);
  const ToolRun shown = run({"status", "books.example.org", "nowhere.example.org", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const Json json = Json::parse(shown.out);
  ASSERT_EQ(json.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json[0].items()) keys.push_back(key);
  // Scripts may read these keys, so both the names and their order are fixed.
  EXPECT_EQ(keys, (std::vector<std::string>{"domain", "allowed_now", "refusing_rule",
                                            "next_allowed_time", "remaining_in_run", "run_ends_at",
                                            "last_visit_time", "count", "pause", "windows"}));
  EXPECT_EQ(json[0]["allowed_now"], false);
  EXPECT_EQ(json[0]["refusing_rule"], "spacing");
  // The last visit and the 5 seconds of the site's spacing rule.
  EXPECT_EQ(json[0]["next_allowed_time"].get<double>(),
            json[0]["last_visit_time"].get<double>() + 5);
  // A domain without a limiter is not allowed and no rule is named, which agrees with check
  // refusing it without a message.
  EXPECT_EQ(json[1], Json::parse(R"({"domain": "nowhere.example.org", "allowed_now": false,
      "refusing_rule": null, "next_allowed_time": null, "remaining_in_run": null,
      "run_ends_at": null, "last_visit_time": null, "count": null, "pause": null,
      "windows": []})"));
  // The status read recorded nothing.
  EXPECT_EQ(Json::parse(run({"status", "books.example.org", "--json"}).out)[0], json[0]);
  const ToolRun table = run({"status", "books.example.org"});
  EXPECT_TRUE(table.out.starts_with("DOMAIN")) << table.out;
  EXPECT_NE(table.out.find("spacing"), std::string::npos) << table.out;
}

// Each tool run is a process of its own: a shared store that does not answer leaves every
// run with counts of its own, which the user must be told.
TEST_F(SitesctlTest, AStoreThatDoesNotAnswerIsNamedWithThePolicyThatAnswered) {
  init_samples();
  set_env("RATE_LIMIT_BACKEND", "redis");
  struct Url {
    std::string url, error;
  };
  // Different ways to fail: a port where nothing listens, a socket file that does not exist, and a
  // host in the invalid domain, which is reserved and does not resolve. Each must show its own
  // cause in the message.
  std::vector<Url> urls = {
      {"redis://127.0.0.1:" + std::to_string(sites_test::free_loopback_port()) + "/0",
       "Connection refused"},
      {"unix://" + (home_ / "no.sock").string(), "No such file or directory"},
      {"redis://nohost.invalid:6379/0", "cannot resolve redis host nohost.invalid:6379"}};
  // Declared outside the if so that the server keeps running through the loops and for the last
  // check, which needs a store that answers.
  std::unique_ptr<sites_test::RedisServer> server;
  if (!sites_test::RedisServer::binary().empty()) {
    server = std::make_unique<sites_test::RedisServer>();
    // This server can be reached but refuses the database number, so a connection alone must not
    // count as an answer.
    urls.push_back({server->unix_url() + "?db=99", "DB index is out of range"});
  }
  struct Policy {
    std::string name, out, answer;
  };
  // For each policy: its name, what check prints on standard output, and how the message ends.
  // raise prints no answer at all, while closed prints a refusal without a message.
  const std::vector<Policy> policies = {
      {"local", "books.example.org\tfalse\t\n",
       "; answered by RATE_LIMIT_ON_ERROR=local: this run's own counts only, shared with no "
       "other process\n"},
      {"open", "books.example.org\tfalse\t\n",
       "; answered by RATE_LIMIT_ON_ERROR=open: every check allowed and no visit counted\n"},
      {"closed", "books.example.org\ttrue\t\n",
       "; answered by RATE_LIMIT_ON_ERROR=closed: every check refused\n"},
      {"raise", "", "; RATE_LIMIT_ON_ERROR=raise: no answer is given without it\n"}};
  for (const Url& url : urls) {
    set_env("RATE_LIMIT_REDIS_URL", url.url);
    for (const Policy& policy : policies) {
      SCOPED_TRACE(url.url + " " + policy.name);
      set_env("RATE_LIMIT_ON_ERROR", policy.name);
      const ToolRun r = run({"check", "--exit-status", "books.example.org"});
      // Status 5 for each policy, allowed or refused: with --exit-status a script can tell a store
      // that failed from a refusal, which is 4.
      EXPECT_EQ(r.status, 5) << r.err;
      EXPECT_EQ(r.out, policy.out);
      const std::string store =
          "the redis rate limit store at \"" + url.url + "\" did not answer (";
      // With raise the run gives no answer, so it is an error; the other policies answer and only
      // warn.
      const std::string prefix = policy.name == "raise" ? "sitesctl: " : "sitesctl: warning: ";
      EXPECT_TRUE(r.err.starts_with(prefix + store)) << r.err;
      EXPECT_NE(r.err.find(url.error), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.ends_with(policy.answer)) << r.err;
      // One line, and a refusal by the policy is not blamed on the site records.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    // Without --exit-status the answer is a normal one; a status read says it as well.
    set_env("RATE_LIMIT_ON_ERROR", "local");
    EXPECT_EQ(run({"check", "books.example.org"}).status, 0);
    const ToolRun status = run({"status", "books.example.org"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.err.find("did not answer"), std::string::npos) << status.err;
  }
  // A store that answers is not warned about.
  if (server) {
    set_env("RATE_LIMIT_REDIS_URL", server->unix_url());
    const ToolRun answered = run({"check", "--exit-status", "books.example.org"});
    EXPECT_EQ(answered.status, 0) << answered.err;
    // An answer from the store leaves standard error empty, without even the note about counts
    // that live in one run.
    EXPECT_EQ(answered.err, "");
  }
}

TEST_F(SitesctlTest, ConstructionErrorsReachTheUser) {
  init_samples();
  // A new key, while the definition file is still sealed with the old one. The key is well formed,
  // so the failure shows up only when the file is opened.
  sites_test::write_file(data_dir() / "site_definition.key",
                         siteshelper::core::generate_key() + "\n");
  for (const char* command : {"indexers", "check"}) {
    SCOPED_TRACE(command);
    const ToolRun r =
        command == std::string("check") ? run({"check", "books.example.org"}) : run({command});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sitesctl: " + definitions_file().string() + ": invalid token"),
              std::string::npos)
        << r.err;
    // No variable is set in this test: the default key file is reported under the setting that
    // would name it, with its full path.
    EXPECT_NE(r.err.find("key from SITE_DEFINITION_KEY_FILE (" +
                         (data_dir() / "site_definition.key").string() + ")"),
              std::string::npos)
        << r.err;
  }
}

// ---- scripting --------------------------------------------------------------------------

TEST_F(SitesctlTest, WriteErrorsOnStandardOutputFail) {
  init_samples();
  // On Linux a write to /dev/full fails with no space left. It is set after init_samples, whose
  // own output must succeed.
  stdout_to_ = "/dev/full";
  // demo writes more than a buffer holds, and its later work leaves other errnos behind.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"show"},
                                               {"site", "list", "--json"},
                                               {"keygen"},
                                               {"demo"},
                                               {"pack", "--check", "-", "--input-type", "json"},
                                               {"pack", "-", "--input-type", "json", "-o", "-"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The same input goes to each command; it is there for the two pack commands that read a dash.
    const ToolRun r = run(args, R"({"domain": "a.org"})");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sitesctl: cannot write to standard output: No space left on device "
                         "(write error)\n"),
              std::string::npos)
        << r.err;
    // Nothing says it was done.
    EXPECT_EQ(r.err.find("packed"), std::string::npos) << r.err;
    // Looks for a second mention after the end of the first message, since one failed write should
    // be reported once.
    EXPECT_EQ(r.err.find("standard output", r.err.find("(write error)")), std::string::npos)
        << "said twice: " << r.err;
  }
}

TEST_F(SitesctlTest, DashIsStandardInputAndOutput) {
  const std::string key_file = write("k.key", siteshelper::core::generate_key() + "\n");
  const std::string yaml = "books: {domain: books.example.org}\n";
  // Standard input has no extension to tell its format, so the type has to be given, and the
  // message must name the option for it.
  const ToolRun untyped = run({"pack", "-", "-o", "-", "--key-file", key_file}, yaml);
  EXPECT_EQ(untyped.status, 2);
  EXPECT_NE(untyped.err.find("--input-type"), std::string::npos) << untyped.err;

  const ToolRun packed =
      run({"pack", "-", "--input-type", "yaml", "-o", "-", "--key-file", key_file}, yaml);
  ASSERT_EQ(packed.status, 0) << packed.err;
  // With -o - the sealed file goes to standard output, so the key file stays the only thing in the
  // home.
  EXPECT_EQ(files_in_home(), std::vector<std::string>{"k.key"});
  // The output of pack is fed to show unchanged, as a pipe between the two would do it.
  const ToolRun shown = run({"show", "-", "--json", "--key-file", key_file}, packed.out);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(Json::parse(shown.out), Json::parse(R"({"books": {"domain": "books.example.org"}})"));

  // Checking seals nothing and so needs no key: none is configured or given here.
  const ToolRun json =
      run({"pack", "-", "--input-type", "json", "--check"}, R"({"domain": "a.org"})");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "1 definition checked; nothing written\n");
}

// Texts that YAML 1.1 or 1.2 would read as a boolean, null, number or date if written plain
// are read back as the same texts by both: ruamel.yaml (1.2) and PyYAML (1.1). A float
// written by `show` reads back as a float in both.
TEST_F(SitesctlTest, YamlOutputReadsBackAlikeUnderYaml11And12) {
  if (!sites_test::python_has("ruamel.yaml") || !sites_test::python_has("yaml")) {
    GTEST_SKIP() << "python3 with ruamel.yaml and PyYAML is not available";
  }
  init_samples();
  const std::vector<std::string> texts = {"y",
                                          "N",
                                          "Yes",
                                          "no",
                                          "ON",
                                          "off",
                                          "True",
                                          "FALSE",
                                          "~",
                                          "null",
                                          "NULL",
                                          "",
                                          "012",
                                          "0o17",
                                          "0x1F",
                                          "0b101",
                                          "-12",
                                          "+7",
                                          "1_000",
                                          "1:20",
                                          "-190:20:30.5",
                                          "1.5",
                                          "1e3",
                                          "1.e5",
                                          ".5",
                                          ".inf",
                                          "-.Inf",
                                          ".NaN",
                                          "1.",
                                          "2024-05-01",
                                          "2024-5-1",
                                          "2024-05-01 08:00:00",
                                          "2024-05-01T08:00:00Z",
                                          "<<",
                                          "=",
                                          "plain text",
                                          "1 apple",
                                          "on the way",
                                          "-"};
  Json records = Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The same text goes into three fields, as each is written out separately. The numbered
    // domains only keep the records apart.
    records.push_back({{"domain", "t" + std::to_string(i) + ".example.org"},
                       {"name", texts[i]},
                       {"ua", texts[i]},
                       {"note", texts[i]}});
  }
  // The samples have to go first, because the script compares the exported records with the texts
  // one by one and by position.
  ASSERT_EQ(run({"site", "remove", "books.example.org", "news.example.net", "wiki.example.com",
                 "archive.example.org"})
                .status,
            0);
  const ToolRun imported = run({"site", "import", write("texts.json", records.dump())});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const ToolRun exported = run({"site", "export"});
  ASSERT_EQ(exported.status, 0) << exported.err;

  // The key on and the text on are in here as well: YAML 1.1 reads both as true when they are not
  // quoted.
  const std::string definitions = write("floats.json", R"({"f": {"domain": "f.org",
      "big": 1e100, "small": 1e-7, "half": 0.5, "on": "on"}})");
  ASSERT_EQ(run({"pack", definitions, "-o", (home_ / "f.bin").string()}).status, 0);
  const ToolRun shown = run({"show", (home_ / "f.bin").string()});
  ASSERT_EQ(shown.status, 0) << shown.err;

  // First both parsers must agree, then the result must equal what was put in; agreement alone
  // would not notice that both read a text as a number. The float branch does the same for the
  // output of show.
  const std::string script = write("read.py", R"(import json, sys, yaml
from ruamel.yaml import YAML
texts = json.loads(sys.argv[1])
for path, check in ((sys.argv[2], "records"), (sys.argv[3], "floats")):
    text = open(path).read()
    v12 = YAML(typ="safe").load(text)
    v11 = yaml.safe_load(text)
    assert v11 == v12, (path, v11, v12)
    if check == "records":
        for field in ("name", "ua", "note"):
            # An empty name is the unset name, which export leaves out.
            got = [r.get(field, "") if field == "name" else r[field] for r in v12]
            assert got == texts, (field, [(a, b) for a, b in zip(got, texts) if a != b])
    else:
        assert v12 == {"f": {"domain": "f.org", "big": 1e100, "small": 1e-7, "half": 0.5,
                             "on": "on"}}, v12
print("ok")
)");
  const std::string exported_file = write("exported.yaml", exported.out);
  const std::string shown_file = write("shown.yaml", shown.out);
  // The texts travel as one JSON argument, so the shell-like characters among them need no
  // quoting.
  EXPECT_EQ(sites_test::run_python({script, Json(texts).dump(), exported_file, shown_file}), "ok\n")
      << exported.out << shown.out;
}

TEST_F(SitesctlTest, ImportExportRoundTripAndRemoveMany) {
  init_samples();
  const ToolRun exported = run({"site", "export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The export is the format of the sample records.
  EXPECT_TRUE(exported.out.starts_with("- domain: books.example.org\n  name: Example Books\n"))
      << exported.out;
  // The export is written to a file as well, so that import is tried both from a file and from
  // standard input.
  const std::string backup = write("backup.yaml", exported.out);

  // The domains are still stored, and without --replace an import does not overwrite them.
  const ToolRun twice = run({"site", "import", backup});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("already stored (give --replace"), std::string::npos) << twice.err;

  // The last name is unknown, which gives status 3, but the four known ones are removed all the
  // same, as the empty export shows.
  const ToolRun removed = run({"site", "remove", "books.example.org", "news.example.net",
                               "wiki.example.com", "archive.example.org", "none.example.org"});
  EXPECT_EQ(removed.status, 3);
  EXPECT_NE(removed.err.find("no site with domain none.example.org"), std::string::npos);
  EXPECT_EQ(run({"site", "export"}).out, "[]\n");

  const ToolRun imported = run({"site", "import", "-"}, exported.out);
  ASSERT_EQ(imported.status, 0) << imported.err;
  // Equal text means that the fields as well as the order of the records came through the round
  // trip.
  EXPECT_EQ(run({"site", "export"}).out, exported.out);
  // Importing over the same records with --replace must leave them as they were, neither doubled
  // nor reordered.
  EXPECT_EQ(run({"site", "import", backup, "--replace"}).status, 0);
  EXPECT_EQ(run({"site", "export"}).out, exported.out);

  const ToolRun shown = run({"site", "show", "news.example.net", "--json"});
  EXPECT_EQ(Json::parse(shown.out)["limit_count"], 2);
  EXPECT_EQ(run({"site", "show", "none.example.org"}).status, 3);
  // The limits of an imported file are checked like those on the command line: a negative count is
  // refused.
  const std::string bad = write("bad.yaml", "- {domain: a.example.org, limit_count: -1}\n");
  const ToolRun negative = run({"site", "import", bad});
  EXPECT_EQ(negative.status, 1);
  EXPECT_NE(negative.err.find("limit_count must not be negative"), std::string::npos);
}

TEST_F(SitesctlTest, RateWindowsTravelThroughAddSetShowExportAndImport) {
  init_samples();
  // A window is written as seconds, count and, if wanted, a kind: 60:4 is 4 in 60 seconds, and
  // 2592000:25:download is 25 of kind download in 30 days.
  ASSERT_EQ(
      run({"site", "add", "w.example.org", "--window", "60:4", "--window", "2592000:25:download"})
          .status,
      0);
  // Asks the tool again on each call, so it shows what is stored at that moment.
  const auto windows_of = [&](const std::string& domain) {
    return Json::parse(run({"site", "show", domain, "--json"}).out)["rate_windows"];
  };
  EXPECT_EQ(windows_of("w.example.org"), Json::parse(R"(["60:4", "2592000:25:download"])"));
  EXPECT_NE(run({"site", "show", "w.example.org"})
                .out.find("\nrate_windows    60:4, 2592000:25:download\n"),
            std::string::npos);
  // Records without windows show an empty list, and old exports (the samples) still import.
  EXPECT_EQ(windows_of("books.example.org"), Json::array());

  // A count of 0 is below the range from 1 to 10000, and the message quotes the window and the
  // part that is wrong.
  const ToolRun bad = run({"site", "set", "w.example.org", "--window", "60:0"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(
      bad.err.starts_with("sitesctl: --window: rate window \"60:0\": the count must be a "
                          "whole number from 1 to 10000, not \"0\""))
      << bad.err;
  // set replaces the whole list: both windows given to add are gone afterwards and the new one
  // stands alone.
  ASSERT_EQ(run({"site", "set", "w.example.org", "--window", "3600:100:search"}).status, 0);
  EXPECT_EQ(windows_of("w.example.org"), Json::parse(R"(["3600:100:search"])"));

  const ToolRun yaml = run({"site", "export"});
  // Quoted, because colons between digits can be read as a number by YAML 1.1 parsers.
  EXPECT_NE(yaml.out.find("  rate_windows:\n    - \"3600:100:search\"\n"), std::string::npos)
      << yaml.out;
  const ToolRun json = run({"site", "export", "--json"});
  // The first element names std::pair so that the types are deduced from it; the second is
  // converted to the same type.
  for (const auto& [name, text] : {std::pair{"sites.yaml", yaml.out}, {"sites.json", json.out}}) {
    SCOPED_TRACE(name);
    // Removed before the import, so the window found afterwards can only come from the file.
    // --replace is for the sample sites, which are still stored.
    ASSERT_EQ(run({"site", "remove", "w.example.org"}).status, 0);
    const ToolRun imported = run({"site", "import", write(name, text), "--replace"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(windows_of("w.example.org"), Json::parse(R"(["3600:100:search"])"));
  }
  ASSERT_EQ(run({"site", "set", "w.example.org", "--no-windows"}).status, 0);
  EXPECT_EQ(windows_of("w.example.org"), Json::array());
  // A record without windows is exported without the field, the form that files from before the
  // field have too.
  EXPECT_EQ(run({"site", "export"}).out.find("rate_windows"), std::string::npos);

  // The first record has a valid window before the bad one, and the second gives a text where a
  // list is needed. Both messages must name the record and the field.
  const std::pair<std::string, std::string> refused[] = {
      {"- {domain: x.example.org, rate_windows: [\"60:4\", \"60:0\"]}\n",
       "record 1: field rate_windows: rate window \"60:0\": the count must be a whole number "
       "from 1 to 10000, not \"0\""},
      {"- {domain: x.example.org, rate_windows: \"60:4\"}\n",
       "record 1: field rate_windows: expected a list of windows such as [\"60:4\", "
       "\"2592000:25:download\"]"},
  };
  for (const auto& [text, why] : refused) {
    SCOPED_TRACE(text);
    const ToolRun r = run({"site", "import", write("bad.yaml", text)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    // Status 3 says that the site is not stored, so a refused record is not kept in part.
    EXPECT_EQ(run({"site", "show", "x.example.org"}).status, 3);
  }
}

TEST_F(SitesctlTest, SimulateTakesTheStoredLimitsOfASite) {
  init_samples();
  // books.example.org: at most one visit every 5 seconds.
  const ToolRun r = run({"simulate", "--site", "books.example.org", "--json"},
                        "1714521600\n1714521603\n1714521606\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<bool> refused;
  // Cuts the output at its line breaks, one JSON object for each visit, and steps past each break
  // to the next line.
  for (std::size_t at = 0; at < r.out.size();) {
    const std::size_t end = r.out.find('\n', at);
    refused.push_back(Json::parse(r.out.substr(at, end - at))["refused"].get<bool>());
    at = end + 1;
  }
  // 3 seconds after the first visit is too early. 6 seconds are enough, because they are counted
  // from the visit that was allowed and not from the refused one.
  EXPECT_EQ(refused, (std::vector<bool>{false, true, false}));
  // A limit given as well wins over the stored one.
  const ToolRun overridden =
      run({"simulate", "--site", "books.example.org", "--limit-seconds", "0"}, "1\n2\n");
  EXPECT_EQ(overridden.out.find("refused"), std::string::npos) << overridden.out;
  EXPECT_EQ(run({"simulate", "--site", "none.example.org"}, "1\n").status, 3);
  EXPECT_EQ(run({"simulate", "--limit-count", "-1"}, "1\n").status, 2);
}

// The merge writes every record field over the definition's, so a record added without a
// field must hold what the definition says for it.
TEST_F(SitesctlTest, SiteAddTakesTheFieldsNotGivenFromTheDefinition) {
  init_samples();
  // books has values a record can take. odd has a timeout that is text and a negative limit_count,
  // which a record can't hold.
  const std::string source =
      write("defs.yaml",
            "books: {domain: 'https://books.example.org/', name: Books, public: true, "
            "timeout: 15, priority: 7, ua: BooksBot, note: null, search: {path: /s}}\n"
            "odd: {domain: odd.example.org, name: Odd, timeout: fast, limit_count: -1}\n");
  ASSERT_EQ(run({"pack", source, "-o", definitions_file().string(), "--force"}).status, 0);
  // The sample record has values of its own, so it is removed to let add build a new one from the
  // definition.
  ASSERT_EQ(run({"site", "remove", "books.example.org"}).status, 0);
  const ToolRun added = run({"site", "add", "books.example.org", "--limit-seconds", "5"});
  ASSERT_EQ(added.status, 0) << added.err;
  // Nothing to warn about: each field taken over fits the record, the null note included.
  EXPECT_EQ(added.err, "");
  const Json merged = Json::parse(run({"indexer", "books.example.org", "--json"}).out);
  EXPECT_EQ(merged["name"], "Books");
  // True can only come from the definition, as a site is not public by default.
  EXPECT_EQ(merged["public"], true);
  EXPECT_EQ(merged["timeout"], 15);
  EXPECT_EQ(merged["priority"], 7);
  EXPECT_EQ(merged["ua"], "BooksBot");
  EXPECT_EQ(merged["note"], nullptr);
  EXPECT_EQ(merged["limit_seconds"], 5);
  // search is no field of a record. It comes from the definition when the two are merged.
  EXPECT_EQ(merged["search"], Json::parse(R"({"path": "/s"})"));
  // What is given wins; what the record cannot hold keeps the default, with a warning.
  const ToolRun odd = run({"site", "add", "odd.example.org", "--name", "Mine"});
  ASSERT_EQ(odd.status, 0) << odd.err;
  EXPECT_NE(odd.err.find("warning: the definition of odd.example.org has a timeout that a site "
                         "record cannot hold"),
            std::string::npos)
      << odd.err;
  EXPECT_NE(odd.err.find("has a limit_count that"), std::string::npos) << odd.err;
  const Json record = Json::parse(run({"site", "show", "odd.example.org", "--json"}).out);
  EXPECT_EQ(record["name"], "Mine");
  // The values left out end as null, and the fields that neither side gives have their defaults:
  // priority 1 and active.
  EXPECT_EQ(record["timeout"], nullptr);
  EXPECT_EQ(record["limit_count"], nullptr);
  EXPECT_EQ(record["priority"], 1);
  EXPECT_EQ(record["is_active"], true);
}

TEST_F(SitesctlTest, SiteAddLeavesNameUnsetAndWarnsOfALoneCount) {
  // A count needs an interval to count in. It is stored as asked, with a warning that it does
  // nothing by itself. No init has run: add works in a new home.
  const ToolRun added = run({"site", "add", "a.example.org", "--limit-count", "3"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.err.find("warning: limit_count 3 of a.example.org has no effect"),
            std::string::npos)
      << added.err;
  EXPECT_EQ(Json::parse(run({"site", "show", "a.example.org", "--json"}).out)["name"], "");
}

// Bash alone, without the bash-completion package's helpers, completes with the script.
TEST_F(SitesctlTest, CompletionWorksInPlainBash) {
  // Two files of which one has an extension that pack reads; the last check expects that one alone
  // to be offered.
  write("a.yaml", "");
  write("b.txt", "");
  const auto complete = [&](const std::string& words, int at) {
    // The script that completes the words, as one string (the literal is split for width).
    const std::string script =
        "cd \"$HOME\" && source \"$1\" && COMP_WORDS=($2) && COMP_CWORD=$3 && "
        "_sitesctl && echo \"${COMPREPLY[*]}\"";
    const std::string completion = SITES_TEST_DATA_DIR "/../../sitesctl/completion/sitesctl.bash";
    sites_test::Program bash;
    bash.path = "/bin/bash";
    // The word after the script becomes $0, so the completion file, the words and the index arrive
    // as $1, $2 and $3.
    bash.args = {"--norc", "--noprofile", "-c",  script,
                 "bash",   completion,    words, std::to_string(at)};
    // PATH does not hold the tool's directory. The two calls that complete commands and options
    // therefore name the tool by its full path.
    bash.env = {"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin"};
    const ToolRun r = sites_test::run_program(bash);
    // An error while the script is sourced would go to standard error, where the completion alone
    // would not show it.
    EXPECT_EQ(r.err, "") << words;
    return r.out;
  };
  EXPECT_EQ(complete(kTool.string() + " ch", 1), "check\n");
  EXPECT_EQ(complete(kTool.string() + " check --exit", 2), "--exit-status\n");
  // Index 2 lies behind the last word, which is the state after a space: an empty word, to be
  // completed with files.
  EXPECT_EQ(complete("sitesctl pack", 2), "a.yaml\n");
}

// ---- usage ----------------------------------------------------------------------------------

TEST_F(SitesctlTest, UsageErrorsExitWithTwo) {
  // a.yaml and x.bin do not exist. Status 2 and not 3 therefore shows that the command line is
  // judged before a file is opened.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"pack", "a.yaml"},
      {"pack", "-o", "x.bin"},
      {"show", "--bogus"},
      {"site"},
      {"site", "add"},
      {"site", "set", "a.example.org", "--cookie", "--cookie-stdin"},
      {"site", "add", "a.example.org", "--limit-count", "many"},
      {"indexer"},
      {"check"},
      {"demo", "--rounds", "0"},
      {"pack", "a.yaml", "-o", "x.bin", "--check"},
      {"pack", "-", "--check"},
      {"site", "add", "a.example.org", "--limit-count", "-3"},
  };
  for (const auto& args : cases) {
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args) << r.err;
    EXPECT_TRUE(r.err.starts_with("sitesctl: ")) << r.err;
    // Whatever was wrong, the message must end up pointing to a help page.
    EXPECT_NE(r.err.find("--help'"), std::string::npos) << r.err;
  }
  EXPECT_EQ(run({"frobnicate"}).err,
            "sitesctl: unknown command 'frobnicate' for 'sitesctl'; see 'sitesctl --help'\n");
  EXPECT_EQ(run({"pack", "a.yaml", "-o", "x", "--frob"}).err,
            "sitesctl: unknown option '--frob' for 'sitesctl pack'; see 'sitesctl pack --help'\n");
  EXPECT_EQ(run({"site", "add", "a.example.org", "--limit-seconds", "-1"}).status, 2);
  // Help that was asked for is no error, so it has status 0, for the tool and for a subcommand.
  EXPECT_EQ(run({"--help"}).status, 0);
  EXPECT_EQ(run({"site", "add", "--help"}).status, 0);
}

TEST_F(SitesctlTest, UsageErrorsSayWhatIsWrongInTheToolsWords) {
  // The help page named at the end belongs to the innermost command that was recognised: site ad
  // points to sitesctl site, while site add without a domain points to sitesctl site add. A near
  // miss gets a suggestion as well.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"chek", "x.org"},
       "unknown command 'chek' for 'sitesctl' (did you mean 'check'?); see 'sitesctl --help'"},
      {{"site", "ad"},
       "unknown command 'ad' for 'sitesctl site' (did you mean 'add'?); see 'sitesctl site "
       "--help'"},
      {{"check", "--exit-stat", "x.org"},
       "unknown option '--exit-stat' for 'sitesctl check' (did you mean '--exit-status'?); see "
       "'sitesctl check --help'"},
      {{"--backend", "sqlite", "check", "x.org"},
       "option '--backend' goes after the command: 'sitesctl check --backend'; see 'sitesctl "
       "check --help'"},
      {{"demo", "--rounds", "-1"},
       "--rounds: expected a whole number from 1 to 1000, got \"-1\"; see 'sitesctl demo --help'"},
      {{"site", "add", "a.org", "--limit-count"},
       "--limit-count needs a value; see 'sitesctl site add --help'"},
      {{"pack", "--check", "a.yaml", "--input-type", "xml"},
       "--input-type: expected one of yaml, json, got \"xml\"; see 'sitesctl pack --help'"},
      {{"site", "set", "a.org", "--cookie", "--cookie-stdin"},
       "--cookie and --cookie-stdin cannot be given together; see 'sitesctl site set --help'"},
      {{"site", "add"}, "missing DOMAIN; see 'sitesctl site add --help'"},
      {{"check", "x.org", "--backend", "disk"},
       "--backend: expected one of memory, sqlite, redis, got \"disk\"; see 'sitesctl check "
       "--help'"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 2);
    // The whole of standard error is compared, so there is room for this one line and nothing
    // else.
    EXPECT_EQ(r.err, "sitesctl: " + message + "\n");
  }
}

TEST_F(SitesctlTest, HelpShowsTrueDefaultsWithoutTypeNoise) {
  const std::vector<std::vector<std::string>> commands = {{},
                                                          {"init"},
                                                          {"config"},
                                                          {"keygen"},
                                                          {"pack"},
                                                          {"show"},
                                                          {"verify"},
                                                          {"site"},
                                                          {"site", "add"},
                                                          {"site", "set"},
                                                          {"site", "import"},
                                                          {"site", "export"},
                                                          {"indexers"},
                                                          {"check"},
                                                          {"status"},
                                                          {"demo"},
                                                          {"simulate"}};
  // Taken by value, because --help is added to the list.
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    args.push_back("--help");
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 0);
    // Traces of how options are declared in the code, which mean nothing to a reader of the help.
    // The check is a plain text search, so a new description must not contain these either, not
    // even =0 in an example.
    for (const char* noise : {":INT", "TEXT=", "{false}", "{true}", "REQUIRED", "=0", "Excludes"}) {
      EXPECT_EQ(r.out.find(noise), std::string::npos) << noise << " in\n" << r.out;
    }
  }
  const std::string demo = run({"demo", "--help"}).out;
  // The default printed has to be the 3 rounds that the demo test sees.
  EXPECT_NE(demo.find("--rounds INT (default: 3)"), std::string::npos) << demo;
}

// The top-level help, from which the man page is made, names every setting `config` shows
// and every option of every command.
TEST_F(SitesctlTest, TopLevelHelpListsEverySettingAndEveryCommandsOptions) {
  const std::string help = run({"--help"}).out;
  const ToolRun config = run({"config", "--json"});
  ASSERT_EQ(config.status, 0) << config.err;
  const Json shown = Json::parse(config.out);
  for (const Json& setting : shown["settings"]) {
    const std::string name = setting["name"];
    // The line break and the blanks before the name and the blank after it make it a whole word at
    // the start of a line: SITE_DEFINITION_KEY is not found inside SITE_DEFINITION_KEY_FILE.
    EXPECT_NE(help.find("\n  " + name + " "), std::string::npos) << name << " not in\n" << help;
  }
  const std::vector<std::vector<std::string>> commands = {
      {"init"},           {"config"},       {"keygen"},       {"pack"},
      {"show"},           {"verify"},       {"site", "add"},  {"site", "set"},
      {"site", "remove"}, {"site", "list"}, {"site", "show"}, {"site", "import"},
      {"site", "export"}, {"indexers"},     {"indexer"},      {"check"},
      {"demo"},           {"simulate"},     {"status"}};
  for (std::vector<std::string> args : commands) {
    std::string path = "sitesctl";
    for (const std::string& word : args) path += " " + word;
    SCOPED_TRACE(path);
    EXPECT_NE(help.find("\n  " + path + " "), std::string::npos);
    args.push_back("--help");
    const std::string own = run(args).out;
    // Each option line of the command's own help, as the top-level help indents it.
    for (std::size_t at = own.find("\n  -"); at != std::string::npos;
         at = own.find("\n  -", at + 1)) {
      // Skips the line break and the two blanks, 3 characters, and runs up to the next line break.
      // The text must then stand in the top-level help after four blanks, word for word.
      const std::string line = own.substr(at + 3, own.find('\n', at + 1) - at - 3);
      // The help option belongs to the commands alike and is not repeated for each in the
      // top-level help.
      if (line.starts_with("-h,--help")) continue;
      EXPECT_NE(help.find("\n    " + line), std::string::npos) << line;
    }
  }
  const std::string add = run({"site", "add", "--help"}).out;
  // These defaults are the ones that site add stores when neither the command line nor a
  // definition gives a value.
  EXPECT_NE(add.find("else its default: priority 1, active, not public"), std::string::npos) << add;
  EXPECT_NE(add.find("  --active,--inactive "), std::string::npos) << add;
}

}  // namespace
