#include "tests/support/files.h"

namespace sites_test {

unsigned file_mode(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 07777u;
}

}  // namespace sites_test
