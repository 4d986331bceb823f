// Replies from a Redis server (or something posing as one): the protocol reader with its
// array limit, then the rate script's reply reader and the cluster's readers (CLUSTER SLOTS,
// MOVED and ASK), must not crash or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "app/helper/sites/rate/redis/redis_cluster_internal.h"
#include "app/helper/sites/rate/redis/redis_connection_internal.h"
#include "app/helper/sites/rate/redis/redis_rate_reply_internal.h"

using namespace siteshelper::helper::sites;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  redisReader* reader = redis::make_limited_reader();
  if (redisReaderFeed(reader, reinterpret_cast<const char*>(data), size) == REDIS_OK) {
    for (int i = 0; i < 64; ++i) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader, &reply) != REDIS_OK || reply == nullptr) break;
      redis::Reply owned(static_cast<redisReply*>(reply));
      try {
        const RateReply r = parse_rate_reply(*owned);
        if (r.state.count < 0) __builtin_trap();
      } catch (const RateStoreUnavailable&) {
      }
      try {
        double now = 0;
        parse_penalty_reply(*owned, now);
      } catch (const RateStoreUnavailable&) {
      }
      const redis::RedisEndpoint asked{false, "127.0.0.1", 7000, "", false};
      if (const auto ranges = redis::parse_cluster_slots(*owned, asked, false)) {
        for (const redis::SlotRange& range : *ranges) {
          if (range.first < 0 || range.last >= redis::kClusterSlots || range.first > range.last) {
            __builtin_trap();
          }
        }
      }
      if (owned->type == REDIS_REPLY_ERROR) {
        const auto redirect = redis::parse_cluster_redirect(redis::reply_text(*owned), false);
        if (redirect && (redirect->slot < 0 || redirect->slot >= redis::kClusterSlots)) {
          __builtin_trap();
        }
      }
    }
  }
  redisReaderFree(reader);
  return 0;
}
