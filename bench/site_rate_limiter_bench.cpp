// check_rate_limit() per call, for each combination of rules, on its allowed and refused
// paths. A refusal formats the last visit in local time, which dominates its cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "app/helper/sites/site_rate_limiter.h"

namespace {

using siteshelper::helper::sites::SiteRateLimiter;

constexpr double kStart = 1714521600;  // 2024-05-01

struct Limits {
  std::optional<std::int64_t> interval, count, seconds;
};

// Checks a limiter whose clock moves by `step` seconds per call (0: stands still after the
// first check, which is made before timing starts).
void run(benchmark::State& state, Limits limits, double step, bool expect_refused) {
  setenv("TZ", "CST-8", 1);
  tzset();
  double now = kStart;
  SiteRateLimiter limiter(limits.interval, limits.count, limits.seconds, [&now] { return now; });
  limiter.check_rate_limit();
  if (step == 0) now += 5;  // inside every limit below, so the refusal repeats
  for (auto _ : state) {
    now += step;
    auto status = limiter.check_rate_limit();
    if (status.refused != expect_refused) {
      state.SkipWithError("unexpected outcome");
      break;
    }
    benchmark::DoNotOptimize(status);
  }
}

void BM_NoRule(benchmark::State& s) { run(s, {}, 1, false); }
void BM_SpacingAllowed(benchmark::State& s) { run(s, {{}, {}, 10}, 10, false); }
void BM_SpacingRefused(benchmark::State& s) { run(s, {{}, {}, 10}, 0, true); }
void BM_CountAllowed(benchmark::State& s) { run(s, {60, 3, {}}, 61, false); }
void BM_CountRefused(benchmark::State& s) { run(s, {60, 1, {}}, 0, true); }
void BM_BothAllowed(benchmark::State& s) { run(s, {60, 3, 10}, 61, false); }
void BM_BothRefusedBySpacing(benchmark::State& s) { run(s, {60, 3, 10}, 0, true); }
void BM_BothRefusedByCount(benchmark::State& s) { run(s, {60, 1, 2}, 0, true); }

BENCHMARK(BM_NoRule);
BENCHMARK(BM_SpacingAllowed);
BENCHMARK(BM_SpacingRefused);
BENCHMARK(BM_CountAllowed);
BENCHMARK(BM_CountRefused);
BENCHMARK(BM_BothAllowed);
BENCHMARK(BM_BothRefusedBySpacing);
BENCHMARK(BM_BothRefusedByCount);

// A site in its own terms: 4 searches a minute, 150 visits an hour, 25 downloads in 30 days,
// and a pause the site asked for that has ended; searches every 30 s, all allowed, so the
// hour's window keeps 120 visits in its log.
void BM_ThreeWindowsAndAPause(benchmark::State& state) {
  using siteshelper::helper::sites::make_rate_rules;
  setenv("TZ", "CST-8", 1);
  tzset();
  double now = kStart;
  SiteRateLimiter limiter(std::nullopt, std::nullopt, std::nullopt, [&now] { return now; });
  limiter.set_rules(
      make_rate_rules({{60, 4, "search"}, {3600, 150, ""}, {2592000, 25, "download"}}));
  limiter.penalize(kStart + 10, "HTTP 429");
  now = kStart + 10;
  for (int i = 0; i < 240; ++i, now += 30) limiter.check_rate_limit();  // the log filled
  for (auto _ : state) {
    now += 30;
    auto status = limiter.check_rate_limit();
    if (status.refused) {
      state.SkipWithError("unexpected refusal");
      break;
    }
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_ThreeWindowsAndAPause);

// The same with a pause in force: every check refused by it, before any window is read.
void BM_PauseInForce(benchmark::State& state) {
  setenv("TZ", "CST-8", 1);
  tzset();
  double now = kStart;
  SiteRateLimiter limiter(std::nullopt, std::nullopt, std::nullopt, [&now] { return now; });
  limiter.set_rules(siteshelper::helper::sites::make_rate_rules(
      {{60, 4, "search"}, {3600, 150, ""}, {2592000, 25, "download"}}));
  limiter.penalize(kStart + 1e9, "HTTP 429");
  for (auto _ : state) {
    now += 1;
    benchmark::DoNotOptimize(limiter.check_rate_limit());
  }
}
BENCHMARK(BM_PauseInForce);

}  // namespace
