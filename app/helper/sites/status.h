// The answer of a rate check: whether the visit is refused, and why.
#ifndef SITESHELPER_HELPER_SITES_STATUS_H_
#define SITESHELPER_HELPER_SITES_STATUS_H_

#include <string>

namespace siteshelper::helper::sites {

// refused == false: the visit may go ahead and has been recorded; message is empty.
// refused == true: the visit must not happen; message says which limit was hit, or is empty
// when there is nothing to check the visit against.
//
// Unpacks as `auto [refused, message] = limiter.check_rate_limit();`.
struct Status {
  bool refused = false;
  std::string message;

  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_STATUS_H_
