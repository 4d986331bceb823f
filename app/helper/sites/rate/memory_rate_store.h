// A state store in this process's memory: the limiters' own behaviour behind the store
// interface, for tools and tests that run one trace through any backend, and for a host that
// wants several helpers of one process to share their counts. Nothing outlives the process.
//
// Domains are spread over a few independently locked shards, so checks of different domains
// seldom wait for each other. Thread-safe. A child after fork() keeps the counts it inherited,
// except those of a shard another thread was changing at the fork, which start afresh.
#ifndef SITESHELPER_HELPER_SITES_RATE_MEMORY_RATE_STORE_H_
#define SITESHELPER_HELPER_SITES_RATE_MEMORY_RATE_STORE_H_

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/helper/sites/rate/rate_store.h"
#include "app/utils/mutex.h"

namespace siteshelper::helper::sites {

class MemoryRateStore final : public RateStateStore {
 public:
  RateReply check(const RateRequest& request) override;
  RateReply peek(const RateRequest& request) override;
  PenaltyResult penalize(const PenaltyRequest& request) override;
  void reset(std::string_view domain) override;
  std::string_view backend() const noexcept override { return "memory"; }
  bool shared() const noexcept override { return false; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct Entry {
    RateState state;
    RateHistory history;
  };
  using States = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
  struct Shard {
    utils::Mutex mutex;
    States states SITES_GUARDED_BY(mutex);
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_of(std::string_view domain) { return shards_[Hash{}(domain) % kShards]; }
  // The shard's states, held by `lock`.
  static States& states_of(Shard& shard, utils::MutexLock& lock) SITES_REQUIRES(shard.mutex);

  std::array<Shard, kShards> shards_;
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_MEMORY_RATE_STORE_H_
