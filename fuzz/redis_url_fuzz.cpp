// Redis URLs from arbitrary bytes: parsing must not crash; what it accepts must be usable;
// a refusal of a URL with user info must not quote the URL back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/helper/sites/rate/redis/redis_url.h"

using namespace siteshelper::helper::sites::redis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  try {
    const RedisTarget target = parse_redis_url(url);
    if (target.endpoints.empty() || target.endpoints.size() > kMaxRedisEndpoints) {
      __builtin_trap();
    }
    if (target.db < 0 || target.db > kMaxRedisDb) __builtin_trap();
    for (const RedisEndpoint& e : target.endpoints) {
      if (e.is_unix ? (e.path.empty() || e.path.front() != '/') : (e.host.empty() || e.port == 0)) {
        __builtin_trap();
      }
      if (e.describe().empty()) __builtin_trap();
    }
  } catch (const RedisConfigError& e) {
    const std::string_view message = e.what();
    const auto at = url.rfind('@');
    const auto start = url.find("://");
    // The part before the '@' may be a password: no piece of it may reach the message. Only
    // pieces with a byte that no fixed text of the messages holds are looked for, so that a
    // password that happens to spell "redis-" is not taken for a leak.
    if (at != std::string_view::npos && start != std::string_view::npos && start + 3 < at) {
      const std::string_view info = url.substr(start + 3, at - start - 3);
      constexpr std::string_view kMessageBytes =
          "abcdefghijklmnopqrstuvwxyzIPTLSNUR0123456789 '(),./:;?=#[]-@_";
      for (std::size_t i = 0; i + 6 <= info.size(); ++i) {
        const std::string_view piece = info.substr(i, 6);
        if (piece.find_first_not_of(kMessageBytes) == std::string_view::npos) continue;
        if (message.find(piece) != std::string_view::npos) __builtin_trap();
      }
    }
  }
  return 0;
}
