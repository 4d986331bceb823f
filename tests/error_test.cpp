// Every error the library throws is an siteshelper::Error, and still the standard exception it was.
#include "app/utils/error.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/rate/rate_store.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/local_time.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/value/value.h"
#include "tests/support/errors.h"
#include "tests/support/keys.h"
#include "tests/support/sites.h"
#include "tests/support/temp_dir.h"

namespace {

using sites_test::ThrowsWhat;

// Runs `fail`, which must throw, and checks the error is caught as siteshelper::Error and as
// std::exception with the same message.
template <typename Fail>
void expect_library_error(Fail&& fail) {
  // Stays empty unless the first catch clause runs, so the last check also fails when nothing is
  // thrown. An exception that is not a siteshelper::Error leaves this function through the first
  // try and fails the calling test.
  std::string as_error;
  try {
    fail();
    ADD_FAILURE() << "nothing thrown";
  } catch (const siteshelper::Error& e) {
    as_error = e.what();
  }
  try {
    // The callable runs a second time here, so it has to fail repeatably and with the same text. A
    // callable that makes a fresh key on each run still qualifies, as long as the key does not
    // show up in the message.
    fail();
  } catch (const std::exception& e) {
    EXPECT_EQ(as_error, e.what());
  }
  EXPECT_FALSE(as_error.empty());
}

TEST(Error, EveryEntryPointThrowsALibraryError) {
  using siteshelper::utils::Value;
  // The generated key is well formed, so the token is what gets refused. The next call reverses
  // this: a key of five characters is refused whatever the token is.
  expect_library_error(
      [] { siteshelper::core::decrypt("not a token", siteshelper::core::generate_key()); });
  expect_library_error([] { siteshelper::core::decrypt("x", "short"); });
  expect_library_error([] { Value(1).as_str(); });
  expect_library_error([] { Value::new_dict().as_dict().at(Value("missing")); });
  // The first two bytes are a proper protocol 5 header, so loading gets past the header and fails
  // on the bytes after it.
  expect_library_error([] { siteshelper::utils::pickle::loads("\x80\x05junk"); });
  expect_library_error([] { siteshelper::utils::pickle::dumps(Value(), 9); });
  expect_library_error([] { siteshelper::utils::parse_time("not a time"); });
  // The kernel provides /proc and no directory can be created there, so the database cannot be
  // opened, even by root. Constructor and query share one lambda, so it makes no difference which
  // of them throws.
  expect_library_error([] { siteshelper::db::SiteOper("/proc/no/such/dir/user.db").list(); });
}

// A shared state store that is down; a host that chose RATE_LIMIT_ON_ERROR=raise gets its
// error from check(), status() and check_with_status().
class DownStore : public siteshelper::helper::sites::RateStateStore {
 public:
  using RateRequest = siteshelper::helper::sites::RateRequest;
  using RateReply = siteshelper::helper::sites::RateReply;
  // Both operations throw, so a helper method meets the outage whichever of the two it calls.
  RateReply check(const RateRequest&) override { throw unavailable(); }
  RateReply peek(const RateRequest&) override { throw unavailable(); }
  std::string_view backend() const noexcept override { return "down"; }
  bool shared() const noexcept override { return true; }

 private:
  static siteshelper::helper::sites::RateStoreUnavailable unavailable() {
    // This text must come through to the caller: the test below expects it at the end of the
    // helper's message.
    return siteshelper::helper::sites::RateStoreUnavailable("down: no answer");
  }
};

class OneSiteStore : public siteshelper::db::SiteStore {
 public:
  std::vector<siteshelper::db::Site> list_active() const override {
    return {sites_test::limited_site("a.example", 60, 3, 10)};
  }
  std::optional<siteshelper::db::Site> get_by_domain(std::string_view domain) const override {
    if (domain != "a.example") return std::nullopt;
    // The returned vector is a temporary, and front() refers into it. The site is copied into the
    // optional before the vector is destroyed at the end of the statement.
    return list_active().front();
  }
};

TEST(Error, RateStoreUnavailableUnderRaiseIsALibraryError) {
  using siteshelper::utils::Value;
  // Declared first and so destroyed last, after the helper and the settings that hold paths inside
  // it.
  const sites_test::TempDir dir;
  auto settings = std::make_shared<siteshelper::core::Settings>();
  settings->CONFIG_DIR = dir / "data";
  settings->INNER_CONFIG_PATH = dir / "inner";
  settings->set_site_definition_key(sites_test::kTestKey, "test");
  // The content is arbitrary, because the decrypt callback below ignores both of its arguments.
  sites_test::write_file(dir / "inner" / "sites" / "user.sites.bin", "sealed");
  siteshelper::helper::sites::SitesHelperOptions options;
  options.settings = settings;
  options.decrypt = [](std::string_view, std::string_view) {
    Value definitions = Value::new_dict();
    Value definition = Value::new_dict();
    definition.as_dict().set(Value("domain"), Value("https://a.example/"));
    definitions.as_dict().set(Value(1), definition);
    return siteshelper::utils::pickle::dumps(definitions);
  };
  options.site_store = std::make_shared<OneSiteStore>();
  options.state_store = std::make_shared<DownStore>();
  options.on_error = siteshelper::core::RateLimitOnError::raise;
  siteshelper::helper::sites::SitesHelper helper(options);
  // Each of these three checks calls the helper twice, and the message check below calls it once
  // more. All seven calls must throw, so an outage met earlier must not turn a later call into a
  // quiet success.
  expect_library_error([&] { helper.check("a.example"); });
  expect_library_error([&] { helper.status("a.example"); });
  expect_library_error([&] { helper.check_with_status("a.example"); });
  EXPECT_THAT(
      [&] { helper.check("a.example"); },
      ThrowsWhat<std::runtime_error>("the down rate limit store is unavailable: down: no answer"));
}

// Code that catches only standard classes must keep working: a malformed key or time is a
// std::invalid_argument, while a bad token is a std::runtime_error. The exact messages are fixed
// here too.
TEST(Error, StandardCatchClausesStillWork) {
  // Base64 turns each started group of 3 bytes into 4 characters, so 32 bytes make 11 groups and
  // 44 characters.
  EXPECT_THAT([&] { siteshelper::core::decrypt("x", "short"); },
              ThrowsWhat<std::invalid_argument>("site definition key is malformed: expected 44 "
                                                "characters of URL-safe Base64 encoding 32 bytes"));
  EXPECT_THAT([&] { siteshelper::utils::parse_time("not a time"); },
              ThrowsWhat<std::invalid_argument>(
                  "expected epoch seconds or a local time YYYY-MM-DD HH:MM:SS"));
  EXPECT_THAT(
      [&] { siteshelper::core::decrypt("not a token", siteshelper::core::generate_key()); },
      ThrowsWhat<std::runtime_error>(
          "invalid token (wrong key or damaged file): not a token: not URL-safe Base64 text"));
}

}  // namespace
