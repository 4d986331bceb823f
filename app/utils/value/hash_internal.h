// Hash functions shared by the value model's sources and the pickle reader.
#ifndef SITESHELPER_UTILS_VALUE_HASH_INTERNAL_H_
#define SITESHELPER_UTILS_VALUE_HASH_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/utils/value/value.h"

namespace siteshelper::utils::detail {

// The hash of str (and, with another seed, bytes) values: seeded once per process so that
// keys chosen by a stream cannot be made to collide on purpose.
std::size_t text_hash(std::string_view s) noexcept;
std::size_t bytes_hash(std::string_view s) noexcept;

// The seed that Dict and Set mix into every hash before it picks a slot of their index.
std::uint64_t index_seed() noexcept;

// A tuple hash slot holding this value means "unhashable"; Python's tuple hash never
// produces it.
constexpr std::size_t kUnhashable = SIZE_MAX;

// CPython's tuple hash and an order-independent frozenset hash over the items' hashes.
std::size_t tuple_hash(const std::vector<Value>& items);
std::size_t frozenset_hash(const std::vector<Value>& items);

}  // namespace siteshelper::utils::detail

#endif  // SITESHELPER_UTILS_VALUE_HASH_INTERNAL_H_
