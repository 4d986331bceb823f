// What the sites helper pays per get_indexers(): the active records, each as a dict.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/db/site_oper.h"
#include "app/utils/value/value.h"

namespace {

namespace fs = std::filesystem;

// Times listing, conversion to dicts, merging and lookup by domain against one database of 1000
// generated records in a temporary directory. The first benchmark to run builds that database and
// the later ones reuse it, so a note written by one stays in place for those after it. Setup sits
// ahead of each timed loop. Where a loop handles the whole set, its item count is iterations times
// 1000, which makes the reported rate records per second, not calls.
constexpr int kSites = 1000;

class Store {
 public:
  Store() {
    std::string pattern = (fs::temp_directory_path() / "sites-bench-XXXXXX").string();
    // mkdtemp() replaces the six X's in place, so the string must be writable and holds the real
    // directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    oper_ = std::make_unique<siteshelper::db::SiteOper>(dir_ / "user.db");
    for (int i = 0; i < kSites; ++i) {
      siteshelper::db::Site site;
      site.name = "Site " + std::to_string(i);
      site.domain = "site" + std::to_string(i) + ".example.org";
      site.url = "https://" + site.domain + "/";
      // Priorities repeat every ten records: 0, 10 and 20 all get priority 0, giving 100 records
      // at each value from 0 to 9.
      site.priority = i % 10;
      site.cookie = "session=" + std::string(64, 'c');
      site.ua = "Mozilla/5.0 (X11; Linux x86_64)";
      site.limit_interval = 60;
      site.limit_count = 10;
      site.limit_seconds = 5;
      oper_->add(site);
    }
  }
  ~Store() {
    // The database object goes before its directory is removed. The error_code overload keeps a
    // failed removal from throwing out of the destructor, which would end the process.
    oper_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Hands out a mutable reference from a const Store, which is how the own-write benchmark gets
  // its writer from store().
  siteshelper::db::SiteOper& oper() const { return *oper_; }

 private:
  fs::path dir_;
  std::unique_ptr<siteshelper::db::SiteOper> oper_;
};

const Store& store() {
  static const Store instance;
  return instance;
}

// Repeated calls with nothing written in between.
void BM_ListActive(benchmark::State& state) {
  const auto& oper = store().oper();
  for (auto _ : state) benchmark::DoNotOptimize(oper.list_active());
  state.SetItemsProcessed(state.iterations() * kSites);
}
BENCHMARK(BM_ListActive)->Unit(benchmark::kMicrosecond);

// Each call follows a commit, untimed, of one changed record: by another connection to the
// file (as another process would), or by the listing object itself.
void list_active_after_writes(benchmark::State& state, siteshelper::db::SiteOper& writer) {
  const auto& oper = store().oper();
  // Dereferenced unchecked, relying on the constructor having added site0. The copy keeps the
  // record's other fields, so each update changes the note alone.
  siteshelper::db::Site changed = *oper.get_by_domain("site0.example.org");
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The counter makes each note differ from the one before it in the same run: "1", then "2".
    changed.note = std::to_string(++n);
    writer.update(changed);
    state.ResumeTiming();
    benchmark::DoNotOptimize(oper.list_active());
  }
  state.SetItemsProcessed(state.iterations() * kSites);
}

void BM_ListActiveAfterOtherWriter(benchmark::State& state) {
  // store() is evaluated first, so the file exists and is filled before this second object opens
  // it.
  siteshelper::db::SiteOper other(store().oper().path());
  list_active_after_writes(state, other);
}
BENCHMARK(BM_ListActiveAfterOtherWriter)->Unit(benchmark::kMicrosecond);

void BM_ListActiveAfterOwnWrite(benchmark::State& state) {
  list_active_after_writes(state, store().oper());
}
BENCHMARK(BM_ListActiveAfterOwnWrite)->Unit(benchmark::kMicrosecond);

// to_dict() alone, of records listed once.
void BM_ToDict(benchmark::State& state) {
  const auto sites = store().oper().list_active();
  for (auto _ : state) {
    for (const siteshelper::db::Site& site : sites) benchmark::DoNotOptimize(site.to_dict());
  }
  state.SetItemsProcessed(state.iterations() * kSites);
}
BENCHMARK(BM_ToDict)->Unit(benchmark::kMicrosecond);

// Writing every field but the domain into one held dict per record, as a caller merging the
// records into dicts of its own does: through to_dict(), or straight from for_each_field().
std::vector<siteshelper::utils::Value> held_dicts(std::size_t n) {
  std::vector<siteshelper::utils::Value> dicts;
  for (std::size_t i = 0; i < n; ++i) {
    siteshelper::utils::Value dict = siteshelper::utils::Value::new_dict();
    for (const char* key : {"id", "name", "domain", "encoding", "public", "proxy", "timeout",
                            "search", "torrents", "category"}) {
      dict.as_dict().set(std::string(key), std::string(key));
    }
    dicts.push_back(dict);
  }
  return dicts;
}

void BM_MergeViaToDict(benchmark::State& state) {
  const auto sites = store().oper().list_active();
  const auto dicts = held_dicts(sites.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < sites.size(); ++i) {
      // Named so that the dict outlives the loop over its fields; a temporary here could be
      // destroyed before the first field is read.
      const siteshelper::utils::Value record = sites[i].to_dict();
      for (const auto& [field, value] : record.as_dict()) {
        if (field.as_str() != "domain") dicts[i].as_dict().set(field, value);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kSites);
}
BENCHMARK(BM_MergeViaToDict)->Unit(benchmark::kMicrosecond);

void BM_MergeViaForEachField(benchmark::State& state) {
  const auto sites = store().oper().list_active();
  const auto dicts = held_dicts(sites.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < sites.size(); ++i) {
      // Fetched once per record and captured by reference, while the other merge calls as_dict()
      // for each field. Values arrive by value and are moved in, with no record dict built
      // between.
      siteshelper::utils::Dict& dict = dicts[i].as_dict();
      sites[i].for_each_field(
          [&dict](const siteshelper::utils::Value& field, siteshelper::utils::Value value) {
            if (field.as_str() != "domain") dict.set(field, std::move(value));
          });
    }
  }
  state.SetItemsProcessed(state.iterations() * kSites);
}
BENCHMARK(BM_MergeViaForEachField)->Unit(benchmark::kMicrosecond);

void BM_ListActiveToDict(benchmark::State& state) {
  const auto& oper = store().oper();
  for (auto _ : state) {
    // Each iteration lists afresh, so the time covers both the listing and the 1000 conversions.
    for (const siteshelper::db::Site& site : oper.list_active()) {
      benchmark::DoNotOptimize(site.to_dict());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSites);
}
BENCHMARK(BM_ListActiveToDict)->Unit(benchmark::kMicrosecond);

void BM_GetByDomain(benchmark::State& state) {
  const auto& oper = store().oper();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(oper.get_by_domain("site" + std::to_string(i) + ".example.org"));
    // Walks the domains in order and wraps from 999 to 0, so each lookup names a stored record.
    // Building the domain string is part of the measured time.
    i = (i + 1) % kSites;
  }
}
BENCHMARK(BM_GetByDomain)->Unit(benchmark::kMicrosecond);

}  // namespace
