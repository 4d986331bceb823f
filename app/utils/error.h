// The one base of every error the library throws: catch (const siteshelper::Error&) catches them
// all, and nothing else. Each error also keeps the standard exception it has always been
// (std::runtime_error, std::invalid_argument, ...), so that existing catch clauses stay as
// they are; siteshelper::Error itself does not derive from std::exception, so catching
// std::exception stays unambiguous.
//
// What each entry point throws (besides std::bad_alloc):
//
// | entry point                                   | throws                                      |
// |-----------------------------------------------|---------------------------------------------|
// | SitesHelper::instance(), SitesHelper(...)     | core::ConfigError / core::KeyConfigError    |
// |                                               | (settings, key), core::InvalidToken (the    |
// |                                               | file does not open with the key),           |
// |                                               | utils::pickle::PickleError and              |
// |                                               | utils::ExpansionError (the stream),         |
// |                                               | utils::TypeError (a top level that is not a |
// |                                               | dict, a definition that is not a mapping),  |
// |                                               | db::SiteStoreError (the site store),        |
// |                                               | std::filesystem::filesystem_error (reading  |
// |                                               | the file; its code() EFBIG over             |
// |                                               | SITE_DEFINITION_MAX_BYTES, EINVAL when not  |
// |                                               | a regular file)                             |
// | SitesHelper::get_indexers(), get_indexer()    | db::SiteStoreError                          |
// | SitesHelper::check(), SiteRateLimiter::       | nothing: store failures follow the failure  |
// |   check_rate_limit()                          | policy and come back as a Status            |
// | core::settings(), Settings::load()            | core::ConfigError                           |
// | Settings::site_definition_key()               | core::KeyConfigError                        |
// | core::decrypt()                               | core::InvalidToken, core::InvalidKey        |
// | core::encrypt(), core::generate_key()         | core::InvalidKey, RuntimeError (OpenSSL)    |
// | db::SiteOper and its methods                  | db::SiteStoreError, db::DuplicateDomain     |
// | utils::Value as_*() and container access      | utils::TypeError, utils::KeyError,          |
// |                                               | utils::RecursionError,                      |
// |                                               | utils::HashCollisionError                   |
// | utils::pickle::loads()                        | utils::pickle::PickleError,                 |
// |                                               | utils::ExpansionError                       |
// | utils::pickle::dumps()                        | InvalidArgument                             |
// | utils::parse_time()                           | InvalidArgument                             |
#ifndef SITESHELPER_UTILS_ERROR_H_
#define SITESHELPER_UTILS_ERROR_H_

#include <stdexcept>

namespace siteshelper {

class Error {
 public:
  virtual ~Error() = default;
  // The message, as the standard exception's what() gives it.
  virtual const char* what() const noexcept = 0;

 protected:
  Error() = default;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
};

// A library error that is also the standard exception `Std`.
template <typename Std>
class ErrorOf : public Std, public Error {
 public:
  using Std::Std;
  const char* what() const noexcept override { return Std::what(); }
};

using RuntimeError = ErrorOf<std::runtime_error>;
using InvalidArgument = ErrorOf<std::invalid_argument>;
using OutOfRange = ErrorOf<std::out_of_range>;
using LogicError = ErrorOf<std::logic_error>;

}  // namespace siteshelper

#endif  // SITESHELPER_UTILS_ERROR_H_
