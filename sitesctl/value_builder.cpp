/*
 * Turns a flat stream of parser events into one nested value, with a stack of open containers in
 * place of recursion. The caller sets the position with at() and then sends an event; scalars,
 * aliases and closed containers all end in put(), which hands the node to the innermost open
 * container or makes it the root. Costs are charged before a node is stored, and each open
 * container also sums its own total for later aliases.
 */
#include "value_builder.h"

#include <utility>

#include "commands.h"

namespace sitesctl {

using siteshelper::utils::Expansion;
using siteshelper::utils::ExpansionError;
using siteshelper::utils::Value;

ValueBuilder::ValueBuilder(const std::string& source, siteshelper::utils::ExpansionLimits limits)
    : source_(source), budget_(limits) {}

std::string ValueBuilder::where(Place place) const {
  if (place.line == 0) return source_;
  return source_ + ":" + std::to_string(place.line) + ":" + std::to_string(place.column);
}

void ValueBuilder::fail_at(Place place, const std::string& why) const {
  throw CommandError(where(place) + ": " + why);
}

void ValueBuilder::fail(const std::string& why) const { fail_at({line_, column_}, why); }

void ValueBuilder::charge(const Expansion& part) {
  if (!budget_.try_charge(part)) {
    try {
      budget_.fail(where({line_, column_}));
    } catch (const ExpansionError& e) {
      throw CommandError(e.what());
    }
  }
}

void ValueBuilder::remember(Anchor anchor, const Value& value, const Expansion& total, bool done) {
  if (anchor == 0) return;
  // Anchor numbers index the table directly, so slot 0 stays unused and skipped numbers stay
  // undefined.
  if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
  anchors_[anchor] = Anchored{value, total, true, done};
}

void ValueBuilder::scalar(Value value, Anchor anchor) {
  const Expansion own = siteshelper::utils::own_expansion(value);
  charge(own);
  remember(anchor, value, own, true);
  put(std::move(value), own, {line_, column_});
}

void ValueBuilder::start(Kind kind, Anchor anchor) {
  // The new container is not on the stack yet, so exactly kMaxDepth levels pass and the next one
  // is refused.
  if (open_.size() >= kMaxDepth)
    fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  const Expansion own = Expansion::scalar();
  charge(own);
  Value container = kind == Kind::kList   ? Value::new_list()
                    : kind == Kind::kDict ? Value::new_dict()
                                          : Value::new_set();
  remember(anchor, container, own, false);
  open_.push_back(Open{std::move(container), kind, anchor, {line_, column_}, own, {}, {}});
}

void ValueBuilder::end() {
  Open done = std::move(open_.back());
  open_.pop_back();
  if (done.key) fail_at(done.key_place, "a mapping key has no value");
  // The entry made by start() held only the container's own cost. For a list of three scalars the
  // total is now that cost plus the three scalars', and an alias is charged the whole sum.
  if (done.anchor != 0) anchors_[done.anchor] = Anchored{done.value, done.total, true, true};
  put(std::move(done.value), done.total, done.place);
}

void ValueBuilder::alias(Anchor anchor) {
  if (anchor == 0 || anchor >= anchors_.size() || !anchors_[anchor].defined) {
    fail("an alias names no anchor");
  }
  const Anchored& target = anchors_[anchor];
  if (!target.done) fail("an alias refers to a node that contains it");
  // Copied out first: put() may store a new anchor and move the table.
  const Value value = target.value;
  const Expansion total = target.total;
  charge(total);
  put(value, total, {line_, column_});
}

// Adds the cost to the parent's total but not to the budget, which the event methods have already
// charged.
void ValueBuilder::put(Value value, const Expansion& total, Place place) {
  if (open_.empty()) {
    root_ = std::move(value);
    has_root_ = true;
    return;
  }
  Open& parent = open_.back();
  parent.total += total;
  if (parent.kind == Kind::kList) {
    parent.value.as_list().push_back(std::move(value));
    return;
  }
  if (!parent.key) {
    const bool is_set = parent.kind == Kind::kSet;
    if (!value.is_hashable()) {
      fail_at(place, std::string(is_set ? "a !!set item" : "a mapping key") +
                         " must be a scalar, not a " + value.type_name());
    }
    if (is_set ? parent.value.as_set().contains(value) : parent.value.as_dict().contains(value)) {
      fail_at(place, is_set ? "duplicate !!set item" : "duplicate key " + value.repr(80));
    }
    parent.key = std::move(value);
    parent.key_place = place;
    return;
  }
  if (parent.kind == Kind::kSet) {
    if (!value.is_none()) fail_at(place, "a !!set entry must have no value");
    parent.value.as_set().add(std::move(*parent.key));
  } else {
    parent.value.as_dict().set(std::move(*parent.key), std::move(value));
  }
  // Moving out of an optional leaves it engaged; without this reset the next key would be taken
  // for a value.
  parent.key.reset();
}

}  // namespace sitesctl
