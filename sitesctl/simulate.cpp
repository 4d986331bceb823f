// sitesctl simulate: replays a trace of visit times through one site rate limiter, so that
// limit settings can be tried before they go on a site.
//
// Standard input holds one visit time a line, as epoch seconds or local time (see
// app/utils/local_time.h); surrounding white space is ignored, and blank lines and lines
// starting with '#' are skipped. After the time a line may name the visit ("check KIND
// [COST]") or report the site's answer instead of a visit ("429 RETRY-AFTER": the site asked
// to be left alone, as SitesHelper::penalize_retry_after() records it). Each time is checked
// against the same limiter, whose clock reads that time, and gives one output line. The first line
// that is not a time stops the run with an error naming it; what was printed before stays printed.
//
// With a shared backend (--backend, else RATE_LIMIT_BACKEND) the trace runs through that
// store instead, on the trace's own clock, so a user can try a setting against a real store.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <iostream>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "app/core/config.h"
#include "app/db/models/site.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/rate/rate_rules.h"
#include "app/helper/sites/rate/rate_store.h"
#include "app/helper/sites/rate/rate_store_factory.h"
#include "app/helper/sites/rate/retry_after.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "app/utils/error.h"
#include "app/utils/local_time.h"
#include "app/utils/string_utils.h"
#include "commands.h"
#include "int_option.h"
#include "rate_options.h"
#include "setup.h"
#include "terminal_text.h"

namespace sitesctl {

namespace {

using siteshelper::core::RateLimitClock;
using siteshelper::helper::sites::make_rate_store;
using siteshelper::helper::sites::RateLimits;
using siteshelper::helper::sites::RateReply;
using siteshelper::helper::sites::RateState;
using siteshelper::helper::sites::RateStateStore;
using siteshelper::helper::sites::Status;
using siteshelper::helper::sites::wall_clock_seconds;

// Minimum column widths of the table; a wider value pushes the rest of its row right.
constexpr int kLineWidth = 5;
constexpr int kTimeWidth = 19;
constexpr int kEpochWidth = 17;
constexpr int kOutcomeWidth = 7;
constexpr int kCountWidth = 5;

// The limits as given; checked by the option's validator, converted when the command runs.
struct SimulateOptions {
  std::optional<std::string> limit_interval;
  std::optional<std::string> limit_count;
  std::optional<std::string> limit_seconds;
  bool json = false;
  std::optional<std::string> backend;
  std::optional<std::string> domain;
  std::optional<std::string> site;  // --site: the limits stored for this domain
};

std::optional<std::int64_t> limit_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return read_decimal_int64(*text);
}

std::string epoch_text(double seconds) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return std::string(buffer, result.ptr);
}

void print_header(std::ostream& out) {
  out << std::right << std::setw(kLineWidth) << "line"
      << "  " << std::left << std::setw(kTimeWidth) << "at"
      << "  " << std::setw(kEpochWidth) << "epoch"
      << "  " << std::setw(kOutcomeWidth) << "outcome"
      << "  " << std::right << std::setw(kCountWidth) << "count"
      << "  " << std::left << std::setw(kTimeWidth) << "last visit"
      << "  message\n";
}

void print_row(std::ostream& out, std::size_t line, double at, const Status& status,
               const RateState& state) {
  // last_visit_time 0 means no visit has been allowed yet.
  std::string last_visit = state.last_visit_time == 0
                               ? "-"
                               : siteshelper::utils::format_local_time(state.last_visit_time);
  out << std::right << std::setw(kLineWidth) << line << "  " << std::left << std::setw(kTimeWidth)
      << siteshelper::utils::format_local_time(at) << "  " << std::setw(kEpochWidth)
      << epoch_text(at) << "  " << std::setw(kOutcomeWidth)
      << (status.refused ? "refused" : "allowed") << "  " << std::right << std::setw(kCountWidth)
      << state.count << "  " << std::left;
  if (status.message.empty()) {
    out << last_visit << '\n';
  } else {
    out << std::setw(kTimeWidth) << last_visit << "  " << status.message << '\n';
  }
}

void print_json(std::ostream& out, double at, const Status& status, const RateState& state) {
  nlohmann::ordered_json row = {{"at", at},
                                {"refused", status.refused},
                                {"message", status.message},
                                {"count", state.count},
                                {"last_visit_time", state.last_visit_time}};
  out << row.dump() << '\n';
}

// What one line of the trace asks: a check of a visit, or a 429 with its Retry-After value.
struct TraceStep {
  double at = 0;
  bool report = false;
  std::string kind{siteshelper::helper::sites::kDefaultVisitKind};
  std::int64_t cost = 1;
  std::string retry_after;
};

// One step at its clock reading: the answer and the state after it.
using Checker = std::function<std::pair<Status, RateState>(const TraceStep& step)>;

// The answer printed for a reported 429: refused when a pause is in force after it.
Status report_status(const siteshelper::helper::sites::PenaltyResult& r) {
  if (!r.paused) return {false, "no pause: " + r.why_none};
  return {true, "paused until " + siteshelper::utils::format_local_time(r.until) +
                    (r.new_event  ? ""
                     : r.extended ? " (extended)"
                                  : " (already paused as long)")};
}

// TIME, then nothing, "check KIND [COST]" or "429 RETRY-AFTER". TIME is one word (epoch
// seconds) or two (a local date and time).
TraceStep parse_step(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t space = rest.find_first_of(" \t");
    if (space != 0) words.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  TraceStep step;
  std::size_t used = 1;
  try {
    step.at = siteshelper::utils::parse_time(words.at(0));
  } catch (const std::exception&) {
    if (words.size() < 2) throw;
    const std::string two = std::string(words[0]) + " " + std::string(words[1]);
    step.at = siteshelper::utils::parse_time(two);
    used = 2;
  }
  const std::vector<std::string_view> action(words.begin() + static_cast<std::ptrdiff_t>(used),
                                             words.end());
  if (action.empty()) return step;
  if (action[0] == "429" && action.size() == 2) {
    step.report = true;
    step.retry_after = std::string(action[1]);
    return step;
  }
  if (action[0] == "check" && (action.size() == 2 || action.size() == 3)) {
    step.kind = std::string(action[1]);
    if (action.size() == 3) {
      const std::optional<std::int64_t> cost = read_decimal_int64(action[2]);
      if (!cost) throw std::invalid_argument("the cost is not a whole number");
      step.cost = *cost;
    }
    siteshelper::helper::sites::validate_visit({step.kind, step.cost});
    return step;
  }
  throw std::invalid_argument(
      "expected a time, then nothing, \"check KIND [COST]\" or \"429 RETRY-AFTER\"");
}

// The tool takes no negative limit (the library reads one as a rule switched off).
const CLI::Validator& non_negative_limit() {
  static const CLI::Validator check(
      [](std::string& text) {
        const std::optional<std::int64_t> value = read_decimal_int64(text);
        return value && *value < 0 ? "must not be negative (0 turns the rule off)" : std::string();
      },
      "");
  return check;
}

// The limits a run uses: those given, and for the others with --site, the site's record
// (its rolling windows too).
RateLimits limits_of(const SimulateOptions& options) {
  std::optional<std::int64_t> interval = limit_of(options.limit_interval);
  std::optional<std::int64_t> count = limit_of(options.limit_count);
  std::optional<std::int64_t> seconds = limit_of(options.limit_seconds);
  std::vector<siteshelper::helper::sites::RateWindowRule> windows;
  if (options.site) {
    load_settings();
    std::optional<siteshelper::db::Site> site;
    if (site_store_exists()) {
      site = siteshelper::db::SiteOper().find(*options.site);
    }
    if (!site) throw NotFoundError("no site with domain " + quoted_text(*options.site));
    if (!options.limit_interval) interval = site->limit_interval;
    if (!options.limit_count) count = site->limit_count;
    if (!options.limit_seconds) seconds = site->limit_seconds;
    for (const siteshelper::db::RateWindow& w : site->rate_windows) {
      windows.push_back({w.seconds, w.count, w.kind});
    }
  }
  RateLimits limits = RateLimits::from(interval, count, seconds);
  try {
    limits.rules = siteshelper::helper::sites::make_rate_rules(std::move(windows));
  } catch (const siteshelper::InvalidArgument& e) {
    throw CommandError(e.what());
  }
  return limits;
}

siteshelper::helper::sites::PauseEscalation escalation_of(const siteshelper::core::Settings& s) {
  return {s.RATE_LIMIT_PAUSE_FIRST_SECONDS, s.RATE_LIMIT_PAUSE_FACTOR,
          s.RATE_LIMIT_PAUSE_MAX_SECONDS};
}

// The end a Retry-After value asks for, as seen at `now`; 0 for none.
double asked_until(const TraceStep& step) {
  return siteshelper::helper::sites::parse_retry_after(step.retry_after, step.at).until.value_or(0);
}

// The limiter of this run, or the store the settings (or --backend) name; a shared store is
// asked in client-clock mode, under a domain of the run's own unless --domain names one.
Checker make_checker(const SimulateOptions& options) {
  const RateLimits limits = limits_of(options);
  std::shared_ptr<const siteshelper::core::Settings> settings;
  try {
    settings = siteshelper::core::settings();
  } catch (const siteshelper::core::ConfigError& e) {
    throw CommandError(e.what());
  }
  const siteshelper::helper::sites::PauseEscalation escalation = escalation_of(*settings);
  siteshelper::core::RateLimitBackend backend = settings->RATE_LIMIT_BACKEND;
  if (options.backend) {
    try {
      backend = siteshelper::core::parse_rate_limit_backend(*options.backend, "--backend");
    } catch (const siteshelper::core::ConfigError& e) {
      throw CommandError(e.what());
    }
  }
  if (backend == siteshelper::core::RateLimitBackend::memory) {
    struct Local {
      RateState state;
      siteshelper::helper::sites::RateHistory history;
    };
    auto local = std::make_shared<Local>();
    return [limits, local, escalation](const TraceStep& step) {
      if (step.report) {
        const auto r =
            apply_penalty(local->history, step.at, asked_until(step), "HTTP 429", escalation);
        return std::pair(report_status(r), local->state);
      }
      const auto decision =
          decide_visit(limits, local->state, local->history, step.at, {step.kind, step.cost});
      if (decision.allowed()) local->state = decision.state;
      return std::pair(visit_status(decision, limits, local->history), local->state);
    };
  }
  std::shared_ptr<RateStateStore> store = make_rate_store(*settings, backend);
  auto domain = std::make_shared<std::string>(
      options.domain
          ? *options.domain
          : "simulate-" + std::to_string(::getpid()) + "-" +
                std::to_string(static_cast<long long>(wall_clock_seconds())) + ".sitesctl.invalid");
  return [limits, store, domain, escalation](const TraceStep& step) {
    if (step.report) {
      const auto r = store->penalize(
          {*domain, RateLimitClock::client, step.at, asked_until(step), "HTTP 429", escalation});
      const RateReply now =
          store->peek({*domain, limits, RateLimitClock::client, step.at, std::nullopt});
      return std::pair(report_status(r), now.state);
    }
    siteshelper::helper::sites::RateRequest request{*domain, limits, RateLimitClock::client,
                                                    step.at, std::nullopt};
    request.visit = {step.kind, step.cost};
    const RateReply reply = store->check(request);
    return std::pair(visit_status(reply.decision(), limits, reply.history), reply.state);
  };
}

void run_simulate(const SimulateOptions& options, std::istream& in, std::ostream& out) {
  const Checker check = make_checker(options);
  if (!options.json) print_header(out);

  std::string raw;
  for (std::size_t line = 1; std::getline(in, raw); ++line) {
    std::string_view text = siteshelper::utils::trim_ascii_space(raw);
    if (text.empty() || text.starts_with('#')) continue;
    TraceStep step;
    try {
      step = parse_step(text);
    } catch (const std::exception& e) {
      out.flush();
      throw CommandError("line " + std::to_string(line) + ": " + e.what() + ": " +
                         quoted_text(text));
    }
    const auto [status, state] = check(step);
    if (options.json) {
      print_json(out, step.at, status, state);
    } else {
      print_row(out, line, step.at, status, state);
    }
  }
  if (in.bad()) throw CommandError("reading standard input failed");
}

}  // namespace

void add_simulate_command(CLI::App& app) {
  auto options = std::make_shared<SimulateOptions>();
  CLI::App* command = app.add_subcommand(
      "simulate",
      "Check visit times read from standard input, one per line (epoch seconds or local "
      "YYYY-MM-DD HH:MM:SS; blank and #-lines skipped), against one rate limiter; after the "
      "time, \"check KIND [COST]\" names the visit and \"429 RETRY-AFTER\" reports the "
      "site's answer instead of a visit");
  command
      ->add_option("--limit-interval", options->limit_interval,
                   "Pause in seconds that ends a run of counted visits (off if omitted or 0)")
      ->check(decimal_int64())
      ->check(non_negative_limit());
  command
      ->add_option("--limit-count", options->limit_count,
                   "Visits allowed in one run (off if omitted or 0)")
      ->check(decimal_int64())
      ->check(non_negative_limit());
  command
      ->add_option("--limit-seconds", options->limit_seconds,
                   "Smallest spacing in seconds between allowed visits (off if omitted or 0)")
      ->check(decimal_int64())
      ->check(non_negative_limit());
  command->add_option("--site", options->site,
                      "Use the limits stored for this site's record; a limit option given "
                      "as well overrides that limit");
  command->add_flag("--json", options->json, "Print one JSON object per visit time");
  add_backend_option(command, options->backend);
  command->add_option("--domain", options->domain,
                      "With a shared backend: the domain whose counts the trace uses (default: "
                      "one of this run's own, so that real sites are left alone)");
  command->callback([options] { run_simulate(*options, std::cin, std::cout); });
}

}  // namespace sitesctl
