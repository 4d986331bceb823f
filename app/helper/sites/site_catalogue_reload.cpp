// A catalogue that replaces another (SitesHelper::reload()): the definitions a host already
// holds and whose content did not change stay the objects it holds.
#include <string>
#include <utility>
#include <vector>

#include "app/helper/sites/site_catalogue.h"

namespace siteshelper::helper::sites {

SiteCatalogue::SiteCatalogue(std::string plaintext, const SiteCatalogue& previous)
    : SiteCatalogue(std::move(plaintext), previous.mutex_owner_) {
  keep_unchanged(previous);
}

std::vector<bool> SiteCatalogue::same_as(const SiteCatalogue& previous,
                                         const std::vector<std::string>& domains) const {
  std::vector<bool> same(domains.size(), false);
  if (!stream_ || !previous.stream_) return same;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<std::size_t> where;
  for (std::size_t k = 0; k < domains.size(); ++k) {
    const Slot* here = map_.find(domains[k]);
    const Slot* there = previous.map_.find(domains[k]);
    if (here == nullptr || there == nullptr) continue;
    pairs.emplace_back(here->index, there->index);
    where.push_back(k);
  }
  // As in keep_unchanged(): a hand-out may load previous's stream whole meanwhile.
  utils::MutexLock lock(previous.mutex_);
  if (lock.held_at_fork()) previous.forget_built();
  const std::vector<bool> found = same_definitions(*stream_, *previous.stream_, pairs);
  for (std::size_t n = 0; n < where.size(); ++n) same[where[n]] = found[n];
  return same;
}

void SiteCatalogue::keep_unchanged(const SiteCatalogue& previous) {
  if (!stream_ || !previous.stream_) return;
  struct Candidate {
    Slot* slot;
    std::size_t previous_index;
    Indexer built;
  };
  std::vector<Candidate> candidates;
  // Only what previous has built can be held by anyone. Its lock (the one this catalogue
  // shares) is held throughout: a hand-out may load previous's stream whole meanwhile, which
  // changes what the comparison reads.
  utils::MutexLock lock(previous.mutex_);
  if (lock.held_at_fork()) previous.forget_built();
  for (const auto& entry : map_) {
    const Slot* before = previous.map_.find(entry.key);
    if (before == nullptr || !before->built) continue;
    candidates.push_back({map_.find(entry.key), before->index, before->built});
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(candidates.size());
  for (const Candidate& c : candidates) pairs.emplace_back(c.slot->index, c.previous_index);
  const std::vector<bool> same = same_definitions(*stream_, *previous.stream_, pairs);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (same[i]) candidates[i].slot->built = std::move(candidates[i].built);
  }
}

}  // namespace siteshelper::helper::sites
