// The Lua script that runs one rate check inside Redis (see redis_rate_script.cpp).
#ifndef SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_RATE_SCRIPT_INTERNAL_H_
#define SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_RATE_SCRIPT_INTERNAL_H_

#include <chrono>
#include <string>
#include <string_view>

namespace siteshelper::helper::sites::redis {

// The script's text, exactly as sent with EVAL, and the SHA-1 of those bytes for EVALSHA.
std::string_view rate_script();
const std::string& rate_script_sha1();

// The expiry the script gives a state it writes: the time until the spacing has passed and
// the run has ended, plus a margin, within [kRateKeyTtlMargin, kRateKeyTtlCap]. These are
// the script's TTL_MARGIN_MS and TTL_CAP_MS.
inline constexpr std::chrono::milliseconds kRateKeyTtlMargin{5000};
inline constexpr std::chrono::milliseconds kRateKeyTtlCap{315360000000};  // ten years

}  // namespace siteshelper::helper::sites::redis

#endif  // SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_RATE_SCRIPT_INTERNAL_H_
