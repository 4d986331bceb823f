// SitesHelper::reload() of a 10,000-definition catalogue: the same file again, and one with
// 1 % of its definitions changed, with none or every definition handed out before (a held
// definition is compared, to keep its object when it did not change). Besides the time, the
// growth of the peak resident memory during the reload (the old and the new catalogue live
// side by side until the swap): the kernel's high-water mark is reset before each reload
// (/proc/self/clear_refs), and the counter is the largest growth over the iterations.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/db/models/site.h"
#include "app/db/site_store.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/pickle/pickle.h"

namespace {

namespace fs = std::filesystem;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::utils::Value;

constexpr int kDefinitions = 10000;

std::string host(int i) { return "reload" + std::to_string(i) + ".example"; }

// The catalogue's plaintext; definitions i with i % 100 == 0 carry `revision`.
std::string plaintext(int revision) {
  Value top = Value::new_dict();
  for (int i = 0; i < kDefinitions; ++i) {
    Value d = Value::new_dict();
    d.as_dict().set("domain", "https://" + host(i) + "/");
    d.as_dict().set("name", "Reload site " + std::to_string(i));
    d.as_dict().set("encoding", "UTF-8");
    d.as_dict().set("timeout", 15);
    Value paths = Value::new_list();
    for (const char* p : {"torrents.php", "browse.php", "search"}) paths.as_list().push_back(p);
    d.as_dict().set("paths", paths);
    d.as_dict().set("revision", i % 100 == 0 ? revision : 0);
    top.as_dict().set(i, d);
  }
  return siteshelper::utils::pickle::dumps(top);
}

class Records : public siteshelper::db::SiteStore {
 public:
  explicit Records(int count) {
    for (int i = 0; i < count; ++i) {
      siteshelper::db::Site site;
      site.domain = host(i);
      site.name = host(i);
      site.limit_seconds = 5;
      sites_.push_back(site);
    }
  }
  std::vector<siteshelper::db::Site> list_active() const override { return sites_; }
  std::optional<siteshelper::db::Site> get_by_domain(std::string_view) const override {
    return std::nullopt;
  }

 private:
  std::vector<siteshelper::db::Site> sites_;
};

double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Reload(benchmark::State& state, bool changed) {
  const int handed_out = static_cast<int>(state.range(0));
  std::string pattern = (fs::temp_directory_path() / "sites-reload-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const fs::path file = dir / "inner" / "sites" / "user.sites.bin";
  fs::create_directories(file.parent_path());
  // The helper reads its key once per process: one key for every run.
  static const std::string key = siteshelper::core::generate_key();
  const std::vector<std::string> tokens = {siteshelper::core::encrypt(plaintext(1), key),
                                           siteshelper::core::encrypt(plaintext(2), key)};
  const auto publish = [&](const std::string& token) {
    const fs::path next = file.string() + ".next";
    std::ofstream(next, std::ios::binary) << token;
    fs::rename(next, file);
  };
  publish(tokens[0]);
  auto settings = std::make_shared<siteshelper::core::Settings>();
  settings->CONFIG_DIR = dir / "data";
  settings->INNER_CONFIG_PATH = dir / "inner";
  settings->set_site_definition_key(key, "bench");
  siteshelper::core::set_settings(*settings);
  siteshelper::helper::sites::SitesHelperOptions options;
  options.settings = settings;
  options.site_store = std::make_shared<Records>(handed_out);
  SitesHelper helper(options);
  benchmark::DoNotOptimize(helper.get_indexers());
  double growth = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (changed) publish(tokens[next = 1 - next]);
    const double before = status_mib("VmRSS");
    reset_peak();
    state.ResumeTiming();
    if (!helper.reload()) state.SkipWithError("reload failed");
    state.PauseTiming();
    growth = std::max(growth, status_mib("VmHWM") - before);
    state.ResumeTiming();
  }
  state.counters["peak_growth_MiB"] = growth;
  state.counters["handed_out"] = handed_out;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void BM_ReloadUnchanged(benchmark::State& state) { BM_Reload(state, false); }
void BM_ReloadOnePercentChanged(benchmark::State& state) { BM_Reload(state, true); }
BENCHMARK(BM_ReloadUnchanged)->Arg(0)->Arg(kDefinitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReloadOnePercentChanged)->Arg(0)->Arg(kDefinitions)->Unit(benchmark::kMillisecond);

}  // namespace
