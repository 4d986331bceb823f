// SiteRateLimiter for Python, and the pieces that the helper's binding shares with it: limit
// arguments, Status pairs and clocks written in Python.
#ifndef PYTHON_SRC_LIMITER_H_
#define PYTHON_SRC_LIMITER_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "app/helper/sites/site_rate_limiter.h"
#include "app/helper/sites/status.h"
#include "app/utils/mutex.h"
#include "typed_object.h"

namespace siteshelper_py {

// A limit as the C++ limiter holds it: None and zero (any falsy value) switch the rule off;
// an int (or an object with __index__) is kept as it is. A Python int outside the 64-bit
// range raises OverflowError naming `field`: clamping would change the limit that refusal
// messages print. Any other value raises TypeError naming `field`.
std::optional<std::int64_t> limit_from_python(pybind11::handle value, const char* field);

// (refused, message) as a tuple of bool and str.
pybind11::tuple status_to_python(const siteshelper::helper::sites::Status& status);

// One limiter with the lock that keeps its checks apart: checks run without the GIL, so two
// Python threads could otherwise overlap on one limiter.
class PyRateLimiter {
 public:
  PyRateLimiter(const OptionalInt& limit_interval, const OptionalInt& limit_count,
                const OptionalInt& limit_seconds, const ClockArg& clock);

  Refusal check_rate_limit();
  // For the rule (limit_interval, limit_count, limit_seconds), which never changes after
  // construction and so is read without the lock; the analysis cannot tell the rule from the
  // state, so it is told not to look.
  const siteshelper::helper::sites::SiteRateLimiter& limiter() const
      SITES_NO_THREAD_SAFETY_ANALYSIS {
    return limiter_;
  }
  // The changing state, read under the lock.
  double last_visit_time();
  std::int64_t count();

 private:
  siteshelper::utils::Mutex mutex_;
  siteshelper::helper::sites::SiteRateLimiter limiter_ SITES_GUARDED_BY(mutex_);
};

void bind_limiter(pybind11::module_& m);

}  // namespace siteshelper_py

#endif  // PYTHON_SRC_LIMITER_H_
