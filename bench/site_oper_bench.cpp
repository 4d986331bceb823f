// What the sites helper pays per get_indexers(): the active records, each as a dict.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/db/site_oper.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSites = 1000;

class Store {
 public:
  Store() {
    std::string pattern = (fs::temp_directory_path() / "sites-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    oper_ = std::make_unique<app::db::SiteOper>(dir_ / "user.db");
    for (int i = 0; i < kSites; ++i) {
      app::db::Site site;
      site.name = "Site " + std::to_string(i);
      site.domain = "site" + std::to_string(i) + ".example.org";
      site.url = "https://" + site.domain + "/";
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
    oper_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const app::db::SiteOper& oper() const { return *oper_; }

 private:
  fs::path dir_;
  std::unique_ptr<app::db::SiteOper> oper_;
};

const Store& store() {
  static const Store instance;
  return instance;
}

void BM_ListActive(benchmark::State& state) {
  const auto& oper = store().oper();
  for (auto _ : state) benchmark::DoNotOptimize(oper.list_active());
  state.SetItemsProcessed(state.iterations() * kSites);
}
BENCHMARK(BM_ListActive)->Unit(benchmark::kMicrosecond);

void BM_ListActiveToDict(benchmark::State& state) {
  const auto& oper = store().oper();
  for (auto _ : state) {
    for (const app::db::Site& site : oper.list_active()) {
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
    i = (i + 1) % kSites;
  }
}
BENCHMARK(BM_GetByDomain)->Unit(benchmark::kMicrosecond);

}  // namespace
