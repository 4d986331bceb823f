// The one base of the library's errors: catch (const siteshelper::Error&) catches every error
// the library throws but one, and nothing else. Each error also keeps the standard exception
// it has always been (std::runtime_error, std::invalid_argument, ...), so that existing catch
// clauses stay as they are; siteshelper::Error itself does not derive from std::exception, so
// catching std::exception stays unambiguous.
//
// The one that is not a siteshelper::Error: a file the helper cannot look up or read when it
// is built is reported as std::filesystem::filesystem_error, as the standard library reports
// any file, so that code() is the errno value a host tests (and the Python binding raises the
// matching OSError subclass). It is listed below where it can come.
//
// What each entry point throws (besides std::bad_alloc):
//
// | entry point                                   | throws                                      |
// |-----------------------------------------------|---------------------------------------------|
// | SitesHelper::instance(), SitesHelper(...)     | core::ConfigError / core::KeyConfigError    |
// |                                               | (settings, key, the state store's           |
// |                                               | settings), core::InvalidToken (the file     |
// |                                               | does not open with the key),                |
// |                                               | utils::pickle::PickleError (the stream,     |
// |                                               | one past the expansion budget included),    |
// |                                               | utils::TypeError (a top level that is not a |
// |                                               | dict, a definition that is not a mapping),  |
// |                                               | db::SiteStoreError (the site store),        |
// |                                               | helper::sites::RateStoreUnavailable (a      |
// |                                               | SQLite rate store file that is not one, or  |
// |                                               | that others could have written), and        |
// |                                               | std::filesystem::filesystem_error, not a    |
// |                                               | siteshelper::Error (the site definition     |
// |                                               | file: utils::FileReadError when reading it, |
// |                                               | its code() EFBIG over                       |
// |                                               | SITE_DEFINITION_MAX_BYTES, EINVAL when not  |
// |                                               | a regular file; the errno value when its    |
// |                                               | path cannot be looked up, such as EACCES)   |
// |                                               | core::SignatureError (with                  |
// |                                               | SITE_DEFINITION_PUBKEY_FILE: an unsigned,   |
// |                                               | badly signed or older file)                 |
// | SitesHelper::reload()                         | nothing: false, the error in                |
// |                                               | catalogue_condition()                       |
// | SitesHelper::set_instance_options()           | LogicError once instance() has built one    |
// | SitesHelper::get_indexers(), get_indexer()    | db::SiteStoreError                          |
// | SitesHelper::check(), status(),               | nothing under RATE_LIMIT_ON_ERROR local,    |
// |   check_with_status()                         | open and closed: store failures come back   |
// |                                               | as a Status; under raise,                   |
// |                                               | helper::sites::RateStoreUnavailable when    |
// |                                               | the shared store cannot answer              |
// | SiteRateLimiter::check_rate_limit()           | nothing                                     |
// | core::settings(), Settings::load()            | core::ConfigError                           |
// | Settings::site_definition_key()               | core::KeyConfigError                        |
// | core::decrypt()                               | core::InvalidToken, core::InvalidKey        |
// | core::encrypt(), core::generate_key()         | core::InvalidKey, RuntimeError (OpenSSL)    |
// | db::SiteOper and its methods                  | db::SiteStoreError, db::DuplicateDomain     |
// | utils::Value as_*() and container access      | utils::TypeError, utils::KeyError,          |
// |                                               | utils::RecursionError,                      |
// |                                               | utils::HashCollisionError                   |
// | utils::pickle::loads()                        | utils::pickle::PickleError (one past the    |
// |                                               | expansion budget included)                  |
// | utils::pickle::dumps()                        | InvalidArgument                             |
// | utils::parse_time()                           | InvalidArgument                             |
// | db::parse_rate_window(s)(),                   | InvalidArgument                             |
// |   check_rate_windows()                        |                                             |
#ifndef SITESHELPER_UTILS_ERROR_H_
#define SITESHELPER_UTILS_ERROR_H_

#include <stdexcept>

#include "app/utils/export.h"

namespace siteshelper {

class SITESHELPER_EXPORT Error {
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
class SITESHELPER_EXPORT ErrorOf : public Std, public Error {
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
