// The rate limit settings: names, defaults, the usual precedence, and errors that name the
// setting and the value.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/helper/sites/rate/rate_store_factory.h"
#include "app/helper/sites/rate/redis/redis_rate_store.h"
#include "app/helper/sites/rate/sqlite_rate_store.h"
#include "tests/support/errors.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using sites_test::ThrowsWhat;
using sites_test::ThrowsWhere;

using sites_test::ScopedEnv;
using sites_test::TempDir;
using siteshelper::core::ConfigError;
using siteshelper::core::RateLimitBackend;
using siteshelper::core::RateLimitClock;
using siteshelper::core::RateLimitOnError;
using siteshelper::core::Settings;

// Gives each test a directory of its own and points the configuration at it, so that settings from
// the machine running the tests do not decide a result. The members are built before the
// constructor's body runs, so the empty sites.env is written into a directory that already exists.
class RateLimitSettingsTest : public ::testing::Test {
 protected:
  // A named config file must exist; the tests that need settings in it overwrite it.
  RateLimitSettingsTest() { sites_test::write_file(dir_ / "sites.env", ""); }

  // Must stay the first member: the initializers below build paths from it, and members are
  // destroyed in reverse order, so the directory outlasts the variables that point into it.
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv file_{"SITES_CONFIG_FILE", (dir_ / "sites.env").string()};
  ScopedEnv config_{"CONFIG_DIR", (dir_ / "data").string()};
  // From here on the variables start out unset, so a test sees a default or the file's value
  // unless it sets the variable itself.
  ScopedEnv b_{"RATE_LIMIT_BACKEND", std::nullopt};
  ScopedEnv p_{"RATE_LIMIT_SQLITE_PATH", std::nullopt};
  ScopedEnv u_{"RATE_LIMIT_REDIS_URL", std::nullopt};
  ScopedEnv w_{"RATE_LIMIT_REDIS_PASSWORD_FILE", std::nullopt};
  ScopedEnv tls_ca_{"RATE_LIMIT_REDIS_TLS_CA_FILE", std::nullopt};
  ScopedEnv tls_key_{"RATE_LIMIT_REDIS_TLS_KEY_FILE", std::nullopt};
  ScopedEnv n_{"RATE_LIMIT_NAMESPACE", std::nullopt};
  ScopedEnv e_{"RATE_LIMIT_ON_ERROR", std::nullopt};
  ScopedEnv t_{"RATE_LIMIT_TIMEOUT_MS", std::nullopt};
  ScopedEnv c_{"RATE_LIMIT_CLOCK", std::nullopt};
};

TEST_F(RateLimitSettingsTest, DefaultsKeepEachLimiterInItsProcess) {
  const Settings s = Settings::load();
  EXPECT_EQ(s.RATE_LIMIT_BACKEND, RateLimitBackend::memory);
  // With no path set, the file is ratelimit.db under CONFIG_DIR, which the fixture sets to the
  // data directory.
  EXPECT_EQ(s.rate_limit_sqlite_file(), dir_ / "data" / "ratelimit.db");
  EXPECT_EQ(s.RATE_LIMIT_REDIS_URL, "redis://127.0.0.1:6379/0");
  EXPECT_EQ(s.RATE_LIMIT_REDIS_PASSWORD_FILE, "");
  EXPECT_EQ(s.RATE_LIMIT_NAMESPACE, "siteshelper");
  EXPECT_EQ(s.RATE_LIMIT_ON_ERROR, RateLimitOnError::local);
  EXPECT_EQ(s.RATE_LIMIT_TIMEOUT_MS, 100);
  EXPECT_EQ(s.RATE_LIMIT_CLOCK, RateLimitClock::server);
  // The memory backend chosen by the settings gives no store at all, so a null result here is the
  // normal answer and callers must expect it.
  EXPECT_EQ(siteshelper::helper::sites::make_rate_store(s), nullptr);
}

TEST_F(RateLimitSettingsTest, EnvironmentBeatsFileAndEmptyMeansUnset) {
  // The file gives every setting a value other than its default, so each check below can tell
  // whether the file, the environment or the default won.
  sites_test::write_file(dir_ / "sites.env",
                         "RATE_LIMIT_BACKEND=sqlite\nRATE_LIMIT_SQLITE_PATH=/file/rl.db\n"
                         "RATE_LIMIT_ON_ERROR=closed\nRATE_LIMIT_CLOCK=client\n"
                         "RATE_LIMIT_NAMESPACE=team\nRATE_LIMIT_TIMEOUT_MS=250\n"
                         "RATE_LIMIT_REDIS_URL=unix:///run/r.sock\n"
                         "RATE_LIMIT_REDIS_PASSWORD_FILE=/file/pw\n"
                         "RATE_LIMIT_REDIS_TLS_CA_FILE=/file/ca.pem\n"
                         "RATE_LIMIT_REDIS_TLS_KEY_FILE=/file/client.key\n");
  ScopedEnv backend("RATE_LIMIT_BACKEND", "redis");
  ScopedEnv ca("RATE_LIMIT_REDIS_TLS_CA_FILE", "/env/ca.pem");
  // An empty variable does not fall through to the file. The file says closed, yet local is
  // expected below: the empty value hides the file's entry and brings back the default.
  ScopedEnv policy("RATE_LIMIT_ON_ERROR", "");
  // 60000 is the largest timeout accepted, so this checks the upper bound as well as the win over
  // the file's 250.
  ScopedEnv timeout("RATE_LIMIT_TIMEOUT_MS", "60000");
  const Settings s = Settings::load();
  EXPECT_EQ(s.RATE_LIMIT_BACKEND, RateLimitBackend::redis);
  // A path that is set is used as it stands, and CONFIG_DIR plays no part in it.
  EXPECT_EQ(s.rate_limit_sqlite_file(), "/file/rl.db");
  EXPECT_EQ(s.RATE_LIMIT_ON_ERROR, RateLimitOnError::local);
  EXPECT_EQ(s.RATE_LIMIT_CLOCK, RateLimitClock::client);
  EXPECT_EQ(s.RATE_LIMIT_NAMESPACE, "team");
  EXPECT_EQ(s.RATE_LIMIT_TIMEOUT_MS, 60000);
  EXPECT_EQ(s.RATE_LIMIT_REDIS_URL, "unix:///run/r.sock");
  EXPECT_EQ(s.RATE_LIMIT_REDIS_PASSWORD_FILE, "/file/pw");
  EXPECT_EQ(s.RATE_LIMIT_REDIS_TLS_CA_FILE, "/env/ca.pem");
  EXPECT_EQ(s.RATE_LIMIT_REDIS_TLS_KEY_FILE, "/file/client.key");
  // The key file is a path, shown as one; its content is never read by the settings.
  const auto key = std::find_if(s.origins.begin(), s.origins.end(), [](const Settings::Origin& o) {
    return o.name == "RATE_LIMIT_REDIS_TLS_KEY_FILE";
  });
  // Has to be an ASSERT: going on with the end iterator would dereference it on the next line.
  ASSERT_NE(key, s.origins.end());
  EXPECT_EQ(key->value, "/file/client.key");
}

TEST_F(RateLimitSettingsTest, BadValuesNameTheSettingAndTheValue) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  };
  // The timeouts 0 and 60001 lie just outside the range 1 to 60000. Control characters must come
  // out escaped, so the byte 1 is shown as \x01 and a tab as \x09, and a bad value cannot put raw
  // control bytes into the message.
  const std::vector<Case> cases = {
      {"RATE_LIMIT_BACKEND", "Redis",
       "RATE_LIMIT_BACKEND: expected one of memory, sqlite, redis, got \"Redis\""},
      {"RATE_LIMIT_ON_ERROR", "fail",
       "RATE_LIMIT_ON_ERROR: expected one of local, open, closed, raise, got \"fail\""},
      {"RATE_LIMIT_CLOCK", "ntp\x01",
       "RATE_LIMIT_CLOCK: expected one of server, client, got \"ntp\\x01\""},
      {"RATE_LIMIT_TIMEOUT_MS", "0",
       "RATE_LIMIT_TIMEOUT_MS: expected whole milliseconds from 1 to 60000, got \"0\""},
      {"RATE_LIMIT_TIMEOUT_MS", "60001",
       "RATE_LIMIT_TIMEOUT_MS: expected whole milliseconds from 1 to 60000, got \"60001\""},
      {"RATE_LIMIT_TIMEOUT_MS", "1e3",
       "RATE_LIMIT_TIMEOUT_MS: expected whole milliseconds from 1 to 60000, got \"1e3\""},
      // Integers are read as the tool reads its integer options: digits alone.
      {"RATE_LIMIT_TIMEOUT_MS", " 100",
       "RATE_LIMIT_TIMEOUT_MS: expected whole milliseconds from 1 to 60000, got \" 100\""},
      {"RATE_LIMIT_TIMEOUT_MS", "100\t",
       "RATE_LIMIT_TIMEOUT_MS: expected whole milliseconds from 1 to 60000, got \"100\\x09\""},
      {"RATE_LIMIT_TIMEOUT_MS", "0100",
       "RATE_LIMIT_TIMEOUT_MS: expected whole milliseconds from 1 to 60000, got \"0100\""},
      {"RATE_LIMIT_PAUSE_FIRST_SECONDS", "-1",
       "RATE_LIMIT_PAUSE_FIRST_SECONDS: expected whole seconds from 0 to 31622400, got \"-1\""},
      {"RATE_LIMIT_PAUSE_FACTOR", "0",
       "RATE_LIMIT_PAUSE_FACTOR: expected whole times from 1 to 100, got \"0\""},
      {"RATE_LIMIT_PAUSE_MAX_SECONDS", "1.5",
       "RATE_LIMIT_PAUSE_MAX_SECONDS: expected whole seconds from 1 to 31622400, got \"1.5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Lives for one round of the loop, so each load meets a single bad value and the error can
    // only be about that one.
    ScopedEnv env(c.name, c.value);
    try {
      Settings::load();
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      // Compares the whole text, so a change to a range or to the list of choices in the message
      // has to be made in the table too.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// What `sitesctl config` shows of the Redis URL: never its password; the store gets it whole.
TEST_F(RateLimitSettingsTest, TheRedisUrlIsShownWithoutItsPassword) {
  // The first password contains a slash, so hiding must run up to the '@' and not stop at the
  // first '/'. Without a scheme it is unclear which part is the password, so everything before the
  // '@' is hidden, the user name included.
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"redis://alice:pa/ss-SECRET@db:6380/1", "redis://alice:***@db:6380/1"},
      {"redis://:SECRET@db", "redis://:***@db"},
      {"unix://bob:SECRET@/run/r.sock?db=2", "unix://bob:***@/run/r.sock?db=2"},
      {"redis://alice@db", "redis://alice@db"},
      {"redis://db:6380/0", "redis://db:6380/0"},
      {"u:SECRET@db:6380", "***@db:6380"},
  };
  for (const auto& c : cases) {
    ScopedEnv url("RATE_LIMIT_REDIS_URL", c.url);
    const Settings s = Settings::load();
    // Hiding applies to the origin's value alone; the setting keeps the full URL, since connecting
    // needs the password.
    EXPECT_EQ(s.RATE_LIMIT_REDIS_URL, c.url);
    // Without this flag, a list of origins that lacks the URL would pass the test with nothing
    // compared.
    bool found = false;
    for (const auto& origin : s.origins) {
      if (origin.name != "RATE_LIMIT_REDIS_URL") continue;
      found = true;
      EXPECT_EQ(origin.value, c.shown);
    }
    EXPECT_TRUE(found) << c.url;
  }
}

TEST_F(RateLimitSettingsTest, FactoryMakesTheChosenStore) {
  ScopedEnv backend("RATE_LIMIT_BACKEND", "sqlite");
  const Settings s = Settings::load();
  auto store = siteshelper::helper::sites::make_rate_store(s);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->backend(), "sqlite");
  // The fixture never makes the data directory, so this shows that both it and the database file
  // are there once the store is made.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "ratelimit.db"));
  // The second argument overrides the backend in the settings. Asking for memory this way gives a
  // real store, unlike settings that choose memory, which give null.
  EXPECT_EQ(siteshelper::helper::sites::make_rate_store(s, RateLimitBackend::memory)->backend(),
            "memory");

  Settings no_dir = s;
  // RATE_LIMIT_SQLITE_PATH is unset in the fixture, so clearing CONFIG_DIR takes away the last
  // source of a path. The change is made on a copy because s is used again below.
  no_dir.CONFIG_DIR.clear();
  EXPECT_THAT([&] { siteshelper::helper::sites::make_rate_store(no_dir); },
              ThrowsWhat<ConfigError>("neither RATE_LIMIT_SQLITE_PATH nor CONFIG_DIR is set; one "
                                      "of them names where the sqlite rate limit file lives"));
  // The built-in Redis store connects on first use, so it is made without a server; a URL it
  // cannot use is a configuration error.
  siteshelper::helper::sites::set_redis_store_factory({});
  EXPECT_EQ(siteshelper::helper::sites::make_rate_store(s, RateLimitBackend::redis)->backend(),
            "redis");
  // The error names the setting and its value, a password hidden.
  struct BadUrl {
    const char* url;
    // Only the start of the message: the colon ends the quoted setting, and the reason that
    // follows is mostly left open.
    const char* message;
  } const bad_urls[] = {
      {"rediss-x://example:6380",
       "RATE_LIMIT_REDIS_URL \"rediss-x://example:6380\": must start with redis://, rediss://, "},
      {"redis://u:SECRET@db:99999/0", "RATE_LIMIT_REDIS_URL \"redis://u:***@db:99999/0\": "},
      {"redis://db:6379/x", "RATE_LIMIT_REDIS_URL \"redis://db:6379/x\": "},
      // Typed without a scheme, what precedes the '@' may be a password.
      {"u:SECRET@db:6379", "RATE_LIMIT_REDIS_URL \"***@db:6379\": "},
  };
  // A TLS file that cannot be read is named by its own setting, when the store is made.
  Settings bad_tls = s;
  bad_tls.RATE_LIMIT_REDIS_URL = "rediss://example:6380";
  // Nothing creates this file, so reading it fails. The rediss scheme above asks for TLS, which is
  // what brings the CA file into use.
  bad_tls.RATE_LIMIT_REDIS_TLS_CA_FILE = dir_ / "missing-ca.pem";
  EXPECT_THAT(
      [&] { siteshelper::helper::sites::make_rate_store(bad_tls, RateLimitBackend::redis); },
      ThrowsWhere<ConfigError>("RATE_LIMIT_REDIS_TLS_CA_FILE \"" +
                               (dir_ / "missing-ca.pem").string() + "\": "));
  for (const BadUrl& c : bad_urls) {
    SCOPED_TRACE(c.url);
    Settings bad_url = s;
    bad_url.RATE_LIMIT_REDIS_URL = c.url;
    try {
      // No server is needed for these cases, as the URL is rejected while the store is being made.
      // Port 99999 is above the highest TCP port, 65535, and x is not a database number.
      siteshelper::helper::sites::make_rate_store(bad_url, RateLimitBackend::redis);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with(c.message)) << what;
      // The check above covers only the beginning, so this one makes sure the reason after it does
      // not repeat the password.
      EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
      EXPECT_EQ(what.find("redis URL: "), std::string::npos) << what;
    }
  }
}

// The Redis password file is a secret: like ssh with a private key, one that every user can
// read is refused (the library writes no log that a warning could go to); a group may share it.
TEST_F(RateLimitSettingsTest, ThePasswordFileIsARegularFileThatNotEveryUserCanRead) {
  const std::filesystem::path pw = dir_ / "redis.pw";
  const std::string named = "RATE_LIMIT_REDIS_PASSWORD_FILE \"" + pw.string() + "\"";
  // Ends in the leading 0 of the mode; a case adds the other three octal digits, so 644 completes
  // it to "mode 0644".
  const std::string refused = named + " is readable by every user (mode 0";
  struct Case {
    const char* name;
    unsigned mode;  // 0: a FIFO
    const char* text;
    // Serves two purposes: the text right-horse means the file is accepted with that password, and
    // anything else is the exact error expected.
    std::string password_or_error;
  };
  // The last octal digit decides. 0640 gives others nothing and passes, while 0644 and 0604 both
  // give others the read bit, 4, and are refused. The accepted files also show that a final LF or
  // CRLF is not part of the password.
  const Case cases[] = {
      {"private", 0600, "right-horse\n", "right-horse"},
      {"shared with a group, CRLF", 0640, "right-horse\r\n", "right-horse"},
      {"readable by every user", 0644, "right-horse\n",
       refused + "644): make it private with chmod 600"},
      {"readable by others alone", 0604, "right-horse",
       refused + "604): make it private with chmod 600"},
      {"empty", 0600, "", named + " is empty"},
      {"a FIFO", 0, "", "cannot read " + named + ": it is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the round before left at this path, so that each case starts with a new file or
    // FIFO; on the first round there is nothing to remove, which is no error.
    std::filesystem::remove(pw);
    // Declared outside the branch so that the FIFO object lives until the end of the round, past
    // the check that needs it.
    std::optional<sites_test::Fifo> fifo;
    if (c.mode == 0) {
      // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
      // the expected error also shows that the reader does not hang.
      fifo.emplace(pw);
    } else {
      sites_test::write_file(pw, c.text);
      // Set explicitly because the mode of a newly created file depends on the umask of the
      // process running the tests.
      std::filesystem::permissions(pw, static_cast<std::filesystem::perms>(c.mode));
    }
    Settings s = Settings::load();
    // Assigned after loading, so the case tests the reading of the file and not how the setting is
    // found.
    s.RATE_LIMIT_REDIS_PASSWORD_FILE = pw;
    if (c.password_or_error == "right-horse") {
      EXPECT_EQ(siteshelper::helper::sites::redis_options_from(s).password, "right-horse");
    } else {
      EXPECT_THAT([&] { siteshelper::helper::sites::redis_options_from(s); },
                  ThrowsWhat<ConfigError>(c.password_or_error));
    }
  }
}

}  // namespace
