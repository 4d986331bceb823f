// Rate checks through the state stores: the pure decision, the in-process memory store, and
// the SQLite store from one process (per check) and from eight at once (checks per second in
// total). The helper's own check() with its in-process limiters is BM_Check in
// sites_helper_bench.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/site_store.h"
#include "app/helper/sites/rate/memory_rate_store.h"
#include "app/helper/sites/rate/rate_history_codec_internal.h"
#include "app/helper/sites/rate/rate_rules.h"
#include "app/helper/sites/rate/sqlite_rate_store.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "app/helper/sites/sites_helper.h"

namespace {

namespace fs = std::filesystem;
using siteshelper::core::RateLimitClock;
using siteshelper::helper::sites::MemoryRateStore;
using siteshelper::helper::sites::RateLimits;
using siteshelper::helper::sites::RateRequest;
using siteshelper::helper::sites::RateState;
using siteshelper::helper::sites::RateStateStore;
using siteshelper::helper::sites::SqliteRateStore;

constexpr double kStart = 1714521600;
// Every check allowed: each one writes (the costly path of a shared store).
const RateLimits kAllowEvery{0, 0, 0};
// After the first check every one is refused: each one only reads.
const RateLimits kRefuseAfterFirst{3600, 1, 0};

// A scratch directory for the benchmark's files, removed at scope exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "rate_store_bench.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void run_store(benchmark::State& state, RateStateStore& store, const RateLimits& limits) {
  RateRequest request{"bench.example", limits, RateLimitClock::client, kStart, std::nullopt};
  for (auto _ : state) {
    request.now += 1;
    benchmark::DoNotOptimize(store.check(request));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Decide(benchmark::State& state) {
  RateState s;
  double now = kStart;
  for (auto _ : state) {
    now += 1;
    auto d = siteshelper::helper::sites::decide({60, 3, 0}, s, now);
    if (d.allowed()) s = d.state;
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Decide);

void BM_MemoryStore(benchmark::State& state) {
  MemoryRateStore store;
  run_store(state, store, state.range(0) ? kRefuseAfterFirst : kAllowEvery);
}
BENCHMARK(BM_MemoryStore)->ArgName("refused")->Arg(0)->Arg(1);

void BM_SqliteStore(benchmark::State& state) {
  ScratchDir dir;
  SqliteRateStore store(dir.path() / "ratelimit.db");
  run_store(state, store, state.range(0) ? kRefuseAfterFirst : kAllowEvery);
}
BENCHMARK(BM_SqliteStore)->ArgName("refused")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same site in its own terms on each store: 4 searches a minute and 150 visits an hour,
// searches 30 s apart (every one allowed and written, with the log of the hour).
// light (range 0): without the hour's window, so the log keeps the last minute only.
void run_windows(benchmark::State& state, RateStateStore& store) {
  // Google Benchmark runs this function several times: each run a site of its own.
  static int run = 0;
  const std::string domain = "windows" + std::to_string(++run) + ".example";
  RateRequest request{domain, kAllowEvery, RateLimitClock::client, kStart, std::nullopt};
  request.limits.rules = state.range(0) == 0
                             ? siteshelper::helper::sites::make_rate_rules(
                                   {{60, 4, "search"}, {2592000, 25, "download"}})
                             : siteshelper::helper::sites::make_rate_rules(
                                   {{60, 4, "search"}, {3600, 150, ""}, {2592000, 25, "download"}});
  for (int i = 0; i < 240; ++i, request.now += 30) store.check(request);
  for (auto _ : state) {
    request.now += 30;
    if (!store.check(request).allowed()) {
      state.SkipWithError("unexpected refusal");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MemoryStoreWindows(benchmark::State& state) {
  MemoryRateStore store;
  run_windows(state, store);
}
BENCHMARK(BM_MemoryStoreWindows)->ArgName("hour")->Arg(0)->Arg(1);

void BM_SqliteStoreWindows(benchmark::State& state) {
  ScratchDir dir;
  SqliteRateStore store(dir.path() / "ratelimit.db");
  run_windows(state, store);
}
BENCHMARK(BM_SqliteStoreWindows)->ArgName("hour")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The SQLite store's history column alone: the hour's log of the windows benchmark (120 visits
// 30 s apart), read back and written again as a check does.
void BM_HistoryCodec(benchmark::State& state) {
  siteshelper::helper::sites::RateHistory history;
  for (int i = 0; i < 120; ++i) history.visits.push_back({kStart + 30.0 * i + 0.25, 1, "search"});
  const std::string text = siteshelper::helper::sites::encode_history(history);
  for (auto _ : state) {
    auto decoded = siteshelper::helper::sites::decode_history(text);
    benchmark::DoNotOptimize(siteshelper::helper::sites::encode_history(decoded));
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_HistoryCodec);

// A Redis check's reply with windows: the same hour's log in the script's binary form, read
// back; of one kind, or searches with every third visit a download (the reader's two loops).
void BM_BinaryHistoryDecode(benchmark::State& state) {
  siteshelper::helper::sites::RateHistory history;
  for (int i = 0; i < 120; ++i) {
    const bool search = state.range(0) == 1 || i % 3 != 0;
    history.visits.push_back({kStart + 30.0 * i + 0.25, 1, search ? "search" : "download"});
  }
  const std::string binary = siteshelper::helper::sites::encode_history_binary(history);
  for (auto _ : state) {
    benchmark::DoNotOptimize(siteshelper::helper::sites::decode_history(binary));
  }
  state.counters["bytes"] = static_cast<double>(binary.size());
}
BENCHMARK(BM_BinaryHistoryDecode)->ArgName("kinds")->Arg(1)->Arg(2);

void BM_SqliteStatus(benchmark::State& state) {
  ScratchDir dir;
  SqliteRateStore store(dir.path() / "ratelimit.db");
  const RateRequest request{
      "bench.example", {60, 3, 10}, RateLimitClock::client, kStart, std::nullopt};
  store.check(request);
  for (auto _ : state) benchmark::DoNotOptimize(store.status(request));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteStatus)->Unit(benchmark::kMicrosecond);

class OneSite : public siteshelper::db::SiteStore {
 public:
  std::vector<siteshelper::db::Site> list_active() const override {
    siteshelper::db::Site site;
    site.domain = "bench.example";
    return {site};
  }
  std::optional<siteshelper::db::Site> get_by_domain(std::string_view) const override {
    return std::nullopt;
  }
};

// SitesHelper::check() with the SQLite store: the store, the guard and the limiter kept in
// step, as a host calls it. Every check is allowed and written.
void BM_HelperCheckSqlite(benchmark::State& state) {
  ScratchDir dir;
  const fs::path marker = dir.path() / "sites" / "user.sites.bin";
  fs::create_directories(marker.parent_path());
  { std::ofstream(marker) << "x"; }
  auto settings = std::make_shared<siteshelper::core::Settings>();
  settings->INNER_CONFIG_PATH = dir.path();
  settings->CONFIG_DIR = dir.path();
  settings->set_site_definition_key("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=", "bench");
  siteshelper::helper::sites::SitesHelperOptions o;
  o.settings = settings;
  o.site_store = std::make_shared<OneSite>();
  o.state_store = std::make_shared<SqliteRateStore>(dir.path() / "ratelimit.db");
  o.decrypt = [](std::string_view, std::string_view) { return std::string(); };
  siteshelper::helper::sites::SitesHelper helper(o);
  for (auto _ : state) benchmark::DoNotOptimize(helper.check("bench.example"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HelperCheckSqlite)->Unit(benchmark::kMicrosecond);

// `processes` processes check one site through one SQLite file for `seconds` each, all at
// once; reports the checks per second of all of them together.
void BM_SqliteProcesses(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const bool refused = state.range(1) != 0;
  constexpr double kSeconds = 1.0;
  ScratchDir dir;
  const fs::path file = dir.path() / "ratelimit.db";
  { SqliteRateStore create(file); }
  for (auto _ : state) {
    std::vector<std::pair<pid_t, int>> children;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < processes; ++i) {
      int fds[2];
      if (::pipe(fds) != 0) state.SkipWithError("pipe failed");
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        SqliteRateStore store(file);
        RateRequest request{"bench.example", refused ? kRefuseAfterFirst : kAllowEvery,
                            RateLimitClock::client, kStart, std::nullopt};
        std::uint64_t checks = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds);
        while (std::chrono::steady_clock::now() < end) {
          request.now = siteshelper::helper::sites::wall_clock_seconds();
          store.check(request);
          ++checks;
        }
        const bool ok = ::write(fds[1], &checks, sizeof checks) == sizeof checks;
        ::_exit(ok ? 0 : 1);
      }
      ::close(fds[1]);
      children.emplace_back(pid, fds[0]);
    }
    std::uint64_t total = 0;
    for (auto [pid, fd] : children) {
      std::uint64_t checks = 0;
      if (::read(fd, &checks, sizeof checks) == sizeof checks) total += checks;
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a child failed");
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    state.counters["checks_per_second"] = static_cast<double>(total) / kSeconds;
  }
}
BENCHMARK(BM_SqliteProcesses)
    ->ArgNames({"processes", "refused"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
