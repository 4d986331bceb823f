// Builds one Value from the events of a streaming parser (YAML or JSON), without recursion
// and within an expansion budget.
//
// A YAML alias stands for the node its anchor named: the builder hands out that same Value
// again (the pickle writer then keeps it shared through its memo), and charges the budget
// with everything the node expands to, so that a small file of nested aliases is refused
// as soon as its copied size would pass a limit, long before anything is copied.
//
// Mappings take their entries as alternating key and value events. Keys must be hashable
// and unique; a set (YAML's !!set) takes keys whose values are null.
#ifndef SITESCTL_VALUE_BUILDER_H_
#define SITESCTL_VALUE_BUILDER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/data_limits.h"
#include "app/utils/expansion_budget.h"
#include "app/utils/value/value.h"

namespace sitesctl {

class ValueBuilder {
 public:
  // Anchors are numbered from 1 by the parser; 0 means none.
  using Anchor = std::size_t;
  enum class Kind { kList, kDict, kSet };

  // Containers nested deeper than this are refused (the top level is depth 1): the pickle
  // writer refuses deeper values, so nothing deeper could be packed anyway.
  static constexpr std::size_t kMaxDepth = siteshelper::utils::kMaxNestingDepth;

  ValueBuilder(const std::string& source, siteshelper::utils::ExpansionLimits limits = {});

  // Where the next event starts, 1-based; line 0 leaves places out of messages.
  void at(std::size_t line, std::size_t column) {
    line_ = line;
    column_ = column;
  }

  void scalar(siteshelper::utils::Value value, Anchor anchor = 0);
  void start(Kind kind, Anchor anchor = 0);
  void end();
  void alias(Anchor anchor);

  // The root, once its last event is in.
  bool complete() const { return open_.empty() && has_root_; }
  siteshelper::utils::Value take() { return std::move(root_); }

  // Throws CommandError "<source>:<line>:<column>: <why>" for the current event.
  [[noreturn]] void fail(const std::string& why) const;

 private:
  struct Place {
    std::size_t line = 0;
    std::size_t column = 0;
  };
  struct Open {
    siteshelper::utils::Value value;
    Kind kind;
    Anchor anchor;
    Place place;                                   // where it started
    siteshelper::utils::Expansion total;           // with everything put in so far
    std::optional<siteshelper::utils::Value> key;  // of the entry awaiting its value
    Place key_place;                               // where that key started
  };
  struct Anchored {
    siteshelper::utils::Value value;
    siteshelper::utils::Expansion total;
    bool defined = false;
    bool done = false;  // false while the node is still open
  };

  void put(siteshelper::utils::Value value, const siteshelper::utils::Expansion& total,
           Place place);
  void charge(const siteshelper::utils::Expansion& part);
  void remember(Anchor anchor, const siteshelper::utils::Value& value,
                const siteshelper::utils::Expansion& total, bool done);
  std::string where(Place place) const;
  [[noreturn]] void fail_at(Place place, const std::string& why) const;

  const std::string& source_;
  siteshelper::utils::ExpansionBudget budget_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::vector<Open> open_;
  std::vector<Anchored> anchors_;  // by anchor number
  siteshelper::utils::Value root_;
  bool has_root_ = false;
};

}  // namespace sitesctl

#endif  // SITESCTL_VALUE_BUILDER_H_
