// Points in time as the user sees them: local time in the pattern "%Y-%m-%d %H:%M:%S".
//
// Both functions read the process's time zone (TZ) through the C library; they are safe to
// call from several threads as long as nothing changes TZ meanwhile, and in a child after
// fork() (the fork waits for a call in progress, since the C library's lock for the time zone
// would stay taken in the child).
#ifndef SITESHELPER_UTILS_LOCAL_TIME_H_
#define SITESHELPER_UTILS_LOCAL_TIME_H_

#include <string>
#include <string_view>

namespace siteshelper::utils {

// The local time of the whole second that holds epoch_seconds (the fraction is dropped
// towards the past, so -0.5 shows the second before the epoch), e.g. "2024-05-01 08:00:00".
// A time that has no such form (not finite, beyond time_t, or in a year outside 0000-9999)
// is shown as its epoch seconds in shortest decimal form instead: "1e+300", "nan", "-inf".
std::string format_local_time(double epoch_seconds);

// Reads a point in time given either as epoch seconds in plain decimal ("1714550400",
// "-3", "1714550400.25"; no exponent, no "inf" or "nan") or as a local time
// "YYYY-MM-DD HH:MM:SS" with a real calendar date and 24-hour clock (no leap second).
// A local time that the clock skips (a change to summer time) is refused; one that it shows
// twice (the change back) is the earlier of the two instants. No surrounding white space.
// Throws std::invalid_argument whose message says what is wrong.
double parse_time(std::string_view text);

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_LOCAL_TIME_H_
