#include "app/helper/sites/rate/redis/redis_rate_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/helper/sites/rate/rate_history_codec_internal.h"
#include "app/helper/sites/rate/redis/redis_client_internal.h"
#include "app/helper/sites/rate/redis/redis_cluster_internal.h"
#include "app/helper/sites/rate/redis/redis_rate_reply_internal.h"
#include "app/helper/sites/rate/redis/redis_rate_script_internal.h"
#include "app/helper/sites/rate/redis/redis_url.h"
#include "app/utils/error.h"
#include "app/utils/string_utils.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::helper::sites {
namespace {

using redis::Deadline;
using redis::Reply;
using redis::reply_text;

constexpr std::chrono::milliseconds kMaxTimeout{core::kMaxRateLimitTimeoutMs};
// utils::to_hex(kDefaultVisitKind), sent with every check(domain).
constexpr std::string_view kDefaultKindHex = "736561726368";

void check_namespace(std::string_view ns) {
  if (ns.empty() || ns.size() > kMaxRedisNamespaceBytes) {
    throw redis::RedisConfigError("RATE_LIMIT_NAMESPACE must be 1 to " +
                                  std::to_string(kMaxRedisNamespaceBytes) + " bytes");
  }
  for (char c : ns) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      throw redis::RedisConfigError(
          "RATE_LIMIT_NAMESPACE may hold only printable ASCII without spaces");
    }
  }
}

void check_domain(std::string_view domain) {
  if (domain.size() > kMaxRedisDomainBytes) {
    throw InvalidArgument("domain longer than " + std::to_string(kMaxRedisDomainBytes) + " bytes");
  }
}

// Shortest text that reads back as the same double; Lua's tonumber rounds correctly, so the
// script sees exactly the caller's reading.
std::string number_text(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

redis::RedisTarget make_target(const RedisRateStoreOptions& options) {
  redis::RedisTarget target = redis::parse_redis_url(options.url);
  if (options.password) {
    target.password = *options.password;
    target.has_password = true;
  }
  return target;
}

// Little-endian, whatever the host's order (the shifts into a local become one store).
void put_double(std::string& out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::array<char, 8> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  }
  out.append(bytes.data(), bytes.size());
}

// Limits the packed form carries: integers a double holds exactly.
constexpr std::int64_t kPackedLimitBound = 1'000'000'000'000'000;
bool packable(const RateLimits& limits) {
  for (const std::int64_t v : {limits.limit_interval, limits.limit_count, limits.limit_seconds}) {
    if (v < 0 || v >= kPackedLimitBound) return false;
  }
  return true;
}

// A two-rule check without a floor as the script's one packed argument: a letter for the mode
// and the clock, then the three limits and the reading as little-endian doubles. One argument
// instead of seven: each costs the server a string and a table slot, and a pattern to read.
std::string packed_check(std::string_view mode, const RateLimits& limits, bool client_clock,
                         double now) {
  char letter = mode == "check" ? 'c' : 'p';
  if (client_clock) letter = static_cast<char>(letter - 'a' + 'A');
  std::string out(1, letter);
  out.reserve(33);
  for (const double v :
       {static_cast<double>(limits.limit_interval), static_cast<double>(limits.limit_count),
        static_cast<double>(limits.limit_seconds), client_clock ? now : 0.0}) {
    put_double(out, v);
  }
  return out;
}

std::string kind_hex(std::string_view kind) {
  return kind == kDefaultVisitKind ? std::string(kDefaultKindHex) : utils::to_hex(kind);
}

// A windowed check without a floor in the script's packed form, when its numbers fit: the
// two-rule form's letter and doubles, the cost and the number of windows, then per window its
// length, count and a kind code (0 every kind, 1 the visit's, k >= 2 the k-1st other kind),
// followed by the kinds in hex, the visit's first. Three or four arguments instead of a dozen
// or more, and no number for the server to read from text.
std::optional<std::vector<std::string>> packed_windows_check(std::string_view mode,
                                                             const RateRequest& request,
                                                             bool client_clock) {
  const std::vector<RateWindowRule>& windows = request.limits.rules->windows;
  constexpr std::size_t kMaxPackedWindows = 255;
  if (!packable(request.limits) || windows.size() > kMaxPackedWindows ||
      request.visit.cost >= kPackedLimitBound) {
    return std::nullopt;
  }
  std::vector<std::string> args(2);
  args[1] = kind_hex(request.visit.kind);
  std::string out;
  out.reserve(49 + 17 * windows.size());
  out.push_back(mode == "check" ? (client_clock ? 'W' : 'w') : (client_clock ? 'V' : 'v'));
  for (const double v :
       {static_cast<double>(request.limits.limit_interval),
        static_cast<double>(request.limits.limit_count),
        static_cast<double>(request.limits.limit_seconds), client_clock ? request.now : 0.0,
        static_cast<double>(request.visit.cost), static_cast<double>(windows.size())}) {
    put_double(out, v);
  }
  std::vector<std::string_view> others;  // the windows' kinds other than the visit's
  for (const RateWindowRule& w : windows) {
    if (w.seconds >= kPackedLimitBound) return std::nullopt;
    std::size_t code = 0;
    if (w.kind == request.visit.kind) {
      code = 1;
    } else if (!w.kind.empty()) {
      const auto at = std::find(others.begin(), others.end(), std::string_view(w.kind));
      code = 2 + static_cast<std::size_t>(at - others.begin());
      if (code > 0xff) return std::nullopt;
      if (at == others.end()) {
        others.push_back(w.kind);
        args.push_back(kind_hex(w.kind));
      }
    }
    put_double(out, static_cast<double>(w.seconds));
    put_double(out, static_cast<double>(w.count));
    out.push_back(static_cast<char>(code));
  }
  args[0] = std::move(out);
  return args;
}

}  // namespace

struct RedisRateStore::Impl {
  explicit Impl(const RedisRateStoreOptions& options)
      : key_prefix(options.key_namespace + ":rl:v1:"), timeout(options.timeout) {
    redis::RedisClientOptions client_options{make_target(options), options.pool_size, options.tls};
    if (client_options.target.cluster) {
      cluster = std::make_unique<redis::RedisCluster>(std::move(client_options));
    } else {
      client = std::make_unique<redis::RedisClient>(std::move(client_options));
    }
  }

  RateReply run(std::string_view mode, const RateRequest& request);
  static RateReply finish_windowed(const RateRequest& request, RateReply reply);
  // Runs the script on the site's key (and where an earlier version kept its state).
  Reply call(std::string_view domain, const std::vector<std::string>& args);
  // The domain is the key's hash tag, so that whatever keys a site's script declares lie in
  // one cluster slot.
  std::string key_of(std::string_view domain) const {
    return key_prefix + "{" + std::string(domain) + "}";
  }
  // Where versions before the hash tag kept a site's state ("<namespace>:rl:v1:<domain>"):
  // still read (never written) where the store may have written it, so that a state stored
  // by an earlier version is found, and it expires as it always would. Not on a cluster,
  // which those versions never reached.
  std::string legacy_key_of(std::string_view domain) const {
    return key_prefix + std::string(domain);
  }
  // On the primary, or on the cluster's primary for `key`.
  Reply route(const redis::RedisClient::Operation& operation, Deadline deadline,
              std::string_view key) {
    return cluster ? cluster->run(operation, deadline, key) : client->run(operation, deadline);
  }
  const redis::RedisTarget& target() const {
    return cluster ? cluster->target() : client->target();
  }
  redis::RedisClientCounters client_counters() const {
    return cluster ? cluster->counters() : client->counters();
  }
  PenaltyResult penalize(const PenaltyRequest& request);
  Reply evaluate(redis::RedisConnection& connection, std::span<std::string_view> argv,
                 Deadline deadline);

  std::unique_ptr<redis::RedisClient> client;    // standalone, endpoint list or Sentinel
  std::unique_ptr<redis::RedisCluster> cluster;  // or a cluster
  const std::string key_prefix;
  const std::chrono::milliseconds timeout;
  std::atomic<std::uint64_t> calls{0}, failures{0}, script_reloads{0};
};

Reply RedisRateStore::Impl::evaluate(redis::RedisConnection& connection,
                                     std::span<std::string_view> argv, Deadline deadline) {
  argv[0] = "EVALSHA";
  argv[1] = redis::rate_script_sha1();
  Reply reply = connection.command(argv, deadline);
  // The script cache is empty after every restart and failover. EVAL runs the script and
  // caches it again; a pipeline could not do this, so there is none.
  if (reply->type == REDIS_REPLY_ERROR && reply_text(*reply).starts_with("NOSCRIPT")) {
    script_reloads.fetch_add(1, std::memory_order_relaxed);
    argv[0] = "EVAL";
    argv[1] = redis::rate_script();
    reply = connection.command(argv, deadline);
  }
  return reply;
}

RateReply RedisRateStore::Impl::run(std::string_view mode, const RateRequest& request) {
  // Everything is checked before anything is sent; the script checks again, since Redis
  // cannot undo a half-done script.
  check_domain(request.domain);
  const bool client_clock = request.clock == core::RateLimitClock::client;
  if (client_clock && !std::isfinite(request.now)) {
    throw InvalidArgument("clock reading is not a finite number");
  }
  const bool with_floor = mode == "check" && request.floor.has_value();
  if (with_floor && (!std::isfinite(request.floor->last_visit_time) || request.floor->count < 0)) {
    throw InvalidArgument("floor state is not a visit time and a count");
  }
  validate_visit(request.visit);
  if (request.limits.has_windows()) {
    // Rules made by make_rate_rules() pass; anything else is checked here before it is sent.
    validate_rate_windows(request.limits.rules->windows);
  }
  // A visit of cost 1 with no floor and no windows: what the script's shortcut takes, packed.
  if (request.visit.cost == 1 && !request.limits.has_windows() && !with_floor &&
      packable(request.limits)) {
    return parse_rate_reply(
        *call(request.domain, {packed_check(mode, request.limits, client_clock, request.now)}));
  }
  if (request.limits.has_windows() && !with_floor) {
    if (auto packed = packed_windows_check(mode, request, client_clock)) {
      return finish_windowed(request, parse_rate_reply(*call(request.domain, *packed)));
    }
  }
  std::vector<std::string> args = {
      std::string(mode),
      std::to_string(request.limits.limit_interval),
      std::to_string(request.limits.limit_count),
      std::to_string(request.limits.limit_seconds),
      client_clock ? number_text(request.now) : std::string(),
      with_floor ? number_text(request.floor->last_visit_time) : std::string(),
      with_floor ? std::to_string(request.floor->count) : std::string(),
      kind_hex(request.visit.kind),
      std::to_string(request.visit.cost),
      with_floor && request.floor_history != nullptr ? encode_history_text(*request.floor_history)
                                                     : std::string(),
      std::to_string(request.limits.has_windows() ? request.limits.rules->windows.size() : 0)};
  // Else with no floor history and no windows: the kind, cost, floor history and windows go
  // unsaid.
  if (args[8] == "1" && args[9].empty() && args[10] == "0") {
    args.resize(7);
  } else if (request.limits.has_windows()) {
    for (const RateWindowRule& w : request.limits.rules->windows) {
      args.push_back(std::to_string(w.seconds));
      args.push_back(std::to_string(w.count));
      args.push_back(w.kind.empty() ? std::string("-") : utils::to_hex(w.kind));
    }
  }
  return finish_windowed(request, parse_rate_reply(*call(request.domain, args)));
}

// Which window refused and which visit frees it follow from the state the script judged, which
// a refusal left as it was.
RateReply RedisRateStore::Impl::finish_windowed(const RateRequest& request, RateReply reply) {
  if (reply.refused_by == RateRule::window) {
    RateHistory scratch = reply.history;
    const VisitDecision d =
        decide_visit(request.limits, reply.state, scratch, reply.now, request.visit);
    reply.window = d.window;
    reply.frees_visit = d.frees_visit;
  }
  return reply;
}

Reply RedisRateStore::Impl::call(std::string_view domain, const std::vector<std::string>& args) {
  const Deadline deadline = redis::SteadyClock::now() + timeout;
  const std::string key = key_of(domain);
  const std::string legacy_key = legacy_key_of(domain);
  std::vector<std::string_view> argv;
  argv.reserve(5 + args.size());
  argv.push_back("");  // EVALSHA or EVAL and the script: evaluate() fills them in
  argv.push_back("");
  argv.push_back(cluster ? "1" : "2");
  argv.push_back(key);
  if (!cluster) argv.push_back(legacy_key);
  argv.insert(argv.end(), args.begin(), args.end());
  calls.fetch_add(1, std::memory_order_relaxed);
  std::string where;  // named only for an error reply
  try {
    Reply reply = route(
        [&](redis::RedisConnection& connection, Deadline until) {
          Reply answer = evaluate(connection, argv, until);
          if (answer->type == REDIS_REPLY_ERROR) where = connection.endpoint().describe();
          return answer;
        },
        deadline, key);
    if (reply->type == REDIS_REPLY_ERROR) {
      throw RateStoreUnavailable("redis at " + where + ": " + std::string(reply_text(*reply)));
    }
    return reply;
  } catch (const redis::RedisIoError& e) {
    failures.fetch_add(1, std::memory_order_relaxed);
    throw RateStoreUnavailable(e.what());
  } catch (const RateStoreUnavailable&) {
    failures.fetch_add(1, std::memory_order_relaxed);
    throw;
  }
}

PenaltyResult RedisRateStore::Impl::penalize(const PenaltyRequest& request) {
  check_domain(request.domain);
  const bool client_clock = request.clock == core::RateLimitClock::client;
  if ((client_clock && !std::isfinite(request.now)) || std::isnan(request.until)) {
    throw InvalidArgument("clock reading or pause end is not a number");
  }
  const std::string reason = pause_reason_text(request.reason);
  // An end beyond any double text the script reads is no later than the cap of a pause.
  const double until = std::isfinite(request.until) ? request.until : 0;
  const std::vector<std::string> args = {"penalize",
                                         "",
                                         "",
                                         "",
                                         client_clock ? number_text(request.now) : std::string(),
                                         number_text(until),
                                         reason.empty() ? std::string("-") : utils::to_hex(reason),
                                         std::to_string(request.escalation.first_seconds),
                                         std::to_string(request.escalation.factor),
                                         std::to_string(request.escalation.max_seconds)};
  double now = 0;
  PenaltyResult result = parse_penalty_reply(*call(request.domain, args), now);
  if (!(until > now)) {
    result.why_none = "the pause asked for ends at or before now";
  }
  return result;
}

RedisRateStore::RedisRateStore(const RedisRateStoreOptions& options) {
  check_namespace(options.key_namespace);
  if (options.timeout.count() <= 0 || options.timeout > kMaxTimeout) {
    throw redis::RedisConfigError("RATE_LIMIT_TIMEOUT_MS must be from 1 to " +
                                  std::to_string(kMaxTimeout.count()));
  }
  impl_ = std::make_unique<Impl>(options);
}

RedisRateStore::~RedisRateStore() = default;

RateReply RedisRateStore::check(const RateRequest& request) { return impl_->run("check", request); }

RateReply RedisRateStore::peek(const RateRequest& request) { return impl_->run("peek", request); }

PenaltyResult RedisRateStore::penalize(const PenaltyRequest& request) {
  return impl_->penalize(request);
}

void RedisRateStore::reset(std::string_view domain) {
  check_domain(domain);
  const std::string key = impl_->key_of(domain);
  const std::string legacy_key = impl_->legacy_key_of(domain);
  // The state an earlier version kept goes too, or the next check would read it back.
  std::vector<std::string_view> argv = {"DEL", key};
  if (!impl_->cluster) argv.push_back(legacy_key);
  try {
    Reply reply = impl_->route([&](redis::RedisConnection& connection,
                                   Deadline until) { return connection.command(argv, until); },
                               redis::SteadyClock::now() + impl_->timeout, key);
    if (reply->type == REDIS_REPLY_ERROR) {
      throw RateStoreUnavailable("redis: " + std::string(reply_text(*reply)));
    }
  } catch (const redis::RedisIoError& e) {
    throw RateStoreUnavailable(e.what());
  }
}

void RedisRateStore::ping() {
  try {
    Reply reply = impl_->route(
        [](redis::RedisConnection& connection, Deadline until) {
          const std::string_view argv[] = {"PING"};
          return connection.command(argv, until);
        },
        redis::SteadyClock::now() + impl_->timeout, "");
    if (reply->type == REDIS_REPLY_ERROR) {
      throw RateStoreUnavailable("redis: " + std::string(reply_text(*reply)));
    }
  } catch (const redis::RedisIoError& e) {
    throw RateStoreUnavailable(e.what());
  }
}

RedisStoreCounters RedisRateStore::redis_counters() const {
  const redis::RedisClientCounters c = impl_->client_counters();
  return {impl_->calls.load(std::memory_order_relaxed),
          impl_->failures.load(std::memory_order_relaxed),
          impl_->script_reloads.load(std::memory_order_relaxed),
          c.connects,
          c.reconnects,
          c.rediscoveries};
}

RateStoreCounters RedisRateStore::counters() const {
  const RedisStoreCounters c = redis_counters();
  return {c.reconnects, c.script_reloads};
}

std::string RedisRateStore::describe() const {
  const redis::RedisTarget& t = impl_->target();
  std::string text = t.uses_sentinel() ? "sentinels " : t.cluster ? "redis cluster " : "redis ";
  for (std::size_t i = 0; i < t.endpoints.size(); ++i) {
    if (i != 0) text += ",";
    text += t.endpoints[i].describe();
  }
  if (t.uses_sentinel()) text += " master " + t.master_name;
  return text + " db " + std::to_string(t.db);
}

}  // namespace siteshelper::helper::sites
