// A map from domain to V for tables that are filled once and then only read, as the
// sites helper's definitions map and limiter registry are.
//
// Lookups are the hot path of every rate check, so the table is open addressing over a
// power-of-two index (a mask, not a division) with the full hash kept beside each entry, so
// a probe compares strings only when the hashes agree. Entries keep insertion order.
//
// Not thread-safe for writes; concurrent find() calls on a table no one writes are fine.
#ifndef SITESHELPER_HELPER_SITES_DOMAIN_MAP_H_
#define SITESHELPER_HELPER_SITES_DOMAIN_MAP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace siteshelper::helper::sites {

template <typename V>
class DomainMap {
 public:
  struct Entry {
    std::string key;
    V value;
    std::size_t hash;
  };

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  // Stores `value` under `key`, replacing the value of an existing key in its place.
  V& insert_or_assign(std::string key, V value) {
    const std::size_t h = hash(key);
    if (Entry* e = locate(key, h)) {
      e->value = std::move(value);
      return e->value;
    }
    entries_.push_back(Entry{std::move(key), std::move(value), h});
    // Keep the index at most half full, so probe runs stay short.
    if (entries_.size() * 2 > index_.size()) {
      rebuild(index_.empty() ? kMinIndexSize : index_.size() * 2);
    } else {
      place(entries_.size() - 1);
    }
    return entries_.back().value;
  }

  V* find(std::string_view key) noexcept {
    Entry* e = locate(key, hash(key));
    return e != nullptr ? &e->value : nullptr;
  }
  const V* find(std::string_view key) const noexcept {
    return const_cast<DomainMap*>(this)->find(key);
  }

 private:
  static constexpr std::size_t kMinIndexSize = 16;

  static std::size_t hash(std::string_view key) noexcept {
    return std::hash<std::string_view>{}(key);
  }

  Entry* locate(std::string_view key, std::size_t h) noexcept {
    if (index_.empty()) return nullptr;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = index_[i];
      if (slot == 0) return nullptr;
      Entry& e = entries_[slot - 1];
      if (e.hash == h && e.key == key) return &e;
    }
  }

  void place(std::size_t position) {
    const std::size_t mask = index_.size() - 1;
    std::size_t i = entries_[position].hash & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = static_cast<std::uint32_t>(position + 1);
  }

  void rebuild(std::size_t index_size) {
    index_.assign(index_size, 0);
    for (std::size_t p = 0; p < entries_.size(); ++p) place(p);
  }

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> index_;  // 0: empty; else position in entries_ plus one
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_DOMAIN_MAP_H_
