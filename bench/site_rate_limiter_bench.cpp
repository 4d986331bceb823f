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

}  // namespace
