/*
 * Checks how a site record turns into a dict with a fixed set of keys in a fixed order, and that
 * walking the fields directly yields the same names and values. Two sample records, one with every
 * column set and one nearly bare, are compared with tables written out in full. Other tests check
 * that the dicts are independent of each other, that threads can build them at once from an
 * unchanging record, and that the domain key is one shared name object.
 */
#include "app/db/models/site.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace siteshelper::db {
namespace {

using utils::Type;
using utils::Value;

// One expected entry. Tests list these in a vector because position counts as well as content.
struct Field {
  std::string key;
  Value value;
};

// Value's == follows Python (True == 1), so the type is compared as well.
void expect_fields(const Value& dict, const std::vector<Field>& expected) {
  // A fatal assertion here returns from this helper only; the calling test goes on.
  ASSERT_TRUE(dict.is_plain_dict()) << dict.type_name();
  const auto& entries = dict.as_dict().entries();
  // Has to be fatal, because the loop indexes entries by the expected size. It also catches
  // surplus keys, which the loop would never visit.
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(entries[i].key.as_str(), expected[i].key);
    EXPECT_EQ(entries[i].value.type(), expected[i].value.type());
    EXPECT_EQ(entries[i].value, expected[i].value);
  }
}

// Fills every column with a value that can be told from an unset one. The flags and priority are
// the opposite of, or differ from, what bare_site() shows as defaults. The empty note and the zero
// limit_interval are set values, so they must come out as "" and 0 and not as None.
Site every_field_set() {
  Site site;
  site.id = 42;
  site.name = "Example";
  site.domain = "example.org";
  site.url = "https://example.org/";
  site.priority = -3;
  site.cookie = "sid=1";
  site.ua = "agent/1.0";
  site.apikey = "key";
  site.token = "token";
  site.proxy = "http://127.0.0.1:3128";
  site.timeout = 15;
  site.public_ = true;
  site.note = "";
  site.is_active = false;
  site.limit_interval = 0;
  site.limit_count = -1;
  site.limit_seconds = 3600;
  site.created_at = "2024-05-01T12:00:00.000Z";
  site.updated_at = "2024-05-02T12:00:00.000Z";
  return site;
}

// Sets only the name and domain, leaving the other columns at their initial state so that defaults
// and None can be checked.
Site bare_site() {
  Site site;
  site.name = "bare";
  site.domain = "bare.example";
  return site;
}

// The table's order is part of the check, so a new or moved column needs the same change here. The
// member public_ appears under the key "public".
TEST(SiteTest, ToDictYieldsEveryFieldInOrder) {
  expect_fields(every_field_set().to_dict(), {
                                                 {"id", Value(std::int64_t{42})},
                                                 {"name", Value("Example")},
                                                 {"domain", Value("example.org")},
                                                 {"url", Value("https://example.org/")},
                                                 {"priority", Value(std::int64_t{-3})},
                                                 {"cookie", Value("sid=1")},
                                                 {"ua", Value("agent/1.0")},
                                                 {"apikey", Value("key")},
                                                 {"token", Value("token")},
                                                 {"proxy", Value("http://127.0.0.1:3128")},
                                                 {"timeout", Value(std::int64_t{15})},
                                                 {"public", Value(true)},
                                                 {"note", Value("")},
                                                 {"is_active", Value(false)},
                                                 {"limit_interval", Value(std::int64_t{0})},
                                                 {"limit_count", Value(std::int64_t{-1})},
                                                 {"limit_seconds", Value(std::int64_t{3600})},
                                                 {"created_at", Value("2024-05-01T12:00:00.000Z")},
                                                 {"updated_at", Value("2024-05-02T12:00:00.000Z")},
                                             });
}

// Not every untouched column is None: id gives 0, priority 1, public false and is_active true. The
// optional ones give None, and their keys are still present.
TEST(SiteTest, ToDictGivesNoneForUnsetColumns) {
  const Value none;
  expect_fields(bare_site().to_dict(), {
                                           {"id", Value(std::int64_t{0})},
                                           {"name", Value("bare")},
                                           {"domain", Value("bare.example")},
                                           {"url", none},
                                           {"priority", Value(std::int64_t{1})},
                                           {"cookie", none},
                                           {"ua", none},
                                           {"apikey", none},
                                           {"token", none},
                                           {"proxy", none},
                                           {"timeout", none},
                                           {"public", Value(false)},
                                           {"note", none},
                                           {"is_active", Value(true)},
                                           {"limit_interval", none},
                                           {"limit_count", none},
                                           {"limit_seconds", none},
                                           {"created_at", none},
                                           {"updated_at", none},
                                       });
}

// The dicts share nothing a caller could change: altering one leaves the next as it was.
TEST(SiteTest, ToDictGivesAFreshDictEachCall) {
  Site site;
  site.name = "Example";
  site.domain = "example.org";
  site.cookie = "sid=1";
  // Built before any change and never altered, so it can stand for the expected content at the
  // end.
  const Value reference = site.to_dict();
  Value first = site.to_dict();
  // Compares identity, not content: the two dicts are equal here but must be separate objects, or
  // the edits below would change the reference too.
  ASSERT_FALSE(first.is(reference));
  // The four edits replace a value, blank one to None, add a key and remove a key, so sharing of
  // either the values or the key list would show up in the next dict.
  first.as_dict().set("name", "changed");
  first.as_dict().set("cookie", Value());
  first.as_dict().set("extra", 1);
  first.as_dict().erase(Value("id"));
  const Value second = site.to_dict();
  EXPECT_FALSE(second.is(first));
  EXPECT_EQ(second, reference);
  // The size is back to the full 19 keys, so the erased "id" has returned and "extra" has not
  // stayed.
  EXPECT_EQ(second.as_dict().size(), 19u);
  EXPECT_EQ(second.as_dict().at("name"), Value("Example"));
  EXPECT_EQ(second.as_dict().at("cookie"), Value("sid=1"));
  EXPECT_FALSE(second.as_dict().contains("extra"));
}

// Four threads each build 200 dicts from one record that nobody writes to meanwhile. This covers
// concurrent reading only, not reading while a field changes.
TEST(SiteTest, ToDictFromManyThreadsAtOnce) {
  Site site;
  site.name = "Example";
  site.domain = "example.org";
  site.timeout = 5;
  const Value reference = site.to_dict();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads use site and reference by reference, so all of them must be joined before these
    // locals go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const Value dict = site.to_dict();
        EXPECT_EQ(dict, reference);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The record is matched to its definition by this name; it must stay the one field_names()
// holds, wherever a new field goes.
TEST(SiteTest, DomainFieldNameIsTheDomainEntry) {
  EXPECT_EQ(Site::domain_field_name().as_str(), "domain");
  // Compares addresses, so an equal copy of the name would fail: the accessor must hand out the
  // very element that kDomainField indexes.
  EXPECT_EQ(&Site::domain_field_name(), &Site::field_names()[Site::kDomainField]);
  Site site = bare_site();
  site.domain = "d.example";
  // Looks the value up through the shared name object; the new domain shows that the entry follows
  // the record.
  EXPECT_EQ(site.to_dict().as_dict().at(Site::domain_field_name()), Value("d.example"));
}

// for_each_field() is to_dict() without the dict: the same names, values and order.
TEST(SiteTest, ForEachFieldYieldsWhatToDictHolds) {
  for (const Site& site : {every_field_set(), bare_site()}) {
    SCOPED_TRACE(site.domain);
    const auto& names = Site::field_names();
    // Kept in a named variable so that the dict outlives the entries taken from it on the next
    // line.
    const Value dict = site.to_dict();
    const auto& entries = dict.as_dict().entries();
    ASSERT_EQ(entries.size(), Site::kFieldCount);
    std::size_t i = 0;
    site.for_each_field([&](const Value& name, const Value& value) {
      // Guards the indexing below if more fields arrive than the dict holds. It leaves only the
      // lambda, so the walk continues and each surplus field fails in turn.
      ASSERT_LT(i, entries.size());
      // The callback must receive the shared name objects themselves, not equal copies.
      EXPECT_EQ(&name, &names[i]);
      EXPECT_EQ(name.as_str(), entries[i].key.as_str());
      EXPECT_EQ(value.type(), entries[i].value.type()) << name.as_str();
      EXPECT_EQ(value, entries[i].value) << name.as_str();
      ++i;
    });
    // Catches a walk that ends early, which the checks inside the callback can't notice.
    EXPECT_EQ(i, Site::kFieldCount);
  }
}

}  // namespace
}  // namespace siteshelper::db
