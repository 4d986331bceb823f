// Random traces of rate checks for the tests of the decision function and of every state
// store: limits drawn from no value, 0, +-1, small, INT64_MAX and INT64_MIN, and steps that
// hit the rules' boundaries. Times lie on a 1/64 s grid, exact both as doubles and as whole
// microseconds. The first trace is the worked example of the limiter's documentation.
#ifndef TESTS_SUPPORT_RATE_TRACES_H_
#define TESTS_SUPPORT_RATE_TRACES_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace sites_test {

// A limit as a site record may hold it: no value, or any int64.
using Limit = std::optional<std::int64_t>;

struct Trace {
  Limit limit_interval, limit_count, limit_seconds;
  std::vector<double> times;
};

// 2024-05-01 08:00:00 in the test zone UTC+8.
inline constexpr double kTraceStart = 1714521600;

inline Limit random_limit(std::mt19937_64& rng) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  switch (rng() % 9) {
    case 0:
      return std::nullopt;
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return -1;
    case 4:
      return kMax;
    case 5:
      return kMin;
    default:
      return static_cast<std::int64_t>(2 + rng() % 30);
  }
}

// Steps between checks that find the boundaries: repeats, the limits themselves and one
// second either side, fractions of a second, long pauses, and a clock set back.
inline double random_step(std::mt19937_64& rng, const Trace& t) {
  const double fraction = static_cast<double>(rng() % 64) / 64;
  auto near = [&](const Limit& limit) {
    const double base = limit && *limit > 0 && *limit < 1000 ? static_cast<double>(*limit) : 7;
    return base + static_cast<double>(static_cast<int>(rng() % 3) - 1);
  };
  switch (rng() % 8) {
    case 0:
      return 0;
    case 1:
      return fraction;
    case 2:
      return near(t.limit_seconds);
    case 3:
      return near(t.limit_interval);
    case 4:
      return near(t.limit_interval) + fraction;
    case 5:
      return static_cast<double>(rng() % 200) + fraction;
    case 6:
      return -static_cast<double>(rng() % 20) - fraction;
    default:
      return static_cast<double>(rng() % 5);
  }
}

inline std::vector<Trace> conformance_traces() {
  std::vector<Trace> traces;
  // The worked example: limits 60/3/10 and its ten checks.
  Trace example{60, 3, 10, {}};
  for (double offset : {0, 5, 12, 30, 45, 80, 90, 91, 95, 101}) {
    example.times.push_back(kTraceStart + offset);
  }
  traces.push_back(example);
  std::mt19937_64 rng(20240501);
  constexpr int kRandomTraces = 300;
  constexpr int kStepsPerTrace = 24;
  for (int i = 0; i < kRandomTraces; ++i) {
    Trace t{random_limit(rng), random_limit(rng), random_limit(rng), {}};
    double now = kTraceStart + static_cast<double>(rng() % 1000);
    for (int step = 0; step < kStepsPerTrace; ++step) {
      now += random_step(rng, t);
      t.times.push_back(now);
    }
    traces.push_back(t);
  }
  return traces;
}

}  // namespace sites_test

#endif  // TESTS_SUPPORT_RATE_TRACES_H_
