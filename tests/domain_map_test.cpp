#include "app/helper/sites/domain_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using siteshelper::helper::sites::DomainMap;

std::string domain(int i) { return "site" + std::to_string(i) + ".example.org"; }

std::vector<std::string> keys_in_order(const DomainMap<int>& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.key);
  return keys;
}

// Every key stays findable across each growth of the index (the first at 9 entries, then at
// every doubling), and keys never inserted are not found: a probe must stop at an empty slot
// however full the index is just before it grows.
TEST(DomainMap, FindsEveryKeyAfterEachInsertAndNoOther) {
  DomainMap<int> map;
  EXPECT_EQ(map.find("anything"), nullptr);
  for (int n = 0; n < 600; ++n) {
    map.insert_or_assign(domain(n), n);
    ASSERT_EQ(map.size(), static_cast<std::size_t>(n + 1));
    for (int i = 0; i <= n; ++i) {
      const int* value = map.find(domain(i));
      ASSERT_NE(value, nullptr) << domain(i) << " after " << n + 1 << " inserts";
      ASSERT_EQ(*value, i);
    }
    ASSERT_EQ(map.find(domain(n + 1)), nullptr);
    ASSERT_EQ(map.find(domain(n) + "."), nullptr);
  }
}

TEST(DomainMap, ReplacingKeepsThePlaceAndInsertionOrderSurvivesGrowth) {
  DomainMap<int> map;
  std::vector<std::string> order;
  for (int i = 0; i < 40; ++i) {
    map.insert_or_assign(domain(i), i);
    order.push_back(domain(i));
  }
  int& replaced = map.insert_or_assign(domain(3), 300);
  EXPECT_EQ(replaced, 300);
  EXPECT_EQ(&replaced, map.find(domain(3)));
  EXPECT_EQ(map.size(), 40u);
  EXPECT_EQ(keys_in_order(map), order);
  const DomainMap<int>& read_only = map;
  ASSERT_NE(read_only.find(domain(3)), nullptr);
  EXPECT_EQ(*read_only.find(domain(3)), 300);
}

// Lookups compare whole keys: the empty key, a prefix, a key differing only in case, and a
// key with an embedded NUL are all different domains.
TEST(DomainMap, KeysAreComparedWhole) {
  DomainMap<std::unique_ptr<int>> map;  // move-only values, as the limiter registry holds
  const std::string with_nul("a.org\0b", 7);
  map.insert_or_assign("", std::make_unique<int>(1));
  map.insert_or_assign("a.org", std::make_unique<int>(2));
  map.insert_or_assign(with_nul, std::make_unique<int>(3));
  EXPECT_EQ(**map.find(""), 1);
  EXPECT_EQ(**map.find("a.org"), 2);
  EXPECT_EQ(**map.find(with_nul), 3);
  EXPECT_EQ(map.find("a.or"), nullptr);
  EXPECT_EQ(map.find("A.org"), nullptr);
  EXPECT_EQ(map.find(std::string_view("a.org\0", 6)), nullptr);
}

}  // namespace
