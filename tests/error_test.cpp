// Every error the library throws is an siteshelper::Error, and still the standard exception it was.
#include "app/utils/error.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/db/site_oper.h"
#include "app/utils/local_time.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/value/value.h"
#include "tests/support/errors.h"

namespace {

using sites_test::ThrowsWhat;

// Runs `fail`, which must throw, and checks the error is caught as siteshelper::Error and as
// std::exception with the same message.
template <typename Fail>
void expect_library_error(Fail&& fail) {
  std::string as_error;
  try {
    fail();
    ADD_FAILURE() << "nothing thrown";
  } catch (const siteshelper::Error& e) {
    as_error = e.what();
  }
  try {
    fail();
  } catch (const std::exception& e) {
    EXPECT_EQ(as_error, e.what());
  }
  EXPECT_FALSE(as_error.empty());
}

TEST(Error, EveryEntryPointThrowsALibraryError) {
  using siteshelper::utils::Value;
  expect_library_error(
      [] { siteshelper::core::decrypt("not a token", siteshelper::core::generate_key()); });
  expect_library_error([] { siteshelper::core::decrypt("x", "short"); });
  expect_library_error([] { Value(1).as_str(); });
  expect_library_error([] { Value::new_dict().as_dict().at(Value("missing")); });
  expect_library_error([] { siteshelper::utils::pickle::loads("\x80\x05junk"); });
  expect_library_error([] { siteshelper::utils::pickle::dumps(Value(), 9); });
  expect_library_error([] { siteshelper::utils::parse_time("not a time"); });
  expect_library_error([] { siteshelper::db::SiteOper("/proc/no/such/dir/user.db").list(); });
}

TEST(Error, StandardCatchClausesStillWork) {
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
