// SitesHelper::reload(): a catalogue replaced while the helper serves, the last good one kept
// on every failure, the objects a host holds, and the limiters following the site records.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/helper/sites/rate/memory_rate_store.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/pickle/pickle.h"
#include "tests/support/errors.h"
#include "tests/support/forked.h"
#include "tests/support/keys.h"
#include "tests/support/sanitizers.h"
#include "tests/support/sites.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sites_test::limited_site;
using siteshelper::db::Site;
using siteshelper::helper::sites::CatalogueCondition;
using siteshelper::helper::sites::Indexer;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::helper::sites::SitesHelperOptions;
using siteshelper::helper::sites::Status;
using siteshelper::utils::Value;

// A catalogue of plain definitions, each {"domain": d, "v": v}.
// With `mapping_class`, each definition is an instance of that mapping class, which the
// catalogue loads whole rather than definition by definition.
std::string catalogue(const std::vector<std::pair<std::string, Value>>& definitions,
                      const char* mapping_class = nullptr) {
  Value top = Value::new_dict();
  for (const auto& [domain, v] : definitions) {
    Value d = mapping_class ? Value::new_dict(mapping_class) : Value::new_dict();
    d.as_dict().set(Value("domain"), Value(domain));
    d.as_dict().set(Value("v"), v);
    top.as_dict().set(Value(domain), d);
  }
  return siteshelper::utils::pickle::dumps(top);
}

class SitesHelperReloadTest : public ::testing::Test {
 protected:
  SitesHelperReloadTest() {
    siteshelper::core::Settings s;
    s.CONFIG_DIR = dir_ / "data";
    s.INNER_CONFIG_PATH = dir_ / "inner";
    s.USER_AGENT = "agent";
    s.set_site_definition_key(sites_test::kTestKey, "test");
    settings_ = std::make_shared<const siteshelper::core::Settings>(s);
  }

  fs::path file() const { return dir_ / "inner" / "sites" / "user.sites.bin"; }

  // Written beside it and renamed over it, as a publisher replaces the file.
  void publish(const std::string& plaintext, const char* key = sites_test::kTestKey) {
    const fs::path next = dir_ / "inner" / "sites" / "next.bin";
    sites_test::write_file(next, siteshelper::core::encrypt(plaintext, key));
    fs::rename(next, file());
  }

  std::unique_ptr<SitesHelper> helper(SitesHelperOptions options = {}) {
    options.settings = settings_;
    options.clock = [this] { return now_.load(); };
    options.site_store = sites_;
    return std::make_unique<SitesHelper>(std::move(options));
  }

  sites_test::TempDir dir_;
  std::shared_ptr<const siteshelper::core::Settings> settings_;
  std::shared_ptr<sites_test::ChangingSites> sites_ = std::make_shared<sites_test::ChangingSites>(
      std::vector<Site>{sites_test::make_site("a.example"), sites_test::make_site("b.example")});
  std::atomic<double> now_{1714550400.0};
};

std::int64_t version_of(const Indexer& indexer) { return indexer->at("v").as_int(); }

TEST_F(SitesHelperReloadTest, AGoodFileSwapsInAndEveryFailureKeepsTheCatalogueServed) {
  const std::string good = catalogue({{"a.example", Value(1)}, {"b.example", Value(1)}});
  // The last definition is not a mapping: the file is checked whole before anything changes.
  Value bad_top = siteshelper::utils::pickle::loads(catalogue({{"a.example", Value(2)}}));
  bad_top.as_dict().set(Value("z"), Value::new_list());
  const std::string bad_last = siteshelper::utils::pickle::dumps(bad_top);
  const std::string sealed = siteshelper::core::encrypt(good, sites_test::kTestKey);
  struct Case {
    const char* name;
    std::function<void()> replace;
    std::string error;  // empty: the reload succeeds
  };
  const std::string path = "\"" + file().string() + "\"";
  const std::vector<Case> cases = {
      {"truncated", [&] { sites_test::write_file(file(), sealed.substr(0, sealed.size() / 2)); },
       "site definition file " + path +
           ": invalid token (wrong key or damaged file): a damaged or truncated token: not a "
           "token's length; key from test"},
      {"bad last definition", [&] { publish(bad_last); },
       "site definition 'z' must be a mapping, not list"},
      {"wrong key",
       [&] {
         publish(catalogue({{"a.example", Value(2)}}), sites_test::kOtherTestKey);
       },
       "site definition file " + path +
           ": invalid token (wrong key or damaged file): the HMAC does not match: another key "
           "or a damaged file; key from test"},
      {"missing", [&] { fs::remove(file()); },
       "filesystem error: cannot read site definition file: cannot open it: No such file or "
       "directory [" +
           file().string() + "]"},
      {"good",
       [&] {
         publish(catalogue({{"a.example", Value(3)}}));
       },
       ""},
  };
  publish(good);
  auto sites = helper();
  const CatalogueCondition first = sites->catalogue_condition();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.replace();
    const bool swapped = sites->reload();
    const CatalogueCondition now = sites->catalogue_condition();
    if (c.error.empty()) {
      EXPECT_TRUE(swapped);
      EXPECT_EQ(version_of(sites->get_indexer("a.example")), 3);
      EXPECT_EQ(sites->get_indexer("b.example"), nullptr);
      EXPECT_EQ(now.definitions, 1u);
      EXPECT_FALSE(now.last_error);
      EXPECT_EQ(now.reloads, 1u);
      struct stat st;
      ASSERT_EQ(::stat(file().c_str(), &st), 0);
      EXPECT_EQ(now.file->inode, st.st_ino);
      continue;
    }
    EXPECT_FALSE(swapped);
    EXPECT_EQ(version_of(sites->get_indexer("a.example")), 1);
    EXPECT_EQ(version_of(sites->get_indexer("b.example")), 1);
    ASSERT_TRUE(now.last_error);
    EXPECT_EQ(*now.last_error, c.error);
    EXPECT_GT(now.last_error_at, 0);
    // What is served is still described as it was.
    EXPECT_EQ(now.file, first.file);
    EXPECT_EQ(now.loaded_at, first.loaded_at);
    EXPECT_EQ(now.definitions, 2u);
  }
}

TEST_F(SitesHelperReloadTest, AFileRenamedOverTheOneBeingReadIsNotSwappedIn) {
  publish(catalogue({{"a.example", Value(1)}}));
  SitesHelperOptions options;
  bool replace = false;
  options.decrypt = [&](std::string_view data, std::string_view key) {
    // Between the read and the end of the checks, a newer file takes the path.
    if (replace) publish(catalogue({{"a.example", Value(3)}}));
    return siteshelper::core::decrypt(data, key);
  };
  auto sites = helper(std::move(options));
  publish(catalogue({{"a.example", Value(2)}}));
  replace = true;
  EXPECT_FALSE(sites->reload());
  EXPECT_EQ(*sites->catalogue_condition().last_error,
            "site definition file \"" + file().string() + "\" was replaced while it was read");
  EXPECT_EQ(version_of(sites->get_indexer("a.example")), 1);
  replace = false;
  EXPECT_TRUE(sites->reload());  // the next reload reads the newer file whole
  EXPECT_EQ(version_of(sites->get_indexer("a.example")), 3);
}

TEST_F(SitesHelperReloadTest, UnchangedDefinitionsKeepTheirObjectsAndChangedOnesAreNew) {
  // Plain dicts are built definition by definition, a mapping class's loaded whole.
  for (const char* mapping_class :
       {static_cast<const char*>(nullptr), "ruamel.yaml.comments.CommentedMap"}) {
    SCOPED_TRACE(mapping_class ? mapping_class : "plain");
    sites_->replace({sites_test::make_site("a.example"), sites_test::make_site("b.example"),
                     sites_test::make_site("gone.example")});
    publish(catalogue({{"a.example", Value(1)},
                       {"b.example", Value(1)},
                       {"c.example", Value(1)},
                       {"gone.example", Value(1)}},
                      mapping_class));
    auto sites = helper();
    const std::vector<Indexer> handed = sites->get_indexers();
    ASSERT_EQ(handed.size(), 3u);
    handed[0]->set(Value("host_mark"), Value("the host's"));
    publish(catalogue({{"a.example", Value(1)},
                       {"b.example", Value(2)},
                       {"c.example", Value(1)},
                       {"d.example", Value(1)}},
                      mapping_class));
    ASSERT_TRUE(sites->reload()) << *sites->catalogue_condition().last_error;
    const Indexer a = sites->get_indexer("a.example");
    EXPECT_EQ(a, handed[0]);
    EXPECT_EQ(a->at("host_mark"), Value("the host's"));
    const Indexer b = sites->get_indexer("b.example");
    EXPECT_NE(b, handed[1]);
    EXPECT_EQ(version_of(b), 2);
    // Those handed out before stay whole (the sanitizer builds see any use after free).
    EXPECT_EQ(version_of(handed[1]), 1);
    EXPECT_EQ(handed[2]->at("domain"), Value("gone.example"));
    EXPECT_EQ(sites->get_indexer("gone.example"), nullptr);
    EXPECT_EQ(version_of(sites->get_indexer("d.example")), 1);
    // A second reload of the same file keeps every object again, b's new one included.
    ASSERT_TRUE(sites->reload());
    EXPECT_EQ(sites->get_indexer("a.example"), a);
    EXPECT_EQ(sites->get_indexer("b.example"), b);
  }
}

TEST_F(SitesHelperReloadTest, TheLimitersFollowTheSiteRecords) {
  // In this process, and with a state store the limiters share: the store keeps its state.
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    sites_->replace({limited_site("kept.example", {}, {}, 10),
                     limited_site("changed.example", {}, {}, 10),
                     limited_site("removed.example", {}, {}, 10),
                     limited_site("inactive.example", {}, {}, 10)});
    publish(catalogue({{"kept.example", Value(1)}}));
    SitesHelperOptions options;
    if (shared)
      options.state_store = std::make_shared<siteshelper::helper::sites::MemoryRateStore>();
    auto sites = helper(std::move(options));
    for (const char* d : {"kept.example", "changed.example", "removed.example"}) {
      EXPECT_EQ(sites->check(d), (Status{false, ""})) << d;
    }
    // inactive.example is no longer listed among the active records.
    sites_->replace({limited_site("kept.example", {}, {}, 10),
                     limited_site("changed.example", {}, {}, 100),
                     limited_site("added.example", {}, {}, 10)});
    ASSERT_TRUE(sites->reload());
    now_ = now_ + 50;
    // The visit before the reload still counts; the new spacing applies from this check.
    EXPECT_EQ(sites->check("kept.example"), (Status{false, ""}));
    EXPECT_TRUE(sites->check("changed.example").refused);
    EXPECT_EQ(sites->check("removed.example"), (Status{true, ""}));
    EXPECT_EQ(sites->check("inactive.example"), (Status{true, ""}));
    EXPECT_EQ(sites->check("added.example"), (Status{false, ""}));
    now_ = now_ + 5;
    EXPECT_TRUE(sites->check("kept.example").refused);  // its state went on: 5 s since
    EXPECT_TRUE(sites->check("added.example").refused);
  }
}

TEST_F(SitesHelperReloadTest, HandOutsOnManyThreadsSeeOneCatalogueWholeDuringReloads) {
  // Every definition carries its file's generation, so a hand-out that mixed two files
  // would show two generations; "same.example" never changes and stays one object.
  std::vector<Site> records;
  for (int i = 0; i < 20; ++i) records.push_back(sites_test::make_site("s" + std::to_string(i)));
  records.push_back(sites_test::make_site("same.example"));
  sites_->replace(records);
  auto file_of = [&](int generation) {
    std::vector<std::pair<std::string, Value>> definitions;
    for (int i = 0; i < 20; ++i)
      definitions.emplace_back("s" + std::to_string(i), Value(generation));
    definitions.emplace_back("same.example", Value(-1));
    return catalogue(definitions);
  };
  publish(file_of(0));
  auto sites = helper();
  const Indexer same = sites->get_indexer("same.example");
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<int> other_same{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::vector<Indexer> all = sites->get_indexers();
        const auto lock = sites->definitions_lock();
        const std::int64_t generation = version_of(all.front());
        for (std::size_t i = 0; i + 1 < all.size(); ++i) {
          if (version_of(all[i]) != generation) ++mixed;
        }
        if (all.back() != same) ++other_same;
        static_cast<void>(sites->check("s1"));
        static_cast<void>(sites->catalogue_condition());
      }
    });
  }
  for (int generation = 1; generation <= 30; ++generation) {
    publish(file_of(generation));
    ASSERT_TRUE(sites->reload());
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(other_same.load(), 0);
  EXPECT_EQ(version_of(sites->get_indexer("s0")), 30);
  EXPECT_EQ(sites->catalogue_condition().reloads, 30u);
}

}  // namespace

namespace {

TEST_F(SitesHelperReloadTest, CatalogueReloadLooksOnHandOutsAtMostEveryInterval) {
  siteshelper::core::Settings s = *settings_;
  s.CATALOGUE_RELOAD = 86400;
  settings_ = std::make_shared<const siteshelper::core::Settings>(s);
  publish(catalogue({{"a.example", Value(1)}}));
  auto sites = helper();
  publish(catalogue({{"a.example", Value(2)}}));
  static_cast<void>(sites->check("a.example"));  // a check never looks
  EXPECT_EQ(sites->catalogue_condition().reloads, 0u);
  EXPECT_EQ(version_of(sites->get_indexer("a.example")), 2);  // the first look is due at once
  publish(catalogue({{"a.example", Value(3)}}));
  EXPECT_EQ(version_of(sites->get_indexers().front()), 2);  // the next one is a day away
  EXPECT_EQ(sites->catalogue_condition().reloads, 1u);
}

TEST(CatalogueReloadSetting, IsOffOrSeconds) {
  using siteshelper::core::parse_catalogue_reload;
  EXPECT_EQ(parse_catalogue_reload("off"), 0);
  EXPECT_EQ(parse_catalogue_reload("30"), 30);
  for (const char* bad : {"0", "-1", "86401", "on", "030"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT([&] { parse_catalogue_reload(bad); },
                sites_test::ThrowsWhat<siteshelper::core::ConfigError>(
                    std::string("CATALOGUE_RELOAD: expected whole seconds (or off) from 1 to "
                                "86400, got \"") +
                    bad + "\""));
  }
}

}  // namespace

namespace {

// A child forked while another thread reloads may find the catalogue's locks taken or its
// swap half done; it serves one catalogue whole and reloads itself.
TEST_F(SitesHelperReloadTest, AChildForkedDuringReloadsServesAndReloads) {
  // The sanitizers' allocators can be inherited locked by such a child, whatever the library
  // does (see sites_helper_fork_test.cpp).
  if (sites_test::kAddressSanitizer || sites_test::kThreadSanitizer) {
    GTEST_SKIP() << "forks at any moment only without the sanitizers' allocators";
  }
  sites_->replace({sites_test::make_site("a.example"), sites_test::make_site("b.example")});
  const auto file_of = [](int generation) {
    return catalogue({{"a.example", Value(generation)}, {"b.example", Value(generation)}});
  };
  publish(file_of(0));
  auto sites = helper();
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    for (int generation = 1; !stop.load(); ++generation) {
      publish(file_of(generation % 2));
      static_cast<void>(sites->reload());
      static_cast<void>(sites->get_indexers());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const sites_test::ForkedRun run =
      sites_test::fork_children(12, std::chrono::milliseconds(3), std::chrono::seconds(3), [&] {
        const std::vector<Indexer> all = sites->get_indexers();
        if (all.size() != 2 || version_of(all[0]) != version_of(all[1])) return 1;
        static_cast<void>(sites->catalogue_condition());
        // The parent may rename a file over the one read; the next reload then reads it whole.
        if (!sites->reload() && !sites->reload()) {
          std::fprintf(stderr, "DEBUG %s\n", sites->catalogue_condition().last_error->c_str());
          return 2;
        }
        return sites->get_indexer("a.example") != nullptr ? 0 : 3;
      });
  stop = true;
  reloader.join();
  EXPECT_TRUE(run.all_finished()) << run.hung << " hung, " << run.failed << " failed:\n"
                                  << run.report;
}

}  // namespace
