// How a helper's shared state store has fared, for a host to read: the module writes no log.
#ifndef SITESHELPER_HELPER_SITES_RATE_RATE_STORE_CONDITION_H_
#define SITESHELPER_HELPER_SITES_RATE_RATE_STORE_CONDITION_H_

#include <cstdint>
#include <string>

namespace siteshelper::helper::sites {

struct RateStoreCondition {
  // "memory" when the limiters keep their own state; then everything below stays 0.
  std::string backend = "memory";
  // Whether the counts outlive this process.
  bool shared = false;
  // False while the circuit breaker keeps checks away from the store after a failure.
  bool available = true;
  // The last failure's message; empty when none. Never holds a password.
  std::string last_error;
  std::uint64_t checks = 0;      // checks and status reads the store answered
  std::uint64_t failures = 0;    // calls to the store that failed
  std::uint64_t fallbacks = 0;   // checks and status reads answered by RATE_LIMIT_ON_ERROR
  std::uint64_t reconnects = 0;  // from the store (RateStoreCounters)
  std::uint64_t script_reloads = 0;
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_RATE_STORE_CONDITION_H_
