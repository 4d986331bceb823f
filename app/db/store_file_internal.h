// The checks the stores on SQLite (the site store here, the helper's SQLite rate store) make of
// their file before SQLite opens it (internal).
#ifndef SITESHELPER_DB_STORE_FILE_INTERNAL_H_
#define SITESHELPER_DB_STORE_FILE_INTERNAL_H_

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace siteshelper::db {

// The permission bits of `mode` as chmod takes them: "0600".
std::string mode_text(mode_t mode);

// Why the store file `file`, as stat() found it, is not to be trusted, as a whole message that
// names it as `what` (e.g. "site store") and says what to do; "" when it may be used. A file
// another user could have written is not trusted: they could have swapped in a file of their
// own, to read what is written to it next or to feed it records (a last visit in 2100 that
// blocks a site) and rewrite them at will.
std::string why_untrusted(std::string_view what, const std::filesystem::path& file,
                          const struct stat& st);

}  // namespace siteshelper::db

#endif  // SITESHELPER_DB_STORE_FILE_INTERNAL_H_
