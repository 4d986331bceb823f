// The Redis URL reader, which needs no server: every form it reads, what it refuses and why,
// and that no message shows a password.
#include "app/helper/sites/rate/redis/redis_url.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/errors.h"

namespace siteshelper::helper::sites::redis {
namespace {

using sites_test::ThrowsWhat;

TEST(RedisUrl, ReadsEveryForm) {
  auto t = parse_redis_url("redis://127.0.0.1:6380/2");
  ASSERT_EQ(t.endpoints.size(), 1u);
  EXPECT_EQ(t.endpoints[0].host, "127.0.0.1");
  EXPECT_EQ(t.endpoints[0].port, 6380);
  EXPECT_EQ(t.db, 2);
  EXPECT_FALSE(t.has_password);

  t = parse_redis_url("redis://alice:p%40ss%2Fw@db.example:7000,[::1]:7001,other/0");
  ASSERT_EQ(t.endpoints.size(), 3u);
  EXPECT_EQ(t.user, "alice");
  EXPECT_EQ(t.password, "p@ss/w");
  EXPECT_TRUE(t.has_password);
  EXPECT_EQ(t.endpoints[1].host, "::1");
  EXPECT_EQ(t.endpoints[1].describe(), "[::1]:7001");
  EXPECT_EQ(t.endpoints[2].port, redis::kDefaultRedisPort);

  t = parse_redis_url("redis://:secret@localhost");
  EXPECT_EQ(t.user, "");
  EXPECT_EQ(t.password, "secret");
  EXPECT_EQ(t.db, 0);

  t = parse_redis_url("unix:///run/redis/redis.sock?db=3");
  ASSERT_EQ(t.endpoints.size(), 1u);
  EXPECT_TRUE(t.endpoints[0].is_unix);
  EXPECT_EQ(t.endpoints[0].path, "/run/redis/redis.sock");
  EXPECT_EQ(t.db, 3);

  t = parse_redis_url("unix://bob@/tmp/r%20s.sock");
  EXPECT_EQ(t.user, "bob");
  EXPECT_EQ(t.endpoints[0].path, "/tmp/r s.sock");

  t = parse_redis_url("redis-sentinel://s1,s2:26380/mymaster/4");
  EXPECT_TRUE(t.uses_sentinel());
  EXPECT_EQ(t.master_name, "mymaster");
  EXPECT_EQ(t.endpoints[0].port, redis::kDefaultSentinelPort);
  EXPECT_EQ(t.endpoints[1].port, 26380);
  EXPECT_EQ(t.db, 4);
  EXPECT_FALSE(t.tls);
  EXPECT_FALSE(t.cluster);

  // TLS for every endpoint of the URL; a cluster's seeds.
  t = parse_redis_url("rediss://a,b:6380/1");
  EXPECT_TRUE(t.tls);
  EXPECT_TRUE(t.endpoints[0].tls && t.endpoints[1].tls);
  EXPECT_EQ(t.db, 1);
  t = parse_redis_url("rediss-sentinel://s1/mymaster");
  EXPECT_TRUE(t.tls && t.endpoints[0].tls);
  EXPECT_EQ(t.endpoints[0].port, redis::kDefaultSentinelPort);
  t = parse_redis_url("redis-cluster://n1:7000,n2:7001");
  EXPECT_TRUE(t.cluster);
  EXPECT_FALSE(t.tls);
  ASSERT_EQ(t.endpoints.size(), 2u);
  EXPECT_EQ(t.endpoints[1].port, 7001);
  t = parse_redis_url("rediss-cluster://u:pw@n1");
  EXPECT_TRUE(t.cluster && t.tls && t.endpoints[0].tls);
  EXPECT_EQ(t.endpoints[0].port, redis::kDefaultRedisPort);
}

TEST(RedisUrl, RefusesWhatItCannotUseAndSaysWhy) {
  const struct {
    const char* url;
    const char* says;
  } cases[] = {
      {"", "empty"},
      {"http://host", "must start with"},
      {"redisx://host", "must start with"},
      {"rediss-unix://host", "must start with"},
      {"redis-cluster://host/1", "only database 0"},
      {"rediss-cluster://host?db=2", "only database 0"},
      {"redis://", "no host"},
      {"redis://host:0", "port"},
      {"redis://host:65536", "port"},
      {"redis://host:12ab", "port"},
      {"redis://ho st", "space"},
      {"redis://host/x", "database"},
      {"redis://host/1?db=2", "twice"},
      {"redis://host?foo=1", "unknown query"},
      {"redis://host#frag", "fragment"},
      {"redis://[::1", "unclosed"},
      {"redis://[zz]:1", "IPv6"},
      {"redis://a%2", "host"},
      {"redis://u:%zz@host", "percent-escape"},
      {"redis-sentinel://host", "master name"},
      {"unix://relative.sock", "absolute"},
      {"redis://h,h,h,h,h,h,h,h,h,h,h,h,h,h,h,h,h", "more than 16"},
  };
  for (const auto& c : cases) {
    try {
      parse_redis_url(c.url);
      ADD_FAILURE() << c.url << " was accepted";
    } catch (const RedisConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.url << ": " << e.what();
    }
  }
  EXPECT_THAT([&] { parse_redis_url(std::string(5000, 'a')); },
              ThrowsWhat<RedisConfigError>("redis URL: longer than 4096 bytes"));
  EXPECT_THAT([&] { parse_redis_url("unix://" + std::string(200, '/')); },
              ThrowsWhat<RedisConfigError>("redis URL: the socket path is longer than 107 bytes"));
}

TEST(RedisUrl, NeverQuotesAPassword) {
  // Unescaped '/' and ',' in a password split the URL in the wrong places; whatever part
  // then fails, the message must not show it.
  for (const char* url :
       {"redis://u:pa/ss-SECRET@host", "redis://u:SECRET,x@host:1/", "redis://u:SECRET@host:99999",
        "redis://SECRET@[zz]", "redis-sentinel://u:SECRET/@host"}) {
    try {
      parse_redis_url(url);
    } catch (const RedisConfigError& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace siteshelper::helper::sites::redis
