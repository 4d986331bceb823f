// Matchers for errors: the exception's type and its message, both checked.
//
//   EXPECT_THAT([&] { store.add(site); }, sites_test::ThrowsWhat<DuplicateDomain>(
//                                             "a site with domain a.example already exists"));
//   EXPECT_THAT([&] { open(file); }, sites_test::ThrowsWhere<SiteStoreError>("schema version 7"));
//
// ThrowsWhat wants the whole message, ThrowsWhere a part of it (for messages that also name
// a temporary path or an OS error text). An exception of another type, or none, fails with
// both named. In a table of cases, put SCOPED_TRACE(case label) before each.
#ifndef TESTS_SUPPORT_ERRORS_H_
#define TESTS_SUPPORT_ERRORS_H_

#include <gmock/gmock.h>

#include <string>

namespace sites_test {

template <typename E>
auto ThrowsWhat(const std::string& message) {
  return ::testing::ThrowsMessage<E>(::testing::StrEq(message));
}

template <typename E>
auto ThrowsWhere(const std::string& part) {
  return ::testing::ThrowsMessage<E>(::testing::HasSubstr(part));
}

}  // namespace sites_test

#endif  // TESTS_SUPPORT_ERRORS_H_
