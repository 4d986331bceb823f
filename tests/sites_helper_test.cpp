/*
 * Drives SitesHelper from outside through an encrypted pickle of site definitions in a temporary
 * directory and site records in a database beside it. The fixture publishes the settings that
 * point the helper at both, and construction is the point where the file is read, faults are
 * thrown and limiters are set up. Records are looked at again on later calls, so tests may change
 * them, the settings or the clock between calls. Expected values come largely from two references:
 * reference_merge() for merging a record into a definition, and load_site_definitions() for what a
 * load of the whole file builds.
 */
#include "app/helper/sites/sites_helper.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/site_definitions.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/pickle/scan_internal.h"
#include "tests/support/errors.h"
#include "tests/support/files.h"
#include "tests/support/keys.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/value_printer.h"

namespace {

using sites_test::ThrowsWhat;
using sites_test::ThrowsWhere;

using sites_test::TempDir;
using siteshelper::db::Site;
using siteshelper::db::SiteOper;
using siteshelper::helper::sites::Indexer;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::helper::sites::Status;
using siteshelper::utils::Dict;
using siteshelper::utils::Value;

// The one key of this process: the helper reads its key once for the whole class.
constexpr const char* kKey = sites_test::kTestKey;

// Gives the dict a class name, unlike plain_definition(), so tests that loop over both makers
// cover both ways a definition comes to be built. Entries go in in list order, which the key order
// checks depend on.
Value definition(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value d = Value::new_dict("ruamel.yaml.comments.CommentedMap");
  for (const auto& [k, v] : entries) d.as_dict().set(Value(k), v);
  return d;
}

// As a plain pickler writes them: these are checked at construction and built when first
// handed out.
Value plain_definition(std::initializer_list<std::pair<const char*, Value>> entries) {
  // No class name here: this is the only difference from definition(), and it is what makes the
  // building deferred.
  Value d = Value::new_dict();
  for (const auto& [k, v] : entries) d.as_dict().set(Value(k), v);
  return d;
}

// Keys are full Values rather than strings because a top-level dict may be keyed by a number, a
// float or None, as the filing test does.
Value top_dict(std::initializer_list<std::pair<Value, Value>> entries) {
  Value d = Value::new_dict();
  for (const auto& [k, v] : entries) d.as_dict().set(k, v);
  return d;
}

// Returns a reference into the dict, so the dict must stay alive and the entry untouched while the
// result is in use.
const Value& entry(const Dict& d, std::string_view key) { return d.at(key); }

// Lists keys in iteration order, so comparing two results also compares where each key sits. Every
// key must be text, since each is read with as_str().
std::vector<std::string> keys_of(const Dict& d) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k.as_str());
  return keys;
}

// Holds the temporary directory, the record store and the clock that a test and its helper share.
// Members are set up before the constructor body runs, so configure() can already build paths from
// dir_.
class SitesHelperTest : public ::testing::Test {
 protected:
  SitesHelperTest() { configure("default agent"); }

  // Starts from fresh Settings each time, so anything a test set by hand, such as a byte cap or
  // another key, is dropped by the next call. Tests also call it after the helper exists, because
  // the user agent is read at each merge and not kept from construction.
  void configure(const std::string& user_agent) {
    siteshelper::core::Settings s;
    s.CONFIG_DIR = dir_ / "data";
    s.INNER_CONFIG_PATH = dir_ / "inner";
    s.USER_AGENT = user_agent;
    // The second argument says where the key came from. It is not part of the key, and error
    // messages repeat it as "key from test".
    s.set_site_definition_key(kKey, "test");
    siteshelper::core::set_settings(s);
  }

  // Code that does not go through write_file() must create the parent directory first, as the
  // Python and FIFO tests do.
  std::filesystem::path file() const { return dir_ / "inner" / "sites" / "user.sites.bin"; }

  // An empty plaintext still becomes a real token in a real file, which is a different case from
  // having no file at all.
  void write_plaintext(const std::string& plaintext) {
    sites_test::write_file(file(), siteshelper::core::encrypt(plaintext, kKey));
  }
  void write_catalogue(const Value& top) {
    write_plaintext(siteshelper::utils::pickle::dumps(top));
  }

  // The limits are passed in the order interval, count, seconds: a count applies within an
  // interval, while seconds alone is the smallest gap between two visits. Priority orders
  // get_indexers(), lower first. The returned Site is the stored one, so its id can be compared
  // with what a merge writes.
  Site add_site(const std::string& domain, std::optional<std::int64_t> interval = {},
                std::optional<std::int64_t> count = {}, std::optional<std::int64_t> seconds = {},
                std::int64_t priority = 1) {
    Site site;
    site.name = domain;
    site.domain = domain;
    site.priority = priority;
    site.limit_interval = interval;
    site.limit_count = count;
    site.limit_seconds = seconds;
    return store().add(site);
  }

  // Opened on first use, in the directory that configure() sets as CONFIG_DIR; that shared place
  // is how records added here reach the helper.
  SiteOper& store() {
    if (!store_) store_ = std::make_unique<SiteOper>(dir_ / "data" / "user.db");
    return *store_;
  }

  // The clock captures this fixture, so the helper must not outlive it. Construction reads the
  // file and throws its errors, which is why several tests call helper() and drop the result.
  std::unique_ptr<SitesHelper> helper() {
    return std::make_unique<SitesHelper>([this] { return now_.load(); });
  }

  // Declared before store_, so it is constructed earlier and destroyed later: the database object
  // is gone before the directory that contains it.
  TempDir dir_;
  std::unique_ptr<SiteOper> store_;
  // Time in seconds, moved by hand so that limits expire without waiting. It is atomic because
  // checks on several threads read it through the helper's clock.
  std::atomic<double> now_{1714550400.0};
};

// The record carries all three limits, yet no limiter comes of it while the file is absent.
TEST_F(SitesHelperTest, WithoutAFileNothingIsLoadedAndNoLimiterIsBuilt) {
  add_site("a.example", 60, 3, 10);
  // A malformed key shows that the file's absence is decided before any decryption.
  siteshelper::core::Settings s = *siteshelper::core::settings();
  s.set_site_definition_key("not a key", "test");
  siteshelper::core::set_settings(s);
  auto sites = helper();
  EXPECT_TRUE(sites->get_indexers().empty());
  EXPECT_EQ(sites->get_indexer("a.example"), nullptr);
  // A refusal with an empty message means the domain has no limiter. A refusal by a limit carries
  // a text instead.
  EXPECT_EQ(sites->check("a.example"), (Status{true, ""}));
}

// The counterpart of the test without a file: here a file exists but holds no definitions, and the
// same kind of record now gets a limiter that lets the visit through.
TEST_F(SitesHelperTest, EmptyPlaintextLoadsNothingButBuildsLimiters) {
  add_site("a.example");
  write_plaintext("");
  auto sites = helper();
  EXPECT_TRUE(sites->get_indexers().empty());
  EXPECT_EQ(sites->check("a.example"), (Status{false, ""}));
}

TEST_F(SitesHelperTest, DefinitionsAreFiledByTheDomainOfTheirDomainEntry) {
  const Value first = definition({{"domain", "https://WWW.Example.org/path?q=1"}, {"v", 1}});
  const Value second = definition({{"domain", "www.example.org"}, {"v", 2}});
  const Value other = definition({{"domain", "other.example"}});
  const Value no_domain = definition({{"name", "nameless"}});
  // The keys of the top-level dict do not matter.
  write_catalogue(top_dict(
      {{Value(1), first}, {Value("x"), second}, {Value(), other}, {Value(2.5), no_domain}}));
  auto sites = helper();
  Indexer held = sites->get_indexer("www.example.org");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(entry(*held, "v"), Value(2));                  // the later one
  EXPECT_EQ(held, sites->get_indexer("www.example.org"));  // the held object, not a copy
  ASSERT_NE(sites->get_indexer("other.example"), nullptr);
  Indexer nameless = sites->get_indexer("");  // no "domain" entry: filed under ""
  ASSERT_NE(nameless, nullptr);
  EXPECT_EQ(entry(*nameless, "name"), Value("nameless"));
  // Only the definition's own domain entry is reduced to a host. The argument of a lookup is not,
  // so neither another letter case nor a full URL finds anything.
  EXPECT_EQ(sites->get_indexer("WWW.example.org"), nullptr);  // lookups match exactly
  EXPECT_EQ(sites->get_indexer("https://www.example.org/"), nullptr);
}

// Definitions live in the memory of the load that built them, or are built from the kept
// plaintext when first handed out; one a caller keeps stays whole after the helper is gone
// (run under AddressSanitizer, a use after free fails here).
TEST_F(SitesHelperTest, ADefinitionOutlivesItsHelper) {
  // Both makers have the same signature, so the braces form a list of function pointers and the
  // body runs once for each way of building.
  for (auto make : {definition, plain_definition}) {
    Value items = Value::new_list();
    for (int i = 0; i < 2000; ++i) items.as_list().push_back("item " + std::to_string(i) + "...");
    write_catalogue(top_dict({{Value("keep"), make({{"domain", "keep.example"}, {"items", items}})},
                              {Value("drop"), make({{"domain", "drop.example"}})}}));
    // With a record present, get_indexer() also merges into the definition, so the object kept
    // below holds loaded values and values written later side by side.
    add_site("keep.example");
    Indexer kept;
    Value part;
    {
      auto sites = helper();
      kept = sites->get_indexer("keep.example");
      ASSERT_NE(kept, nullptr);
      // Takes one element out of the nested list. It must stay readable first after the helper is
      // gone and then after the definition itself is released.
      part = kept->at("items").as_list()[1999];
    }
    EXPECT_EQ(part.as_str(), "item 1999...");
    EXPECT_EQ(kept->at("domain").as_str(), "keep.example");
    EXPECT_EQ(kept->at("items").as_list().size(), 2000u);
    kept->set("added after", Value::new_list());  // a heap value inside a loaded one
    // Drops the test's last hold on the definition, so only the single extracted text keeps its
    // memory in use.
    kept.reset();
    EXPECT_EQ(part.as_str(), "item 1999...");
    // Both rounds share one store, so the record goes before the second round adds the same
    // domain.
    store().remove("keep.example");
  }
}

// Definitions first handed out by one get_indexers() call are built together; each must
// stand on its own afterwards: after the helper, after the others, and when it shares texts
// with one built later on its own.
TEST_F(SitesHelperTest, DefinitionsBuiltTogetherOutliveEachOther) {
  for (auto make : {definition, plain_definition}) {
    const Value shared_long(std::string(200, 's'));
    write_catalogue(top_dict({
        {Value("a"),
         make({{"domain", "a.example"}, {"tag", "shared"}, {"list", Value::new_list()}})},
        {Value("b"), make({{"domain", "b.example"}, {"tag", "shared"}, {"long", shared_long}})},
        {Value("c"), make({{"domain", "c.example"}, {"tag", "shared"}})},
    }));
    // Only a and b get records. The get_indexers() call therefore hands out exactly these two
    // together and leaves c to be built by its own request.
    add_site("a.example");
    add_site("b.example");
    Indexer b;
    Indexer c;
    Value tag;
    {
      auto sites = helper();
      std::vector<Indexer> first = sites->get_indexers();
      ASSERT_EQ(first.size(), 2u);
      EXPECT_EQ(sites->get_indexers()[1], first[1]);  // built once
      c = sites->get_indexer("c.example");            // built alone, after the others
      ASSERT_NE(c, nullptr);
      b = first[1];
      // The tag text is the same in all three definitions, so it may be shared storage. This copy
      // has to survive the release of each of them in turn.
      tag = first[0]->at("tag");
      // A part of one moved into another built with it, and a fresh value into a slot.
      b->set("from a", first[0]->at("list"));
      // Overwrites the slot that tag was read from, so tag can no longer lean on the first
      // definition still holding that text.
      first[0]->set("tag", Value::new_list());
    }
    // By now the helper and the vector with the first definition are gone. The list that came from
    // the first one must still be intact inside b.
    EXPECT_EQ(b->at("domain").as_str(), "b.example");
    EXPECT_EQ(b->at("long"), shared_long);
    EXPECT_TRUE(b->at("from a").as_list().empty());
    b.reset();
    EXPECT_EQ(tag.as_str(), "shared");
    EXPECT_EQ(c->at("tag").as_str(), "shared");
    c.reset();
    EXPECT_EQ(tag.as_str(), "shared");
    store().remove("a.example");
    store().remove("b.example");
  }
}

// Checks the reader and the decryption against files that neither this program's own pickler nor
// its own encrypt() wrote.
TEST_F(SitesHelperTest, ReadsAFileWrittenByCPythonAndPyca) {
  if (!sites_test::python_has("cryptography.fernet")) {
    GTEST_SKIP() << "python3 with cryptography is not available";
  }
  // The script takes the output path, the key and the pickle protocol as its three arguments, so
  // one script serves all rounds.
  const std::string script = R"(
import pickle, sys
from collections import OrderedDict
from cryptography.fernet import Fernet
defs = {
    "one": {"domain": "https://One.example/search", "name": "One", "params": [1, 2.5, None, True]},
    "two": OrderedDict([("domain", "two.example"), ("ua", "two-agent")]),
}
data = pickle.dumps(defs, protocol=int(sys.argv[3]))
open(sys.argv[1], "wb").write(Fernet(sys.argv[2].encode()).encrypt(data))
)";
  sites_test::write_file(dir_ / "make.py", script);
  // Only two.example has a record, so "one" comes back as the file has it, name included, while
  // "two" shows the merge.
  add_site("two.example");
  // Protocol 0 is the text form, 2 a binary form and 5 a framed one, so the same data arrives as
  // three quite different byte streams.
  for (int protocol : {0, 2, 5}) {
    SCOPED_TRACE(protocol);
    // Python opens the output path directly and would fail if the directory did not exist yet.
    std::filesystem::create_directories(file().parent_path());
    sites_test::run_python(
        {(dir_ / "make.py").string(), file().string(), kKey, std::to_string(protocol)});
    auto sites = helper();
    Indexer one = sites->get_indexer("one.example");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(entry(*one, "name"), Value("One"));
    ASSERT_EQ(sites->get_indexers().size(), 1u);
    // The mapping keeps its class through the load and the merge; it is not turned into a plain
    // dict.
    EXPECT_EQ(sites->get_indexers()[0]->class_name(), "collections.OrderedDict");
    // The record's unset ua replaces the definition's, so the default applies.
    EXPECT_EQ(entry(*sites->get_indexer("two.example"), "ua"), Value("default agent"));
  }
}

TEST_F(SitesHelperTest, ConstructionErrorsReachTheCaller) {
  struct Case {
    const char* name;
    std::string plaintext;
    // An empty part is found in every message, so for the case that is no pickle at all only the
    // fact that something is thrown counts.
    const char* message_part;
  };
  const Value list = Value::new_list();
  // An OrderedDict is refused as the top level although it is accepted as a single definition, as
  // the CPython test shows.
  const Value ordered = Value::new_dict("collections.OrderedDict");
  const Case cases[] = {
      {"top-level list", siteshelper::utils::pickle::dumps(list), "not list"},
      {"top-level OrderedDict", siteshelper::utils::pickle::dumps(ordered),
       "collections.OrderedDict"},
      {"top-level None", siteshelper::utils::pickle::dumps(Value()), "None"},
      {"definition not a mapping",
       siteshelper::utils::pickle::dumps(top_dict({{Value("a"), Value(3)}})), "mapping"},
      {"not a pickle", "definitely not a pickle", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_plaintext(c.plaintext);
    try {
      helper();
      ADD_FAILURE() << "construction succeeded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST_F(SitesHelperTest, DamagedFileOrDirectoryEndsConstruction) {
  // A token error names the file and where the key came from, and keeps its reason.
  sites_test::write_file(file(), "gAAAAAB-garbage");
  EXPECT_THAT([&] { helper(); }, ThrowsWhat<siteshelper::core::InvalidToken>(
                                     "site definition file \"" + file().string() +
                                     "\": invalid token (wrong key or damaged file): a damaged "
                                     "or truncated token: not a token's length; key from test"));
  // A well-formed token made with another key gets as far as the HMAC, so it must report a
  // different reason from the truncated one above.
  sites_test::write_file(file(), siteshelper::core::encrypt("x", sites_test::kOtherTestKey));
  // Caught by hand rather than with a matcher, because the reason and the bare token message are
  // checked as well as the full text, which wraps that message with the path and the key's origin.
  try {
    helper();
    ADD_FAILURE() << "a token for another key was opened";
  } catch (const siteshelper::core::InvalidToken& e) {
    EXPECT_EQ(e.reason(), siteshelper::core::InvalidToken::Reason::kMac);
    EXPECT_EQ(e.token_message(),
              "invalid token (wrong key or damaged file): the HMAC does not match: another key "
              "or a damaged file");
    EXPECT_EQ(std::string(e.what()), "site definition file \"" + file().string() +
                                         "\": " + e.token_message() + "; key from test");
  }
  std::filesystem::remove(file());
  // A directory at the file's path counts as something that exists, so it must raise an error and
  // not pass for the case without a file.
  std::filesystem::create_directories(file());
  EXPECT_THAT([&] { helper(); },
              ThrowsWhere<std::filesystem::filesystem_error>(
                  "cannot read site definition file: it is a directory: Is a directory [" +
                  file().string() + "]"));
}

// Refused before anything is read: a FIFO would block construction for good, /dev/zero and
// a huge sparse file would take all memory. The error keeps its OS code, which a Python host
// sees as the OSError subclass.
TEST_F(SitesHelperTest, SpecialAndHugeFilesAreRefusedBeforeTheyAreRead) {
  namespace fs = std::filesystem;
  fs::create_directories(file().parent_path());
  const std::string prefix = "cannot read site definition file: ";
  const std::string where = " [" + file().string() + "]";
  {
    // Lives in a block of its own so that it is destroyed before the symlink below takes the same
    // path.
    const sites_test::Fifo fifo(file());
    EXPECT_THAT([&] { helper(); },
                ThrowsWhere<fs::filesystem_error>(
                    prefix + "it is a FIFO, not a regular file: Invalid argument" + where));
  }
  // The link is followed: the error describes the device it leads to, not a symlink.
  fs::create_symlink("/dev/zero", file());
  EXPECT_THAT([&] { helper(); },
              ThrowsWhere<fs::filesystem_error>(prefix +
                                                "it is a character device, not a regular file: "
                                                "Invalid argument" +
                                                where));
  fs::remove(file());
  sites_test::write_file(file(), "");
  // The left operand is widened first because 3 << 30 is 3221225472, beyond a 32-bit int. The
  // default limit quoted in the message is 268435456 bytes, that is 256 MiB.
  fs::resize_file(file(), std::uintmax_t{3} << 30);  // sparse: takes no disk
  EXPECT_THAT([&] { helper(); },
              ThrowsWhere<fs::filesystem_error>(
                  prefix + "it is 3221225472 bytes, more than the limit of 268435456 (raise it " +
                  "with SITE_DEFINITION_MAX_BYTES): File too large" + where));
}

TEST_F(SitesHelperTest, SiteDefinitionMaxBytesSetsTheCap) {
  write_catalogue(top_dict({{Value("a"), definition({{"domain", "https://a.example/"}})}}));
  // Measured on the encrypted file, which is longer than the plaintext: the cap applies to the
  // bytes on disk.
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file()));
  // Copies the current settings and publishes them again with one field changed. Going through
  // configure() would lose the cap, since it starts from fresh settings.
  siteshelper::core::Settings s = *siteshelper::core::settings();
  s.SITE_DEFINITION_MAX_BYTES = size;
  siteshelper::core::set_settings(s);
  // The limit is inclusive: a file of exactly the allowed size loads, and one byte less of
  // allowance refuses it.
  EXPECT_NE(helper()->get_indexer("a.example"), nullptr);
  s.SITE_DEFINITION_MAX_BYTES = size - 1;
  siteshelper::core::set_settings(s);
  EXPECT_THAT([&] { helper(); },
              ThrowsWhere<std::filesystem::filesystem_error>(
                  "cannot read site definition file: it is " + std::to_string(size) +
                  " bytes, more than the limit of " + std::to_string(size - 1) +
                  " (raise it with SITE_DEFINITION_MAX_BYTES): File too large"));
}

TEST_F(SitesHelperTest, MergeWritesRecordFieldsInOrderAndKeepsTheDefinitionDomain) {
  // The name, domain and url entries also exist in the record, while search does not. The merge
  // thus has entries to overwrite, one to protect and one to leave alone.
  const Value def = definition({{"name", "from definition"},
                                {"domain", "https://a.example/"},
                                {"url", "https://a.example/"},
                                {"search", "/q={q}"}});
  write_catalogue(top_dict({{Value("a"), def}}));
  Site site = add_site("a.example");
  auto sites = helper();
  Indexer merged = sites->get_indexer("a.example");
  ASSERT_NE(merged, nullptr);
  // Existing keys keep their place, the record's new fields follow in record order.
  const std::vector<std::string> expected = {
      "name",       "domain",    "url",       "search",         "id",          "priority",
      "cookie",     "ua",        "apikey",    "token",          "proxy",       "timeout",
      "public",     "note",      "is_active", "limit_interval", "limit_count", "limit_seconds",
      "created_at", "updated_at"};
  EXPECT_EQ(keys_of(*merged), expected);
  EXPECT_EQ(entry(*merged, "domain"), Value("https://a.example/"));
  // The record's name replaces "from definition" while the key stays first in the order. Domain is
  // the one shared field where the definition wins.
  EXPECT_EQ(entry(*merged, "name"), Value("a.example"));
  EXPECT_TRUE(entry(*merged, "url").is_none());  // an unset record field still overwrites
  EXPECT_EQ(entry(*merged, "id"), Value(site.id));
  EXPECT_EQ(entry(*merged, "ua"), Value("default agent"));
}

// The merge as a host would write it over to_dict(): the reference the helper's merges are
// held to, however the definition was changed between them.
void reference_merge(Dict& indexer, const Site& site, const std::string& user_agent) {
  const Value fields = site.to_dict();
  // Writes fields in to_dict() order, which fixes where new keys land at the end. Skipping domain
  // keeps the definition's own value, often a full URL, from being replaced by the bare record
  // domain.
  for (const auto& [k, v] : fields.as_dict()) {
    if (k.as_str() != "domain") indexer.set(k, v);
  }
  // Looked up only after the loop, so it sees the record's ua. None and "" both count as unset: a
  // record ua of "" with the setting "agent/1" gives "agent/1", and with an empty setting the
  // entry ends as None rather than "".
  const Value* ua = indexer.find("ua");
  if (ua == nullptr || !ua->truthy()) {
    indexer.set(Value("ua"), user_agent.empty() ? Value() : Value(user_agent));
  }
}

// Copies one level only: the new dict has its own entries and the same class, but nested lists and
// dicts are shared with the source. That is enough for merging, which sets whole entries and does
// not change nested values.
Value copy_of(const Dict& d) {
  Value copy = Value::new_dict(d.class_name());
  for (const auto& [k, v] : d) copy.as_dict().set(k, v);
  return copy;
}

TEST_F(SitesHelperTest, MergesAfterTheHostChangedADefinitionMatchTheReference) {
  // Small (searched linearly) and large (indexed) definitions alike.
  Value big = definition({{"domain", "b.example"}});
  // With its domain entry this definition has 31 entries before the first merge adds any record
  // fields.
  for (int i = 0; i < 30; ++i) big.as_dict().set(Value("k" + std::to_string(i)), i);
  write_catalogue(top_dict(
      {{Value("a"), definition({{"domain", "a.example"}, {"name", "own"}})}, {Value("b"), big}}));
  for (const char* domain : {"a.example", "b.example"}) add_site(domain);
  struct Change {
    const char* name;
    void (*apply)(Dict&);
  };
  // The changes pile up, because every round works on the same held objects. Once the second one
  // has erased domain it stays erased, and the helper must still find the definition under the
  // name it was first filed by.
  const Change changes[] = {
      {"nothing", [](Dict&) {}},
      {"fields erased, entries before them moved",
       [](Dict& d) {
         d.erase(Value("id"));
         d.erase(Value("domain"));
         d.erase(Value("ua"));
       }},
      {"a field erased and added again at the end",
       [](Dict& d) {
         d.erase(Value("name"));
         d.set(Value("name"), "again");
       }},
      // Equal under ==, but of another type: the record's own type comes back.
      {"values of another type",
       [](Dict& d) {
         d.set(Value("priority"), true);
         d.set(Value("public"), Value(0));
         d.set(Value("cookie"), Value::new_list());
         d.set(Value("timeout"),
               Value(*siteshelper::utils::BigInt::from_decimal("123456789012345678901234567890")));
       }},
      {"every entry but the first erased",
       [](Dict& d) {
         while (d.size() > 1) d.erase(Value(d.entries().back().key));
       }},
  };
  auto sites = helper();
  // Merges once up front, so the first change already meets definitions that contain the record's
  // fields.
  sites->get_indexers();
  int round = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // The record changes too, so that some values are written and some are kept.
    store().modify("a.example", [&](Site& s) {
      // Only a.example's record changes. Its cookie differs in every round and its ua is unset in
      // even rounds and "r/1" in odd ones, while b.example's record stays the same throughout.
      s.cookie = "c" + std::to_string(round);
      s.ua = round % 2 == 0 ? std::optional<std::string>() : std::optional<std::string>("r/1");
    });
    // Rounds 0 and 3 have an empty setting. In round 0 the record's ua is unset too, so None is
    // expected; in round 2 the ua is unset again but "agent/2" fills in.
    configure(round % 3 == 0 ? "" : "agent/" + std::to_string(round));
    ++round;
    for (const char* domain : {"a.example", "b.example"}) {
      // The order matters here: this call merges, then the change disturbs the result, then the
      // copy is taken, and only after that does get_indexers() merge again. A copy taken any later
      // would already contain the answer.
      Indexer held = sites->get_indexer(domain);
      change.apply(*held);
      Value expected = copy_of(*held);
      reference_merge(expected.as_dict(), *store().get_by_domain(domain),
                      siteshelper::core::settings()->USER_AGENT);
      const std::vector<Indexer> merged = sites->get_indexers();
      ASSERT_EQ(merged.size(), 2u);
      // Both records have priority 1 and a.example was added first, so it comes first in the list.
      const Dict& got = *merged[domain[0] == 'a' ? 0 : 1];
      EXPECT_EQ(&got, held.get());
      EXPECT_EQ(keys_of(got), keys_of(expected.as_dict()));
      for (const auto& [k, v] : expected.as_dict()) {
        SCOPED_TRACE(k.as_str());
        // Equality alone would let a wrong type through: a priority left at true equals the
        // record's 1, so the type names are compared as well.
        EXPECT_EQ(got.at(k).type_name(), v.type_name());
        EXPECT_EQ(got.at(k), v);
      }
    }
  }
}

// Covers the precedence of the three sources of a ua: the record's if it is not empty, otherwise
// the setting, otherwise None. A definition's own ua never survives the merge with a record.
TEST_F(SitesHelperTest, UserAgentRules) {
  struct Case {
    const char* name;
    // Keeps a missing entry apart from an empty one: nullopt leaves the key out, while "" writes
    // an empty text.
    std::optional<const char*> definition_ua;  // nullopt: no ua entry
    std::optional<std::string> record_ua;
    const char* setting;
    Value expected;
  };
  const Case cases[] = {
      {"no ua anywhere takes the setting", std::nullopt, std::nullopt, "agent/1", Value("agent/1")},
      {"an empty setting leaves None", std::nullopt, std::nullopt, "", Value()},
      {"an empty definition ua takes the setting", "", std::nullopt, "agent/1", Value("agent/1")},
      // A record always carries its ua field, so an unset one replaces the definition's.
      {"an unset record ua replaces the definition's", "own/1", std::nullopt, "agent/1",
       Value("agent/1")},
      {"a record ua wins over both", "own/1", "record/1", "agent/1", Value("record/1")},
      {"an empty record ua leads to the setting", "own/1", "", "agent/1", Value("agent/1")},
  };
  Value top = Value::new_dict();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string domain = "c" + std::to_string(i) + ".example";
    const Case& c = cases[i];
    Value def = c.definition_ua ? definition({{"domain", domain}, {"ua", *c.definition_ua}})
                                : definition({{"domain", domain}});
    top.as_dict().set(Value(domain), def);
    // Built by hand because add_site() has no parameter for the ua.
    Site site;
    site.name = domain;
    site.domain = domain;
    site.ua = c.record_ua;
    store().add(site);
  }
  write_catalogue(top);
  auto sites = helper();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // One helper serves all cases, and the setting changes after its construction, so the ua must
    // follow the settings in force at the merge.
    configure(cases[i].setting);
    Indexer indexer = sites->get_indexer("c" + std::to_string(i) + ".example");
    ASSERT_NE(indexer, nullptr);
    EXPECT_EQ(entry(*indexer, "ua"), cases[i].expected);
  }
}

// The ua goes from None to "first" to "second" on one held definition, so a default written by an
// earlier merge must not be mistaken for a ua of its own.
TEST_F(SitesHelperTest, DefaultAgentWrittenOnceIsKept) {
  write_catalogue(top_dict({{Value("a"), definition({{"domain", "a.example"}})}}));
  add_site("a.example");
  auto sites = helper();
  configure("");
  EXPECT_TRUE(entry(*sites->get_indexer("a.example"), "ua").is_none());
  configure("first");
  EXPECT_EQ(entry(*sites->get_indexer("a.example"), "ua"), Value("first"));
  // The record's unset ua clears the entry on every merge, so the setting is read afresh.
  configure("second");
  EXPECT_EQ(entry(*sites->get_indexer("a.example"), "ua"), Value("second"));
}

TEST_F(SitesHelperTest, GetIndexersFollowsTheStoreAndSharesTheHeldObjects) {
  const Value a = definition({{"domain", "a.example"}});
  const Value b = definition({{"domain", "b.example"}});
  const Value empty = Value::new_dict("ruamel.yaml.comments.CommentedMap");
  write_catalogue(top_dict({{Value("a"), a}, {Value("b"), b}, {Value("e"), empty}}));
  add_site("b.example", {}, {}, {}, 1);
  add_site("a.example", {}, {}, {}, 2);
  // Priority 0 would put this record at the head of the list, so a gap or null left for it would
  // show in the size and in the first entry.
  add_site("missing.example", {}, {}, {}, 0);  // no definition: passed over
  auto sites = helper();
  std::vector<Indexer> list = sites->get_indexers();
  ASSERT_EQ(list.size(), 2u);
  // The order is that of the records' priorities, 1 before 2, and the reverse of the order in the
  // file.
  EXPECT_EQ(entry(*list[0], "domain"), Value("b.example"));
  EXPECT_EQ(entry(*list[1], "domain"), Value("a.example"));
  EXPECT_EQ(sites->get_indexer("a.example"), list[1]);  // the same object both ways
  EXPECT_EQ(sites->get_indexers()[1], list[1]);
}

// Without a record the definition is still found, but nothing more is written to it and nothing
// written earlier is taken back.
TEST_F(SitesHelperTest, HeldDefinitionWithoutRecordIsReturnedUnmerged) {
  const Value def = definition({{"domain", "a.example"}});
  write_catalogue(top_dict({{Value("a"), def}}));
  add_site("a.example");
  auto sites = helper();
  sites->get_indexers();  // merges, writing record fields into the held definition
  store().remove("a.example");
  Indexer held = sites->get_indexer("a.example");
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->contains("is_active"));  // what the earlier merge wrote stays
  EXPECT_EQ(sites->get_indexer("nothing.example"), nullptr);
}

TEST_F(SitesHelperTest, CheckUsesTheLimiterOfTheExactDomain) {
  write_plaintext("");
  // Only the seconds limit is set: visits must lie at least 10 seconds apart.
  add_site("a.example", {}, {}, 10);
  add_site("free.example");
  auto sites = helper();
  EXPECT_EQ(sites->check("a.example"), (Status{false, ""}));
  now_ = now_ + 2;
  const Status refused = sites->check("a.example");
  EXPECT_TRUE(refused.refused);
  // Searching backwards from position 0 tests only whether the message starts with this text,
  // which says that visits must be at least 10 seconds apart and then introduces the time of the
  // last one. The time itself is not compared.
  EXPECT_EQ(refused.message.rfind("触发流控规则，访问间隔不得小于 10 秒，上次访问时间：", 0), 0u)
      << refused.message;
  // Now 11 seconds after the allowed visit but only 9 after the refused one. Passing here shows
  // that a refused check does not restart the wait.
  now_ = now_ + 9;
  EXPECT_EQ(sites->check("a.example"), (Status{false, ""}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sites->check("free.example"), (Status{false, ""}));
  // Another letter case, a full URL and no domain at all are each treated as a domain without a
  // limiter: refused, with no message.
  EXPECT_EQ(sites->check("A.example"), (Status{true, ""}));
  EXPECT_EQ(sites->check("https://a.example/"), (Status{true, ""}));
  EXPECT_EQ(sites->check(std::nullopt), (Status{true, ""}));
  add_site("late.example");  // active only after construction: no limiter
  EXPECT_EQ(sites->check("late.example"), (Status{true, ""}));
}

// Sixteen threads make 160000 checks against a limit of 137. If reading and updating the counter
// were not one step under a lock, two threads could take the same place and more than 137 would
// pass.
TEST_F(SitesHelperTest, ConcurrentChecksOfOneDomainAllowExactlyTheCount) {
  constexpr int kThreads = 16;
  constexpr int kChecks = 10000;
  constexpr std::int64_t kCount = 137;
  write_plaintext("");
  // The interval is far longer than the test and the clock stands still, so no visit leaves the
  // window and frees a place.
  add_site("busy.example", 1'000'000'000, kCount, {});
  auto sites = helper();
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kChecks; ++i) {
        if (!sites->check("busy.example").refused) ++allowed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), kCount);
}

TEST_F(SitesHelperTest, ChecksOfDifferentDomainsDoNotShareALock) {
  write_plaintext("");
  add_site("slow.example");
  add_site("fast.example");
  // The clock of slow.example's check blocks until a check of fast.example has finished:
  // with one lock for both, this would never end.
  std::promise<void> fast_done;
  std::shared_future<void> fast_finished = fast_done.get_future().share();
  std::atomic<bool> in_slow{false};
  // The exchange lets exactly one clock call block, the first after the flag is raised. The wait
  // ends after 20 seconds at the latest, so if both domains shared a lock the 10 second wait below
  // would fail first and the tasks could still finish, which the futures' destructors wait for.
  auto sites = std::make_unique<SitesHelper>([&] {
    if (in_slow.exchange(false)) fast_finished.wait_for(std::chrono::seconds(20));
    return now_.load();
  });
  // Raised only after construction, so a clock reading taken by the constructor could not use up
  // the one blocking call.
  in_slow = true;
  auto slow = std::async(std::launch::async, [&] { return sites->check("slow.example"); });
  while (in_slow.load()) std::this_thread::yield();  // slow.example holds its lock now
  auto fast = std::async(std::launch::async, [&] { return sites->check("fast.example"); });
  // Must come before the promise is fulfilled: the fast check has to finish while the slow one is
  // still inside its clock.
  ASSERT_EQ(fast.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  fast_done.set_value();
  EXPECT_FALSE(slow.get().refused);
  EXPECT_FALSE(fast.get().refused);
}

// Four threads alternate between the two ways of getting the same object, each of which merges
// into it. The assertion shows little by itself; a data race here is what ThreadSanitizer would
// report.
TEST_F(SitesHelperTest, ConcurrentMergesAndLockedReadsAreRaceFree) {
  write_catalogue(top_dict({{Value("a"), definition({{"domain", "a.example"}})}}));
  add_site("a.example");
  auto sites = helper();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Indexer indexer = (i % 2) ? sites->get_indexer("a.example") : sites->get_indexers().at(0);
        // Protects the read below, since another thread's merge may be writing into the same dict
        // at that moment.
        auto lock = sites->definitions_lock();
        EXPECT_EQ(entry(*indexer, "domain"), Value("a.example"));
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Deferred building keeps what a caller sees: one object per domain whichever way and on
// whichever thread it is first asked for, equal to what the whole load builds.
TEST_F(SitesHelperTest, DeferredDefinitionsAreBuiltOnceAndHandedOutAsOneObject) {
  Value top = Value::new_dict();
  for (int i = 0; i < 50; ++i) {
    const std::string domain = "site" + std::to_string(i) + ".example";
    top.as_dict().set(Value("s" + std::to_string(i)),
                      plain_definition({{"domain", "https://" + domain + "/"},
                                        {"n", i},
                                        {"tags", Value::new_tuple({Value("a"), Value(2.5)})}}));
    // Records exist for the even numbers only, so 25 definitions are merged and the other 25 stay
    // as the file has them.
    if (i % 2 == 0) add_site(domain);
  }
  write_catalogue(top);
  // The reference is built from the same catalogue by a load of the whole file, without a helper
  // or any merge.
  const Value loaded =
      siteshelper::helper::sites::load_site_definitions(siteshelper::utils::pickle::dumps(top));
  auto sites = helper();
  ASSERT_EQ(sites->definitions().size(), 50u);
  std::vector<std::thread> threads;
  // Sized in advance and written one slot per thread, so the threads need no lock for their
  // results.
  std::vector<Indexer> seen(8);
  // Holds all threads back until each has been started, so that their first requests for
  // site4.example overlap.
  std::atomic<bool> go{false};
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // The eight threads split over three routes to one object. Records exist for sites 0, 2, 4
      // and so on, which puts site4.example at index 2 of the list.
      if (t % 3 == 0) seen[t] = sites->get_indexer("site4.example");
      if (t % 3 == 1) seen[t] = sites->definitions().get("site4.example");
      if (t % 3 == 2) seen[t] = sites->get_indexers().at(2);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const Indexer& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(sites->get_indexer("site4.example"), seen[0]);
  const std::vector<Indexer> listed = sites->get_indexers();
  ASSERT_EQ(listed.size(), 25u);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const Indexer held = sites->definitions().get("site" + std::to_string(i) + ".example");
    ASSERT_NE(held, nullptr);
    if (i % 2 == 0) {
      // Even numbers only, so site 6 for example is at index 3 of the list.
      EXPECT_EQ(held, listed[static_cast<std::size_t>(i / 2)]);
      continue;
    }
    // Not merged: as the whole load built it.
    EXPECT_EQ(Value(held).repr(), loaded.as_dict().at("s" + std::to_string(i)).repr());
  }
  EXPECT_EQ(sites->definitions().get("none.example"), nullptr);
}

// A host that hands out most definitions gets them from one load of the file, at
// construction or at the get_indexers() that asks for most of them; what it is handed is what
// building them one by one gives, and a definition handed out before stays the same object.
TEST_F(SitesHelperTest, MostDefinitionsActiveAreHandedOutAsWhenBuiltOneByOne) {
  // Twenty definitions, of which 19 will have records: enough to count as most of the file, with
  // site 19 left over as the unmerged one.
  Value top = Value::new_dict();
  for (int i = 0; i < 20; ++i) {
    top.as_dict().set(
        Value("s" + std::to_string(i)),
        plain_definition({{"domain", "https://site" + std::to_string(i) + ".example/"},
                          {"name", "own"},
                          {"list", Value::new_list()}}));
  }
  write_catalogue(top);
  const Value loaded =
      siteshelper::helper::sites::load_site_definitions(siteshelper::utils::pickle::dumps(top));
  auto domain = [](int i) { return "site" + std::to_string(i) + ".example"; };
  // Compares all 20 definitions with the reference: those below active must be merged, the rest
  // must be untouched. When kept is given it is a definition handed out earlier, and entry 0 must
  // still be that very object.
  auto check = [&](SitesHelper& sites, int active, const Indexer& kept) {
    const std::vector<Indexer> listed = sites.get_indexers();
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(active));
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      const Indexer held = sites.definitions().get(domain(i));
      ASSERT_NE(held, nullptr);
      // A fresh copy each time, because the reference merge writes into it and the loaded
      // reference is used again by the second scenario.
      Value expected = copy_of(loaded.as_dict().at("s" + std::to_string(i)).as_dict());
      if (i < active) {
        EXPECT_EQ(held, listed[static_cast<std::size_t>(i)]);
        reference_merge(expected.as_dict(), *store().get_by_domain(domain(i)), "default agent");
      }
      // The caller's mark makes this one differ from the reference, so only its identity and the
      // mark are checked.
      if (i == 0 && kept != nullptr) {
        EXPECT_EQ(held, kept);
        EXPECT_TRUE(held->contains("mark"));
        continue;
      }
      EXPECT_EQ(Value(held).repr(), expected.repr());
    }
  };
  {
    SCOPED_TRACE("19 of 20 active at construction");
    // The number doubles as the priority, which makes the listing follow the numbering that
    // check() relies on.
    for (int i = 0; i < 19; ++i) add_site(domain(i), {}, {}, {}, i);
    auto sites = helper();
    check(*sites, 19, nullptr);
    // The store outlives this block, and the next scenario has to start with a single record.
    for (int i = 0; i < 19; ++i) store().remove(domain(i));
  }
  {
    SCOPED_TRACE("one active at construction, then 19");
    add_site(domain(0), {}, {}, {}, 0);
    auto sites = helper();
    const Indexer first = sites->get_indexer(domain(0));
    // If the later load of most definitions replaced this object instead of keeping it, the mark
    // would be lost.
    first->set("mark", true);
    for (int i = 1; i < 19; ++i) add_site(domain(i), {}, {}, {}, i);
    check(*sites, 19, first);
  }
}

// A binding that builds the definitions itself reads each one's stretch of the file for as
// long as the catalogue lives: with every record active the file is still never loaded
// whole, and what the helper hands out itself is built one by one, as the load would.
TEST_F(SitesHelperTest, DefinitionsBuiltByTheHostKeepTheirStretches) {
  Value top = Value::new_dict();
  for (int i = 0; i < 8; ++i) {
    const std::string domain = "site" + std::to_string(i) + ".example";
    top.as_dict().set(Value("s" + std::to_string(i)),
                      plain_definition({{"domain", "https://" + domain + "/"}, {"n", i}}));
    add_site(domain);
  }
  write_catalogue(top);
  const std::string plaintext = siteshelper::utils::pickle::dumps(top);
  const Value loaded = siteshelper::helper::sites::load_site_definitions(plaintext);
  siteshelper::helper::sites::SitesHelperOptions options;
  // Tells the helper that the caller builds definitions from their stretches, so the plaintext and
  // its scan must stay available for as long as the catalogue does.
  options.definitions_built_by_host = true;
  SitesHelper sites(std::move(options));
  // Builds one definition as such a host would, from the plaintext, the scan and the entry that
  // its stretch points to. A missing stretch is reported and gives an empty text, so the empty
  // optional is not dereferenced.
  const auto built = [&](std::string_view domain) {
    const auto stretch = sites.definitions().stretch(domain);
    EXPECT_TRUE(stretch.has_value());
    if (!stretch) return std::string();
    return siteshelper::utils::pickle::build_scanned(stretch->plaintext, *stretch->scan,
                                                     *stretch->entry)
        .repr();
  };
  const auto check_all = [&] {
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(built("site" + std::to_string(i) + ".example"),
                loaded.as_dict().at("s" + std::to_string(i)).repr());
    }
    EXPECT_FALSE(sites.definitions().stretch("none.example").has_value());
  };
  // Run before, during and after the helper's own hand-outs. The stretches must keep giving the
  // unmerged content of the file even once get_indexers() has merged all eight records into its
  // own objects.
  check_all();
  // Stretches are read without the lock while the helper hands out (and builds) its own.
  std::thread reader(check_all);
  EXPECT_EQ(sites.get_indexers().size(), 8u);
  reader.join();
  check_all();

  // Whether a definition is the one another catalogue holds, each as its file has it.
  Value next = copy_of(top.as_dict());
  next.as_dict().set(Value("s1"),
                     plain_definition({{"domain", "https://site1.example/"}, {"n", 100}}));
  next.as_dict().erase(Value("s2"));
  // Given the earlier catalogue as well, so the two can be compared definition by definition.
  const siteshelper::helper::sites::SiteCatalogue after(siteshelper::utils::pickle::dumps(next),
                                                        sites.definitions());
  // One answer per domain, in the order asked: site0 is unchanged, site1 has n 100 instead of 1,
  // site2 was erased, and the last is in neither catalogue, which counts as not the same.
  EXPECT_EQ(after.same_as(sites.definitions(),
                          {"site0.example", "site1.example", "site2.example", "none.example"}),
            (std::vector<bool>{true, false, false, false}));
}

// A fault anywhere in the file, the last definition included, ends construction with the
// error the whole load raises, though definitions are built later.
TEST_F(SitesHelperTest, LateFaultsEndConstructionAsTheWholeLoadDoes) {
  // A fresh catalogue for each case: copies of a Value share its dict.
  auto catalogue = [] {
    Value top = Value::new_dict();
    for (int i = 0; i < 300; ++i) {
      // Only the last of the 300 definitions has this name, so that the edits below can aim at the
      // end of the file.
      top.as_dict().set(Value("s" + std::to_string(i)),
                        plain_definition({{"domain", "site" + std::to_string(i) + ".example"},
                                          {"name", i == 299 ? "LAST-NAME" : "name"}}));
    }
    return top;
  };
  const std::string good = siteshelper::utils::pickle::dumps(catalogue());
  // Changes the last occurrence in a copy, leaving the good bytes as they are for the next case.
  auto replaced = [&](std::string_view what, std::string_view with) {
    std::string s = good;
    s.replace(s.rfind(what), what.size(), with);
    return s;
  };
  const Value bad_domain = catalogue();
  // Edits through the shared dict, so the change reaches bad_domain although the Value itself is
  // const.
  bad_domain.as_dict().at("s299").as_dict().set(Value("domain"), Value(5));
  const Value not_a_mapping = catalogue();
  not_a_mapping.as_dict().set(Value("s300"), Value::new_list());
  struct Case {
    const char* name;
    std::string plaintext;
  };
  // The first replacement keeps the text at nine bytes, so a length stored with it still fits and
  // only the encoding is broken: \xc3 opens a two-byte character that never comes. The last case
  // replaces the name with itself simply to get a copy into which a byte can be inserted.
  const Case cases[] = {
      {"text that is not UTF-8 in the last definition", replaced("LAST-NAME", "LAST-NAM\xc3")},
      {"a bad domain in the last definition", siteshelper::utils::pickle::dumps(bad_domain)},
      {"a last definition that is not a mapping", siteshelper::utils::pickle::dumps(not_a_mapping)},
      {"a byte after STOP", good + "N"},
      {"cut before STOP", good.substr(0, good.size() - 1)},
      {"an unknown opcode near the end",
       replaced("LAST-NAME", "LAST-NAME").insert(good.size() - 3, "\xff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    // The whole load sets the expectation: the thrown type and its full message, which the helper
    // must match exactly. Each case must fail here too, otherwise there would be nothing to
    // compare with.
    try {
      siteshelper::helper::sites::load_site_definitions(c.plaintext);
      ADD_FAILURE() << "the whole load succeeded";
    } catch (const std::exception& e) {
      // Caught by reference to a polymorphic base, so typeid gives the type actually thrown and
      // not std::exception.
      expected = std::string(typeid(e).name()) + ": " + e.what();
    }
    write_plaintext(c.plaintext);
    try {
      helper();
      ADD_FAILURE() << "construction succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(typeid(e).name()) + ": " + e.what(), expected);
    }
  }
}

}  // namespace
