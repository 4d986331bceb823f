// Benchmarks of the sites helper: construction from a site definition file, check(), and
// get_indexers().
//
// SITES_BENCH_CATALOGUE and SITES_BENCH_KEY_FILE name a site definition file and its key
// (bench/compare_construction.py and compare_merge.py set them to compare with CPython on
// the same file), and SITES_BENCH_DOMAINS a file of the host names of its definitions, one a
// line, for the active site records (else site<i>.example); without them a catalogue of
// 10,000 definitions is generated here.
#include <sys/resource.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/pickle/pickle.h"

namespace {

namespace fs = std::filesystem;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::utils::Value;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr int kCatalogueSize = 10000;

// The host name of active site record i.
std::string domain_of(int i) {
  static const std::vector<std::string> given = [] {
    std::vector<std::string> names;
    if (const char* file = std::getenv("SITES_BENCH_DOMAINS")) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) names.push_back(line);
      }
    }
    return names;
  }();
  if (static_cast<std::size_t>(i) < given.size()) return given[static_cast<std::size_t>(i)];
  return "site" + std::to_string(i) + ".example";
}

Value make_definition(int i) {
  Value d = Value::new_dict();
  auto& dict = d.as_dict();
  dict.set("id", "site" + std::to_string(i));
  dict.set("name", "Site " + std::to_string(i));
  dict.set("domain", "https://" + domain_of(i) + "/");
  dict.set("encoding", "UTF-8");
  dict.set("public", i % 3 == 0);
  dict.set("proxy", false);
  dict.set("timeout", 15);
  Value search = Value::new_dict();
  search.as_dict().set("paths", Value::new_list());
  Value path = Value::new_dict();
  path.as_dict().set("path", "torrents.php");
  path.as_dict().set("method", "get");
  search.as_dict().at("paths").as_list().push_back(path);
  Value params = Value::new_dict();
  params.as_dict().set("search", "{keyword}");
  params.as_dict().set("page", "{page}");
  search.as_dict().set("params", params);
  dict.set("search", search);
  Value fields = Value::new_dict();
  for (const char* field : {"title", "details", "download", "size", "seeders", "leechers"}) {
    Value selector = Value::new_dict();
    selector.as_dict().set("selector", std::string("td.") + field + " > a");
    selector.as_dict().set("attribute", "href");
    fields.as_dict().set(field, selector);
  }
  dict.set("torrents", fields);
  return d;
}

// The helper reads its key once per process, so every environment here shares one.
const std::string& bench_key() {
  static const std::string key = [] {
    const char* file = std::getenv("SITES_BENCH_KEY_FILE");
    if (file == nullptr) return siteshelper::core::generate_key();
    std::string text = slurp(file);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
  }();
  return key;
}

// A private configuration: a site definition file and a site store.
class Environment {
 public:
  explicit Environment(int definitions, int active_sites, bool generated = false) {
    std::string pattern = (fs::temp_directory_path() / "sites-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    const std::string& key = bench_key();
    fs::path catalogue = dir_ / "inner" / "sites" / "user.sites.bin";
    fs::create_directories(catalogue.parent_path());
    const char* given = std::getenv("SITES_BENCH_CATALOGUE");
    if (given != nullptr && !generated &&
        (definitions == kCatalogueSize || std::getenv("SITES_BENCH_DOMAINS"))) {
      fs::copy_file(given, catalogue);
    } else {
      Value top = Value::new_dict();
      for (int i = 0; i < definitions; ++i) top.as_dict().set(i, make_definition(i));
      std::ofstream(catalogue, std::ios::binary)
          << siteshelper::core::encrypt(siteshelper::utils::pickle::dumps(top), key);
    }
    siteshelper::core::Settings s;
    s.CONFIG_DIR = dir_ / "data";
    s.INNER_CONFIG_PATH = dir_ / "inner";
    s.USER_AGENT = "bench agent";
    s.set_site_definition_key(key, "bench");
    siteshelper::core::set_settings(s);
    siteshelper::db::SiteOper store;
    for (int i = 0; i < active_sites; ++i) {
      siteshelper::db::Site site;
      site.name = domain_of(i);
      site.domain = domain_of(i);
      site.priority = i;
      site.cookie = "session=" + std::to_string(i);  // as a host's records carry one
      store.add(site);
    }
  }
  ~Environment() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Construction(benchmark::State& state) {
  Environment env(kCatalogueSize, 0);
  const double before = peak_rss_mib();
  std::size_t definitions = 0;
  for (auto _ : state) {
    auto helper = std::make_unique<SitesHelper>();
    // Tearing the catalogue down is not part of building it (nor of CPython's timing).
    state.PauseTiming();
    definitions = helper->get_indexers().size();
    benchmark::DoNotOptimize(definitions);
    helper.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_growth_MiB"] = peak_rss_mib() - before;
}
BENCHMARK(BM_Construction)->Unit(benchmark::kMillisecond);
// One construction in a fresh process, as a host starts: what bench/compare_construction.py
// times against CPython, and the only run whose peak-memory growth means something.
BENCHMARK(BM_Construction)
    ->Name("BM_ConstructionCold")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Construction and the first get_indexers() with the given number of active sites, once in
// a fresh process, as a host starts: what bench/compare_shape.py times on a catalogue the
// helper defers and on one it loads whole.
// The process's peak resident set since the last restart_peak(), from /proc/self/status
// (getrusage()'s peak is the parent's when it was larger at exec: a script's, say).
double peak_since_restart_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void restart_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_FirstCallCold(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  Environment env(kCatalogueSize, sites);
  restart_peak();
  const double before = peak_since_restart_mib();
  std::size_t handed_out = 0;
  for (auto _ : state) {
    auto helper = std::make_unique<SitesHelper>();
    handed_out = helper->get_indexers().size();
    benchmark::DoNotOptimize(handed_out);
    state.PauseTiming();
    state.counters["peak_rss_MiB"] = peak_since_restart_mib();
    state.counters["rss_growth_MiB"] = peak_since_restart_mib() - before;
    helper.reset();
    state.ResumeTiming();
  }
  state.counters["handed_out"] = static_cast<double>(handed_out);
}
BENCHMARK(BM_FirstCallCold)
    ->Arg(30)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(6000)
    ->Arg(7000)
    ->Arg(7500)
    ->Arg(8000)
    ->Arg(9000)
    ->Arg(kCatalogueSize)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Construction from catalogues of growing size (generated here, whatever the environment
// names): items_per_second is definitions filed per second, which should not fall as the
// catalogue grows.
void BM_ConstructionOfSize(benchmark::State& state) {
  const int definitions = static_cast<int>(state.range(0));
  Environment env(definitions, 0, /*generated=*/true);
  for (auto _ : state) {
    auto helper = std::make_unique<SitesHelper>();
    state.PauseTiming();
    helper.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * definitions);
}
BENCHMARK(BM_ConstructionOfSize)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);

// One helper shared by the check benchmarks, with one unlimited site per thread.
SitesHelper* shared_helper() {
  static Environment env(64, 64);
  static SitesHelper helper;
  return &helper;
}

void BM_Check(benchmark::State& state) {
  SitesHelper* helper = shared_helper();
  const std::string domain = domain_of(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(helper->check(domain));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Check)->ThreadRange(1, 8)->UseRealTime();

void BM_CheckUnknownDomain(benchmark::State& state) {
  SitesHelper* helper = shared_helper();
  for (auto _ : state) benchmark::DoNotOptimize(helper->check("unknown.example"));
}
BENCHMARK(BM_CheckUnknownDomain);

void BM_GetIndexers(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  Environment env(sites, sites);
  SitesHelper helper;
  for (auto _ : state) benchmark::DoNotOptimize(helper.get_indexers());
  state.SetItemsProcessed(state.iterations() * sites);
}
BENCHMARK(BM_GetIndexers)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The first get_indexers() of a fresh helper, which also builds each listed definition
// from the file's plaintext; BM_GetIndexers above is every later call.
void BM_GetIndexersFirst(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  Environment env(kCatalogueSize, sites);
  for (auto _ : state) {
    state.PauseTiming();
    auto helper = std::make_unique<SitesHelper>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(helper->get_indexers());
    state.PauseTiming();
    helper.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * sites);
}
BENCHMARK(BM_GetIndexersFirst)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
