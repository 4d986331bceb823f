// The host's own record of a site, filled from the definitions the library hands out. Its
// names (app::db::Site, the guard) are those of the library's own record before it had a
// namespace of its own, so that a clash would show here.
#ifndef APP_DB_MODELS_SITE_H_
#define APP_DB_MODELS_SITE_H_

#include <string>

namespace app::db {

struct Site {
  std::string domain;
  std::string name;
};

}  // namespace app::db

#endif  // APP_DB_MODELS_SITE_H_
