#include "app/db/store_file_internal.h"

#include <unistd.h>

#include <cstdio>

#include "app/utils/terminal_text.h"

namespace siteshelper::db {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string why_untrusted(std::string_view what, const std::filesystem::path& file,
                          const struct stat& st) {
  const std::string quoted = utils::quoted_text(file.string());
  const std::string name = std::string(what) + " " + quoted;
  if (st.st_uid != ::geteuid()) {
    return name + " is owned by uid " + std::to_string(st.st_uid) + ", not by you (uid " +
           std::to_string(::geteuid()) + "); if it is yours, chown it to yourself, else remove it";
  }
  if ((st.st_mode & 022) != 0) {
    return name + " can be written by others (mode " + mode_text(st.st_mode) +
           "); make it private with: chmod 600 " + quoted;
  }
  // An empty store file is what a first run leaves when it is killed before SQLite writes
  // the layout, and that file is private; an empty file anyone may read is not one of ours.
  if (st.st_size == 0 && (st.st_mode & 077) != 0) {
    return name + " is an empty file that this program did not make (mode " +
           mode_text(st.st_mode) + "); remove it to start a new store";
  }
  return "";
}

}  // namespace siteshelper::db
