// The host's own error type. A host's code base is often laid out under app/ and names its
// namespace app, as this one does; the library's installed headers (<siteshelper/...>, in
// namespace siteshelper) must live beside it without a clash of names, paths or include
// guards (this guard is the one the library's own error header once had).
#ifndef APP_UTILS_ERROR_H_
#define APP_UTILS_ERROR_H_

#include <stdexcept>
#include <string>

namespace app {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error("host: " + what) {}
};

}  // namespace app

#endif  // APP_UTILS_ERROR_H_
