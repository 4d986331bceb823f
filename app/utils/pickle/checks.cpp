// What the reader checks once the stream has ended.
#include "app/utils/pickle/reader_internal.h"

namespace siteshelper::utils::pickle::internal {

Value Reader::finish() {
  if (pos_ != data_.size()) {
    fail(count(data_.size() - pos_, "byte") + " follow STOP");
  }
  if (!marks_.empty()) fail("a MARK is left open at STOP");
  if (stack_.empty()) fail("no value at STOP");
  if (stack_.size() > 1) fail(count(stack_.size(), "value") + " left on the stack at STOP");
  const Item& top = stack_.back();
  const Value& root = top.value;
  if (top.flags & kToken) fail("the stream holds only a name");
  if (top.flags & kMeta) fail("the stream holds only YAML metadata");
  if (shared_ || limits_.expansion.max_values < values_built_) {
    check_shared(root);
  } else if (top.flags & kTainted) {
    fail("YAML metadata outside the state of a BUILD");
  }
  // The caller's reference, the one that counts (the stack's is borrowed).
  Value result = root;
  stack_.clear();
  return result;
}

// The final walk for values with shared parts (see the top of this file). Shared nodes are
// visited once and their results kept. A node met again while it is on the current path
// closes a cycle: that reference counts as one value and adds no height, as a cycle has
// no bottom to measure. Sizes are measured in values and in bytes, as the expansion budget
// counts them.
void Reader::check_shared(const Value& root) {
  struct Info {
    Expansion expanded;
    std::size_t height;
    bool on_path = true;  // entered and not yet left
  };
  struct Frame {
    Node* node;
    std::size_t next = 0;
    Expansion expanded = Expansion::scalar();
    std::size_t height = 1;
  };
  std::unordered_map<const Node*, Info> done;
  std::vector<Frame> path;
  auto child_at = [](Node* n, std::size_t i) -> const Value* {
    switch (n->type) {
      case Type::kList:
      case Type::kTuple: {
        auto& items = ValueAccess::items(*static_cast<List*>(n));
        return i < items.size() ? &items[i] : nullptr;
      }
      case Type::kSet:
      case Type::kFrozenSet: {
        auto& items = ValueAccess::items(*static_cast<Set*>(n));
        return i < items.size() ? &items[i] : nullptr;
      }
      case Type::kDict: {
        auto& entries = ValueAccess::entries(*static_cast<Dict*>(n));
        if (i / 2 >= entries.size()) return nullptr;
        return i % 2 == 0 ? &entries[i / 2].key : &entries[i / 2].value;
      }
      default:
        return nullptr;
    }
  };
  const ExpansionBudget budget(limits_.expansion);
  auto check = [&](const Expansion& e) {
    if (budget.fits(e)) return;
    fail_expansion(e.values > limits_.expansion.max_values ? ExpansionLimit::kValues
                                                           : ExpansionLimit::kBytes);
  };
  // Only a container handed out twice can be met again, so only those are remembered.
  auto enter = [&](Node* n) {
    if (is_meta(n)) fail("YAML metadata outside the state of a BUILD");
    if (aliased_nodes_.count(n) != 0) done.emplace(n, Info{});
    path.push_back(Frame{n});
  };
  Node* r = ValueAccess::node(root);
  if (!is_container(r)) return;
  enter(r);
  while (!path.empty()) {
    Frame& f = path.back();
    const Value* child = child_at(f.node, f.next++);
    if (child == nullptr) {
      Frame finished = f;
      path.pop_back();
      if (finished.height > max_depth_) {
        fail("containers nested deeper than " + std::to_string(max_depth_) + " levels");
      }
      if (auto it = done.find(finished.node); it != done.end()) {
        it->second = Info{finished.expanded, finished.height, false};
      }
      if (!path.empty()) {
        Frame& parent = path.back();
        parent.expanded += finished.expanded;
        parent.height = std::max(parent.height, finished.height + 1);
        check(parent.expanded);
      }
      continue;
    }
    Node* c = ValueAccess::node(*child);
    if (!is_container(c)) {
      f.expanded += Expansion::scalar(c == nullptr ? 0 : content_bytes(c));
      check(f.expanded);
      continue;
    }
    if (auto it = done.find(c); it != done.end()) {
      if (it->second.on_path) {
        f.expanded += Expansion::scalar();
        check(f.expanded);
        continue;
      }
      f.expanded += it->second.expanded;
      f.height = std::max(f.height, it->second.height + 1);
      check(f.expanded);
    } else {
      enter(c);
    }
  }
}

}  // namespace siteshelper::utils::pickle::internal
