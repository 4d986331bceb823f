#include "app/utils/expansion_budget.h"

#include <atomic>
#include <unordered_map>
#include <vector>

#include "app/utils/value/value.h"

namespace siteshelper::utils {

namespace {

std::string describe(ExpansionLimit which, std::uint64_t limit) {
  const std::string what =
      which == ExpansionLimit::kValues ? " values" : " bytes of text, byte strings and integers";
  return "the data would expand to more than " + std::to_string(limit) + what + " (limit " +
         std::string(ExpansionError::limit_name(which)) +
         "), counting each shared part every time it appears";
}

std::string message(ExpansionLimit which, std::uint64_t limit, const std::string& where) {
  return where.empty() ? describe(which, limit) : where + ": " + describe(which, limit);
}

// The bytes a scalar holds; containers hold none of their own.
std::uint64_t content_bytes(const Value& v) {
  switch (v.type()) {
    case Type::kStr:
      return v.as_str().size();
    case Type::kBytes:
    case Type::kByteArray:
      return v.as_bytes().size();
    case Type::kInt:
      return v.is_big_int() ? Expansion::big_int_bytes(v.as_big_int().bit_length()) : 0;
    default:
      return 0;
  }
}

// The container a value is, as an identity for the walk; null for scalars.
const detail::Node* container_of(const Value& v) noexcept {
  if (const List* list = v.list_ptr()) return list;
  if (const Dict* dict = v.dict_ptr()) return dict;
  if (const Set* set = v.set_ptr()) return set;
  return nullptr;
}

// Only a container referenced more than once can be met again (by another path, or as a
// cycle through itself), so only those are remembered: a hash map entry for every container
// would cost more than the walk. A loaded container has no count of its own (its load
// counts for all of them), so it may always be.
bool may_be_met_again(const detail::Node* container) noexcept {
  std::uint32_t refs = container->refs.load(std::memory_order_relaxed);
  return (refs & detail::kArenaNode) != 0 || refs > 1;
}

// The i-th child of a container (dict keys and values alternate); null past the end.
const Value* child_at(const Value& v, std::size_t i) noexcept {
  if (const List* list = v.list_ptr()) return i < list->size() ? &(*list)[i] : nullptr;
  if (const Set* set = v.set_ptr()) return i < set->size() ? &set->items()[i] : nullptr;
  const auto& entries = v.dict_ptr()->entries();
  if (i / 2 >= entries.size()) return nullptr;
  return i % 2 == 0 ? &entries[i / 2].key : &entries[i / 2].value;
}

}  // namespace

ExpansionError::ExpansionError(ExpansionLimit which, std::uint64_t limit, std::string where)
    : RuntimeError(message(which, limit, where)),
      which_(which),
      limit_(limit),
      where_(std::move(where)) {}

std::string ExpansionError::reason() const { return describe(which_, limit_); }

std::string_view ExpansionError::limit_name(ExpansionLimit which) noexcept {
  return which == ExpansionLimit::kValues ? "max_values" : "max_bytes";
}

void ExpansionBudget::fail(std::string where) const {
  if (used_.bytes > limits_.max_bytes && used_.values <= limits_.max_values) {
    throw ExpansionError(ExpansionLimit::kBytes, limits_.max_bytes, std::move(where));
  }
  throw ExpansionError(ExpansionLimit::kValues, limits_.max_values, std::move(where));
}

Expansion own_expansion(const Value& value) { return Expansion::scalar(content_bytes(value)); }

Expansion charge_expanded(const Value& root, ExpansionBudget& budget, std::string_view where) {
  struct Measured {
    Expansion total;
    bool done = false;  // false while the container is on the current path
  };
  struct Frame {
    const Value* value;
    const detail::Node* container;
    bool remembered;  // in `measured`
    std::size_t next = 0;
    Expansion total = Expansion::scalar();
  };
  const detail::Node* root_container = container_of(root);
  if (root_container == nullptr) {
    const Expansion part = own_expansion(root);
    budget.charge(part, where);
    return part;
  }
  const Expansion before = budget.used();
  const auto check = [&](const Expansion& part) {
    if (!budget.fits(before + part)) {
      ExpansionBudget spent = budget;
      (void)spent.try_charge(part);
      spent.fail(std::string(where));
    }
  };
  std::unordered_map<const detail::Node*, Measured> measured;
  std::vector<Frame> path;
  measured[root_container] = {};
  path.push_back(Frame{&root, root_container, true});
  Expansion result;
  while (!path.empty()) {
    Frame& frame = path.back();
    const Value* child = child_at(*frame.value, frame.next++);
    if (child == nullptr) {
      const Frame finished = frame;
      path.pop_back();
      if (finished.remembered) measured[finished.container] = {finished.total, true};
      if (path.empty()) {
        result = finished.total;
      } else {
        path.back().total += finished.total;
        check(path.back().total);
      }
      continue;
    }
    const detail::Node* container = container_of(*child);
    if (container == nullptr) {
      frame.total += own_expansion(*child);
      check(frame.total);
      continue;
    }
    if (!may_be_met_again(container)) {
      path.push_back(Frame{child, container, false});
      continue;
    }
    const auto [it, fresh] = measured.try_emplace(container);
    if (fresh) {
      path.push_back(Frame{child, container, true});
      continue;
    }
    if (!it->second.done) {
      // A value that contains itself expands without end.
      budget.fail(std::string(where) + " (the value contains itself)");
    }
    frame.total += it->second.total;
    check(frame.total);
  }
  budget.charge(result, where);
  return result;
}

}  // namespace siteshelper::utils
