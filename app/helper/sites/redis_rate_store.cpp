#include "app/helper/sites/redis_rate_store.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "app/helper/sites/redis/redis_client_internal.h"
#include "app/helper/sites/redis/redis_rate_reply_internal.h"
#include "app/helper/sites/redis/redis_rate_script_internal.h"
#include "app/helper/sites/redis/redis_url.h"

namespace app::helper::sites {
namespace {

using redis::Deadline;
using redis::Reply;
using redis::reply_text;

// Largest timeout accepted: a check that may block the host for longer is a mistake.
constexpr std::chrono::milliseconds kMaxTimeout{60000};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void check_namespace(std::string_view ns) {
  if (ns.empty() || ns.size() > kMaxRedisNamespaceBytes) {
    throw redis::RedisConfigError("rate-limit namespace must be 1 to " +
                                  std::to_string(kMaxRedisNamespaceBytes) + " bytes");
  }
  for (char c : ns) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      throw redis::RedisConfigError(
          "rate-limit namespace may hold only printable ASCII without spaces");
    }
  }
}

// Shortest text that reads back as the same double (Lua's tonumber rounds correctly).
std::string number_text(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

double parse_number(std::string_view text, const char* what) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() ||
      !std::isfinite(value)) {
    throw RedisStoreError(std::string("redis: the rate script returned a bad ") + what);
  }
  return value;
}

std::int64_t parse_count(std::string_view text) {
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 0) {
    throw RedisStoreError("redis: the rate script returned a bad count");
  }
  return value;
}

}  // namespace

RedisRateResult parse_rate_reply(const redisReply& reply) {
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 4 ||
      reply.element[0]->type != REDIS_REPLY_INTEGER) {
    throw RedisStoreError("redis: unexpected reply to the rate script");
  }
  for (std::size_t i = 1; i < 4; ++i) {
    if (reply.element[i]->type != REDIS_REPLY_STRING) {
      throw RedisStoreError("redis: unexpected reply to the rate script");
    }
  }
  RedisRateResult result;
  switch (reply.element[0]->integer) {
    case 0:
      result.verdict = RedisVerdict::allowed;
      break;
    case 1:
      result.verdict = RedisVerdict::spacing;
      break;
    case 2:
      result.verdict = RedisVerdict::count;
      break;
    default:
      throw RedisStoreError("redis: the rate script returned an unknown verdict");
  }
  result.state.last_visit_time = parse_number(reply_text(*reply.element[1]), "visit time");
  result.state.count = parse_count(reply_text(*reply.element[2]));
  result.now = parse_number(reply_text(*reply.element[3]), "clock reading");
  return result;
}

namespace {

redis::RedisTarget make_target(const RedisRateStoreOptions& options) {
  redis::RedisTarget target = redis::parse_redis_url(options.url);
  if (options.password) {
    target.password = *options.password;
    target.has_password = true;
  }
  return target;
}

}  // namespace

struct RedisRateStore::Impl {
  explicit Impl(const RedisRateStoreOptions& options)
      : client({make_target(options), options.pool_size}),
        key_prefix(options.key_namespace + ":rl:v1:"),
        timeout(options.timeout),
        client_clock(options.client_clock) {}

  RedisRateResult run(std::string_view mode, std::string_view domain, const RedisRateLimits& limits,
                      double client_now, const std::optional<RedisRateState>& floor);

  redis::RedisClient client;
  const std::string key_prefix;
  const std::chrono::milliseconds timeout;
  const bool client_clock;
  std::atomic<std::uint64_t> checks{0}, errors{0}, noscript_reloads{0};
};

RedisRateResult RedisRateStore::Impl::run(std::string_view mode, std::string_view domain,
                                          const RedisRateLimits& limits, double client_now,
                                          const std::optional<RedisRateState>& floor) {
  // Everything is checked here, before anything is sent; the script checks again, since
  // Redis cannot undo a half-done script.
  if (domain.size() > kMaxRedisDomainBytes) {
    throw std::invalid_argument("domain longer than " + std::to_string(kMaxRedisDomainBytes) +
                                " bytes");
  }
  if (client_clock && !std::isfinite(client_now)) {
    throw std::invalid_argument("clock reading is not a finite number");
  }
  if (floor && (!std::isfinite(floor->last_visit_time) || floor->count < 0)) {
    throw std::invalid_argument("floor state is not a visit time and a count");
  }
  const Deadline deadline = redis::SteadyClock::now() + timeout;
  const std::string key = key_prefix + std::string(domain);
  const std::string interval = std::to_string(limits.limit_interval);
  const std::string count = std::to_string(limits.limit_count);
  const std::string seconds = std::to_string(limits.limit_seconds);
  const std::string now = client_clock ? number_text(client_now) : std::string();
  const std::string floor_last = floor ? number_text(floor->last_visit_time) : std::string();
  const std::string floor_count = floor ? std::to_string(floor->count) : std::string();

  std::array<std::string_view, 11> argv = {"EVALSHA",  redis::rate_script_sha1(),
                                           "1",        key,
                                           mode,       interval,
                                           count,      seconds,
                                           now,        floor_last,
                                           floor_count};
  checks.fetch_add(1, std::memory_order_relaxed);
  std::string where;
  try {
    Reply reply = client.run(
        [&](redis::RedisConnection& connection, Deadline until) {
          where = connection.endpoint().describe();
          argv[0] = "EVALSHA";
          argv[1] = redis::rate_script_sha1();
          Reply r = connection.command(argv, until);
          // The script cache is empty after every restart and failover.
          if (r->type == REDIS_REPLY_ERROR && starts_with(reply_text(*r), "NOSCRIPT")) {
            noscript_reloads.fetch_add(1, std::memory_order_relaxed);
            argv[0] = "EVAL";
            argv[1] = redis::rate_script();
            r = connection.command(argv, until);
          }
          return r;
        },
        deadline);
    if (reply->type == REDIS_REPLY_ERROR) {
      throw RedisStoreError("redis at " + where + ": " + std::string(reply_text(*reply)));
    }
    return parse_rate_reply(*reply);
  } catch (const redis::RedisIoError& e) {
    errors.fetch_add(1, std::memory_order_relaxed);
    throw RedisStoreError(e.what());
  } catch (const RedisStoreError&) {
    errors.fetch_add(1, std::memory_order_relaxed);
    throw;
  }
}

RedisRateStore::RedisRateStore(const RedisRateStoreOptions& options) {
  check_namespace(options.key_namespace);
  if (options.timeout.count() <= 0 || options.timeout > kMaxTimeout) {
    throw redis::RedisConfigError("redis timeout must be from 1 to " +
                                  std::to_string(kMaxTimeout.count()) + " ms");
  }
  impl_ = std::make_unique<Impl>(options);
}

RedisRateStore::~RedisRateStore() = default;

RedisRateResult RedisRateStore::check(std::string_view domain, const RedisRateLimits& limits,
                                      double client_now,
                                      const std::optional<RedisRateState>& floor) {
  return impl_->run("check", domain, limits, client_now, floor);
}

RedisRateResult RedisRateStore::peek(std::string_view domain, const RedisRateLimits& limits,
                                     double client_now) {
  return impl_->run("peek", domain, limits, client_now, std::nullopt);
}

RedisStoreCounters RedisRateStore::counters() const {
  const redis::RedisClientCounters c = impl_->client.counters();
  return {impl_->checks.load(std::memory_order_relaxed),
          impl_->errors.load(std::memory_order_relaxed),
          impl_->noscript_reloads.load(std::memory_order_relaxed),
          c.connects,
          c.reconnects,
          c.rediscoveries};
}

std::string RedisRateStore::describe() const {
  const redis::RedisTarget& t = impl_->client.target();
  std::string text = t.uses_sentinel() ? "sentinel " : "redis ";
  for (std::size_t i = 0; i < t.endpoints.size(); ++i) {
    if (i != 0) text += ",";
    text += t.endpoints[i].describe();
  }
  if (t.uses_sentinel()) text += " master " + t.master_name;
  return text + " db " + std::to_string(t.db);
}

}  // namespace app::helper::sites
