/*
 * Checks how Settings are gathered from environment variables, a config file and defaults, and how
 * the site definition key is found. The fixture points the loader at a private directory and
 * clears the variables it lists; each test then sets what it needs through ScopedEnv and temporary
 * files before calling Settings::load(). Faults in the config file or in a number surface from
 * load(), whereas key faults wait until site_definition_key() is called. Messages are checked for
 * naming the source at fault without revealing a key.
 */
#include "app/core/config.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/errors.h"
#include "tests/support/files.h"
#include "tests/support/keys.h"
#include "tests/support/temp_dir.h"

namespace {

using sites_test::ThrowsWhat;

using sites_test::ScopedEnv;
using sites_test::TempDir;
using sites_test::write_file;
using siteshelper::core::KeyConfigError;
using siteshelper::core::Settings;

constexpr const char* kKey = sites_test::kTestKey;
constexpr const char* kOtherKey = sites_test::kOtherTestKey;

// Every setting the loader reads, cleared so that the machine's own environment cannot leak in.
class SettingsTest : public ::testing::Test {
 protected:
  // The file must exist, even if empty, because file_ names it in SITES_CONFIG_FILE and a named
  // file that is missing is an error. Members are set up before this body runs, but nothing loads
  // settings until a test does.
  SettingsTest() { write_file(dir_ / "sites.env", ""); }

  // Declared first because home_ and file_ build their values from it, and members are initialised
  // in declaration order.
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv xdg_config_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv xdg_data_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv file_{"SITES_CONFIG_FILE", (dir_ / "sites.env").string()};
  ScopedEnv inner_{"INNER_CONFIG_PATH", std::nullopt};
  ScopedEnv ua_{"USER_AGENT", std::nullopt};
  ScopedEnv config_{"CONFIG_DIR", std::nullopt};
  ScopedEnv key_{"SITE_DEFINITION_KEY", std::nullopt};
  ScopedEnv key_file_{"SITE_DEFINITION_KEY_FILE", std::nullopt};
  ScopedEnv max_bytes_{"SITE_DEFINITION_MAX_BYTES", std::nullopt};
};

// With XDG_DATA_HOME unset the data directory falls back to .local/share under HOME, and
// INNER_CONFIG_PATH follows CONFIG_DIR. Loading works without a key; only asking for it throws.
TEST_F(SettingsTest, DefaultsFollowXdgDataHome) {
  Settings s = Settings::load();
  EXPECT_EQ(s.CONFIG_DIR, dir_.path() / ".local/share/sites");
  EXPECT_EQ(s.INNER_CONFIG_PATH, s.CONFIG_DIR);
  EXPECT_FALSE(s.USER_AGENT.empty());
  EXPECT_THAT([&] { s.site_definition_key(); },
              ThrowsWhat<KeyConfigError>(
                  "no site definition key is configured: set SITE_DEFINITION_KEY_FILE to a file "
                  "holding the key (or SITE_DEFINITION_KEY)"));
}

TEST_F(SettingsTest, EnvironmentBeatsFileBeatsDefault) {
  // Each setting ends up with a different outcome: CONFIG_DIR is overridden by the environment,
  // USER_AGENT by an empty variable, and INNER_CONFIG_PATH comes from the file with the blanks
  // around it removed.
  write_file(dir_ / "sites.env",
             "# comment\n\nCONFIG_DIR=/from/file\nUSER_AGENT=\"file agent\"\n"
             "INNER_CONFIG_PATH = /inner/file \n");
  ScopedEnv env_config("CONFIG_DIR", "/from/env");
  ScopedEnv empty_ua("USER_AGENT", "");
  Settings s = Settings::load();
  EXPECT_EQ(s.CONFIG_DIR, "/from/env");
  EXPECT_EQ(s.INNER_CONFIG_PATH, "/inner/file");
  EXPECT_EQ(s.USER_AGENT, "");  // set but empty is a value, not an absence
}

TEST_F(SettingsTest, MalformedConfigLineNamesFileAndLine) {
  write_file(dir_ / "sites.env", "CONFIG_DIR=/x\nnot a setting\n");
  try {
    Settings::load();
    FAIL() << "expected ConfigError";
  } catch (const siteshelper::core::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("sites.env line 2"), std::string::npos) << e.what();
  }
}

TEST_F(SettingsTest, NamedConfigFileMustExist) {
  ScopedEnv missing("SITES_CONFIG_FILE", (dir_ / "missing.env").string());
  try {
    Settings::load();
    FAIL() << "expected ConfigError";
  } catch (const siteshelper::core::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.env"), std::string::npos) << e.what();
  }
  // The default file may be absent.
  ScopedEnv unnamed("SITES_CONFIG_FILE", std::nullopt);
  // Clearing the name makes the loader use its default location, which HOME keeps inside the empty
  // test directory.
  EXPECT_FALSE(Settings::load().config_file_found);
}

TEST_F(SettingsTest, UnknownNamesWarnWithTheirLine) {
  write_file(dir_ / "sites.env", "CONFIG_DIR=/x\nCONFIG_DIRR=/y\nSITE_DEFINITION_KEY=k\n");
  ScopedEnv env_key("SITE_DEFINITION_KEY", kKey);  // read from the environment: still known
  const Settings s = Settings::load();
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_NE(s.warnings[0].find("line 2: unknown setting CONFIG_DIRR"), std::string::npos)
      << s.warnings[0];
}

// The environment as a whole outranks the config file, so a key given there wins over a key file
// named in the file. Preferring a key file over a direct key, as KeyFileIsPreferredAndTrimmed
// shows, applies when both come from the environment.
TEST_F(SettingsTest, EnvironmentKeyBeatsKeyFileInConfigFile) {
  write_file(dir_ / "key", std::string(kKey) + "\n");
  write_file(dir_ / "sites.env", "SITE_DEFINITION_KEY_FILE=" + (dir_ / "key").string() + "\n");
  {
    ScopedEnv env_key("SITE_DEFINITION_KEY", kOtherKey);
    const Settings s = Settings::load();
    EXPECT_EQ(s.site_definition_key(), kOtherKey);
    EXPECT_EQ(s.key_source, "SITE_DEFINITION_KEY");
  }
  // The inner scope has ended, so the variable is unset again and the key file named in sites.env
  // takes effect.
  const Settings s = Settings::load();
  EXPECT_EQ(s.site_definition_key(), kKey);
  EXPECT_EQ(s.key_source, "SITE_DEFINITION_KEY_FILE (" + (dir_ / "key").string() + ")");
}

TEST_F(SettingsTest, OriginsNameEachSourceAndHideTheKey) {
  write_file(dir_ / "sites.env", "# x\nUSER_AGENT=agent\n");
  ScopedEnv env_config("CONFIG_DIR", "/from/env");
  ScopedEnv env_key("SITE_DEFINITION_KEY", kKey);
  const Settings s = Settings::load();
  std::map<std::string, Settings::Origin> by_name;
  // Looking up a missing name in the map yields an empty Origin, so an absent setting fails the
  // comparisons below instead of crashing.
  for (const auto& origin : s.origins) by_name[origin.name] = origin;
  EXPECT_EQ(by_name["CONFIG_DIR"].source, "environment");
  EXPECT_EQ(by_name["USER_AGENT"].source, (dir_ / "sites.env").string() + " line 2");
  EXPECT_EQ(by_name["INNER_CONFIG_PATH"].source, "default");
  // The source is "default" although the value came from the environment by way of CONFIG_DIR: the
  // source tells whether this setting itself was given.
  EXPECT_EQ(by_name["INNER_CONFIG_PATH"].value, "/from/env");
  EXPECT_TRUE(by_name["SITE_DEFINITION_KEY"].secret);
  EXPECT_EQ(by_name["SITE_DEFINITION_KEY"].value, "");
}

TEST_F(SettingsTest, KeyFileIsPreferredAndTrimmed) {
  write_file(dir_ / "key", std::string("  ") + kKey + "\n");
  ScopedEnv env_key("SITE_DEFINITION_KEY", kOtherKey);
  ScopedEnv key_file("SITE_DEFINITION_KEY_FILE", (dir_ / "key").string());
  EXPECT_EQ(Settings::load().site_definition_key(), kKey);
}

TEST_F(SettingsTest, KeyFromEnvironment) {
  ScopedEnv env_key("SITE_DEFINITION_KEY", kOtherKey);
  EXPECT_EQ(Settings::load().site_definition_key(), kOtherKey);
}

TEST_F(SettingsTest, BadKeysAreReportedWithoutTheKey) {
  const std::string bad_keys[] = {
      "c2hvcnQ=",                                      // decodes to 5 bytes
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",   // padding missing
      "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=",  // standard alphabet
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e5=",  // unused bits set: not canonical
      "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=x",
  };
  // load() accepts each bad key, since the check happens on use. The error must say "malformed"
  // but must not contain the text of the key, because messages end up in logs and terminals.
  for (const auto& bad : bad_keys) {
    ScopedEnv env_key("SITE_DEFINITION_KEY", bad);
    Settings s = Settings::load();
    try {
      s.site_definition_key();
      ADD_FAILURE() << "accepted " << bad;
    } catch (const KeyConfigError& e) {
      EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("malformed"), std::string::npos) << e.what();
    }
  }
}

// A missing key file does not make load() fail, so work that needs no key can go on; the error
// names the file once the key is asked for.
TEST_F(SettingsTest, UnreadableKeyFileIsReportedWhenUsed) {
  ScopedEnv key_file("SITE_DEFINITION_KEY_FILE", (dir_ / "missing.key").string());
  Settings s = Settings::load();  // other settings stay usable
  try {
    s.site_definition_key();
    FAIL() << "expected KeyConfigError";
  } catch (const KeyConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.key"), std::string::npos) << e.what();
  }
}

// Opening a FIFO for reading blocks until some process writes to it: the key file and the
// config file are refused unopened when they are not regular files.
TEST_F(SettingsTest, KeyAndConfigFilesThatAreNotRegularFilesAreRefused) {
  const sites_test::Fifo fifo(dir_ / "fifo");
  const std::string named = "\"" + fifo.path().string() + "\": it is a FIFO, not a regular file";
  {
    // Scoped so that the second half tests the config file alone. The key file is refused when the
    // key is used, the config file already in load().
    ScopedEnv key_file("SITE_DEFINITION_KEY_FILE", fifo.path().string());
    const Settings s = Settings::load();
    EXPECT_THAT([&] { s.site_definition_key(); },
                ThrowsWhat<KeyConfigError>(
                    "the site definition key is unusable: cannot read key file " + named));
  }
  ScopedEnv config_file("SITES_CONFIG_FILE", fifo.path().string());
  EXPECT_THAT([&] { Settings::load(); },
              ThrowsWhat<siteshelper::core::ConfigError>("cannot read config file " + named));
}

// The cap on the site definition file: 256 MiB unless raised (or lowered), an integer setting
// read as strictly as the others.
TEST_F(SettingsTest, SiteDefinitionMaxBytes) {
  // 256 * 1024 * 1024 = 268435456.
  EXPECT_EQ(Settings::load().SITE_DEFINITION_MAX_BYTES, 268435456);
  write_file(dir_ / "sites.env", "SITE_DEFINITION_MAX_BYTES = 1073741824\n");
  EXPECT_EQ(Settings::load().SITE_DEFINITION_MAX_BYTES, 1073741824);
  const std::string expected =
      "SITE_DEFINITION_MAX_BYTES: expected whole bytes from 1 to "
      "9223372036854775807, got ";
  // One case per rule: below the minimum, a leading blank, a unit suffix, and one above the
  // largest 64-bit signed value. Blanks around a value in the config file are trimmed, but an
  // environment value is taken as it stands, so " 5" is refused.
  for (const char* bad : {"0", " 5", "256M", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    ScopedEnv env("SITE_DEFINITION_MAX_BYTES", bad);
    EXPECT_THAT([] { Settings::load(); },
                ThrowsWhat<siteshelper::core::ConfigError>(expected + "\"" + bad + "\""));
  }
}

// With neither key setting given, site_definition.key inside CONFIG_DIR is used.
TEST_F(SettingsTest, KeyFileInConfigDirIsFound) {
  write_file(dir_ / "data" / "site_definition.key", std::string(kKey) + "\n");
  ScopedEnv env_config("CONFIG_DIR", (dir_ / "data").string());
  EXPECT_EQ(Settings::load().site_definition_key(), kKey);
}

TEST_F(SettingsTest, SetSettingsPublishesASnapshot) {
  Settings s = Settings::load();
  s.USER_AGENT = "first";
  siteshelper::core::set_settings(s);
  // Holds on to the settings published at this moment. The later set_settings() must publish a new
  // object and not alter this one, so that code holding a snapshot never sees values change
  // midway.
  auto held = siteshelper::core::settings();
  s.USER_AGENT = "second";
  siteshelper::core::set_settings(s);
  EXPECT_EQ(held->USER_AGENT, "first");
  EXPECT_EQ(siteshelper::core::settings()->USER_AGENT, "second");
}

}  // namespace
