// Where the Redis state store lives, read from a URL (the RATE_LIMIT_REDIS_URL setting).
//
//   redis://[user[:password]@]host[:port][,host[:port]...][/db]
//   redis-sentinel://[user[:password]@]host[:port][,host[:port]...]/master-name[/db]
//   redis-cluster://[user[:password]@]host[:port][,host[:port]...]
//   unix://[user[:password]@]/path/to/redis.sock[?db=N]
//
// Several redis:// hosts form an endpoint list: the one whose ROLE is master is used. With
// redis-sentinel:// the hosts are Sentinels (default port 26379) asked for the primary of
// master-name. With redis-cluster:// the hosts are seeds of a Redis Cluster, asked for its
// slot map (a cluster has only database 0). rediss://, rediss-sentinel:// and
// rediss-cluster:// are the same over TLS, for every node and Sentinel. Hosts are names,
// IPv4 addresses or [IPv6] addresses; user, password and the socket path may be
// percent-encoded.
//
// Parse errors name the part that is wrong and never repeat the user-info part, which may
// hold a password.
#ifndef SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_URL_H_
#define SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_URL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.h"

namespace siteshelper::helper::sites::redis {

// A URL (or a password file) that cannot be used. Derived from ConfigError so that hosts
// treat it like any other bad setting.
class RedisConfigError : public core::ConfigError {
 public:
  using core::ConfigError::ConfigError;
};

struct RedisEndpoint {
  bool is_unix = false;
  std::string host;  // TCP: a name or an address, without the brackets of IPv6
  std::uint16_t port = 0;
  std::string path;  // unix: the socket path
  bool tls = false;  // TCP over TLS

  // "host:port", "[v6]:port" or "unix:<path>", for messages.
  std::string describe() const;
  bool operator==(const RedisEndpoint&) const = default;
};

struct RedisTarget {
  // Data nodes, or the Sentinels when master_name is set.
  std::vector<RedisEndpoint> endpoints;
  std::string master_name;
  bool cluster = false;  // endpoints are seeds of a Redis Cluster
  bool tls = false;      // every endpoint, and every node found through them, over TLS
  std::string user;      // empty: the default user
  std::string password;  // a secret: never put it in a message
  bool has_password = false;
  int db = 0;

  bool uses_sentinel() const { return !master_name.empty(); }
};

// Limits on what a URL may hold.
inline constexpr std::size_t kMaxRedisUrlBytes = 4096;
inline constexpr std::size_t kMaxRedisEndpoints = 16;
inline constexpr int kMaxRedisDb = 1 << 20;
inline constexpr std::uint16_t kDefaultRedisPort = 6379;
inline constexpr std::uint16_t kDefaultSentinelPort = 26379;

// Throws RedisConfigError.
RedisTarget parse_redis_url(std::string_view url);

}  // namespace siteshelper::helper::sites::redis

#endif  // SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_URL_H_
