/*
 * Pins down the text form of rate windows, SECONDS:COUNT with an optional :KIND, in both
 * directions and with the full wording of each refusal. Table-driven tests take single windows
 * through the parser and formatter, first accepted values and then refused ones. The last test
 * moves up to comma-separated lists, where rules between windows apply as well. Those rules are
 * checked both on parsed text and on vectors built in code, so the two ways in must give the same
 * errors.
 */
#include "app/db/models/rate_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/utils/error.h"
#include "app/utils/terminal_text.h"
#include "tests/support/errors.h"

namespace siteshelper::db {
namespace {

using sites_test::ThrowsWhat;

// Each row is checked in both directions, so its text must be exactly what the formatter writes.
// The last kind is 26 letters plus 6 digits, the full 32 characters; the refusal table tries 33.
TEST(RateWindowTest, ReadsAndWritesTheTextualForm) {
  const std::pair<const char*, RateWindow> cases[] = {
      {"60:4", {60, 4, ""}},
      {"2592000:25:download", {2'592'000, 25, "download"}},
      {"1:1:a", {1, 1, "a"}},
      {"31622400:10000:api_calls-v2", {kMaxWindowSeconds, kMaxWindowCount, "api_calls-v2"}},
      {"60:4:abcdefghijklmnopqrstuvwxyz012345", {60, 4, "abcdefghijklmnopqrstuvwxyz012345"}},
  };
  for (const auto& [text, window] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rate_window(text), window);
    EXPECT_EQ(format_rate_window(window), text);
  }
}

TEST(RateWindowTest, RefusesBadWindowsNamingTheValue) {
  // The rows show how text is split: no colon at all fails on the form, and everything after the
  // second colon is the kind, so "60:4:a:b" is refused for the kind "a:b". Nothing is trimmed, and
  // a leading zero is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"60", "expected SECONDS:COUNT or SECONDS:COUNT:KIND, such as 60:4 or 2592000:25:download"},
      {"", "expected SECONDS:COUNT or SECONDS:COUNT:KIND, such as 60:4 or 2592000:25:download"},
      {"0:4", "the seconds must be a whole number from 1 to 31622400, not \"0\""},
      {"-60:4", "the seconds must be a whole number from 1 to 31622400, not \"-60\""},
      {"31622401:4", "the seconds must be a whole number from 1 to 31622400, not \"31622401\""},
      {"060:4", "the seconds must be a whole number from 1 to 31622400, not \"060\""},
      {" 60:4", "the seconds must be a whole number from 1 to 31622400, not \" 60\""},
      {"1e3:4", "the seconds must be a whole number from 1 to 31622400, not \"1e3\""},
      {"99999999999999999999:4",
       "the seconds must be a whole number from 1 to 31622400, not \"99999999999999999999\""},
      {":4", "the seconds must be a whole number from 1 to 31622400, not \"\""},
      {"60:0", "the count must be a whole number from 1 to 10000, not \"0\""},
      {"60:10001", "the count must be a whole number from 1 to 10000, not \"10001\""},
      {"60:", "the count must be a whole number from 1 to 10000, not \"\""},
      {"60::download", "the count must be a whole number from 1 to 10000, not \"\""},
      {"60:4 ", "the count must be a whole number from 1 to 10000, not \"4 \""},
      {"60:4:",
       "the kind must be 1 to 32 of a-z, 0-9, '_' and '-', starting with a letter, not \"\""},
      {"60:4:Search",
       "the kind must be 1 to 32 of a-z, 0-9, '_' and '-', starting with a letter, not \"Search\""},
      {"60:4:2nd",
       "the kind must be 1 to 32 of a-z, 0-9, '_' and '-', starting with a letter, not \"2nd\""},
      {"60:4:a:b",
       "the kind must be 1 to 32 of a-z, 0-9, '_' and '-', starting with a letter, not \"a:b\""},
      {"60:4:" + std::string(33, 'k'),
       "the kind must be 1 to 32 of a-z, 0-9, '_' and '-', starting with a letter, not \"" +
           std::string(33, 'k') + "\""},
      {"60:4:\x1b[2J",
       "the kind must be 1 to 32 of a-z, 0-9, '_' and '-', starting with a letter, "
       "not \"\\x1b[2J\""},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    // The whole input is quoted first, then the reason quotes the offending part. Control bytes
    // must come out escaped in both, as the escape-character row expects.
    const std::string message = "rate window " + utils::quoted_text(text) + ": " + why;
    const std::string& input = text;  // (a lambda cannot name a structured binding in clang 14)
    EXPECT_THAT([&] { parse_rate_window(input); }, ThrowsWhat<InvalidArgument>(message));
  }
}

// A window's identity in a list is its seconds and kind together; the count plays no part.
TEST(RateWindowTest, AListIsCheckedWhole) {
  const std::vector<RateWindow> two = {{60, 4, ""}, {2'592'000, 25, "download"}};
  EXPECT_EQ(format_rate_windows(two), "60:4,2592000:25:download");
  EXPECT_EQ(parse_rate_windows("60:4,2592000:25:download"), two);
  EXPECT_EQ(format_rate_windows({}), "");
  EXPECT_EQ(parse_rate_windows(""), std::vector<RateWindow>{});
  // The same length for another kind is another rule.
  EXPECT_NO_THROW(check_rate_windows({{60, 4, ""}, {60, 2, "download"}, {3600, 100, ""}}));

  // Empty text is an empty list, but a trailing comma leaves an empty window behind it, which is
  // refused.
  EXPECT_THAT([] { parse_rate_windows("60:4,"); },
              ThrowsWhat<InvalidArgument>(
                  "rate window \"\": expected SECONDS:COUNT or SECONDS:COUNT:KIND, such as 60:4 "
                  "or 2592000:25:download"));
  EXPECT_THAT([] { parse_rate_windows("60:4, 3600:100"); },
              ThrowsWhat<InvalidArgument>("rate window \" 3600:100\": the seconds must be a whole "
                                          "number from 1 to 31622400, not \" 3600\""));
  // The clashing windows are first and third, so comparing neighbours alone would miss them.
  EXPECT_THAT([] { parse_rate_windows("60:4,3600:100,60:5"); },
              ThrowsWhat<InvalidArgument>("rate windows \"60:4\" and \"60:5\" both limit every "
                                          "kind of visit over 60 seconds; keep one"));
  // Even an exact duplicate is refused rather than merged.
  EXPECT_THAT(
      [] {
        check_rate_windows({{60, 4, "download"}, {60, 4, "download"}});
      },
      ThrowsWhat<InvalidArgument>(
          "rate windows \"60:4:download\" and \"60:4:download\" both limit visits of kind "
          "\"download\" over 60 seconds; keep one"));
  // Lengths 1 to 9 all differ, so only the limit on the number of windows can refuse this list.
  std::vector<RateWindow> nine;
  std::string text;
  for (int i = 1; i <= 9; ++i) {
    nine.push_back({i, 1, ""});
    text += (i > 1 ? "," : "") + std::to_string(i) + ":1";
  }
  EXPECT_THAT([&] { check_rate_windows(nine); },
              ThrowsWhat<InvalidArgument>("9 rate windows: a site may have at most 8"));
  EXPECT_THAT([&] { parse_rate_windows(text); },
              ThrowsWhat<InvalidArgument>("9 rate windows: a site may have at most 8"));
  // Eight windows, the most allowed, must pass and survive the round trip.
  nine.pop_back();
  EXPECT_EQ(parse_rate_windows(format_rate_windows(nine)), nine);
  // Windows built in code are held to the reader's rules.
  EXPECT_THAT(
      [] {
        check_rate_windows({{0, 4, ""}});
      },
      ThrowsWhat<InvalidArgument>("rate window \"0:4\": the seconds must be a whole "
                                  "number from 1 to 31622400, not \"0\""));
  // Written into a list, this kind's comma would split the window into "60:4:x" and "y".
  EXPECT_THAT(
      [] {
        check_rate_windows({{60, 4, "x,y"}});
      },
      ThrowsWhat<InvalidArgument>(
          "rate window \"60:4:x,y\": the kind must be 1 to 32 of a-z, 0-9, '_' and '-', "
          "starting with a letter, not \"x,y\""));
}

}  // namespace
}  // namespace siteshelper::db
