// sitesctl status DOMAIN...: what a check of each domain would answer now, and when the next
// visit is allowed, without recording a visit.
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "app/helper/sites/rate/rate_rules.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/local_time.h"
#include "commands.h"
#include "output.h"
#include "rate_options.h"
#include "setup.h"

namespace sitesctl {
namespace {

using siteshelper::helper::sites::RateRule;
using siteshelper::helper::sites::RateStatus;
using siteshelper::helper::sites::SitesHelper;
using Json = nlohmann::ordered_json;

// How far apart, in units in the last place, the run's end and the first allowed instant may
// be and still be one instant to the user (the search in rate_rules.cpp steps as far).
constexpr int kMaxUlpsApart = 64;

struct StatusOptions {
  std::vector<std::string> domains;
  bool json = false;
  std::optional<std::string> backend;
};

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json pause_json(const std::optional<siteshelper::helper::sites::RatePause>& p) {
  if (!p) return nullptr;
  return Json{
      {"until", p->until}, {"reason", p->reason}, {"since", p->since}, {"events", p->events}};
}

Json windows_json(const RateStatus& s) {
  Json windows = Json::array();
  for (const siteshelper::helper::sites::WindowStatus& w : s.windows) {
    windows.push_back(Json{{"seconds", w.rule.seconds},
                           {"count", w.rule.count},
                           {"kind", w.rule.kind.empty() ? Json(nullptr) : Json(w.rule.kind)},
                           {"visits", w.used},
                           {"next_slot_at", or_null(w.next_slot_at)}});
  }
  return windows;
}

// A domain without a limiter is reported as its check answers it: refused, for no rule.
Json status_json(const std::string& domain, const std::optional<RateStatus>& s) {
  Json rule = s && s->refusing_rule != RateRule::none
                  ? Json(siteshelper::helper::sites::rule_name(s->refusing_rule))
                  : Json(nullptr);
  return Json{{"domain", domain},
              {"allowed_now", s && s->allowed_now},
              {"refusing_rule", rule},
              {"next_allowed_time", s ? or_null(s->next_allowed_time) : Json(nullptr)},
              {"remaining_in_run", s ? or_null(s->remaining_in_run) : Json(nullptr)},
              {"run_ends_at", s ? or_null(s->run_ends_at) : Json(nullptr)},
              {"last_visit_time", s ? or_null(s->last_visit_time) : Json(nullptr)},
              {"count", s ? Json(s->count) : Json(nullptr)},
              {"pause", s ? pause_json(s->pause) : Json(nullptr)},
              {"windows", s ? windows_json(*s) : Json::array()}};
}

std::string time_cell(const std::optional<double>& at) {
  return at ? siteshelper::utils::format_local_time(*at) : "-";
}

std::vector<std::string> status_row(const std::string& domain, const std::optional<RateStatus>& s) {
  if (!s) return {domain, "no", "(no limiter: not an active site)", "-", "-", "-", "-", "-"};
  const char* rule = s->refusing_rule == RateRule::none
                         ? "-"
                         : siteshelper::helper::sites::rule_name(s->refusing_rule);
  return {domain,
          s->allowed_now ? "yes" : "no",
          rule,
          time_cell(s->next_allowed_time),
          s->remaining_in_run ? std::to_string(*s->remaining_in_run) : "-",
          time_cell(s->run_ends_at),
          time_cell(s->last_visit_time),
          std::to_string(s->count)};
}

// The run ends at an instant a visit is still refused; the first allowed one is a few units
// in the last place later. Printed as two numbers, that looks like two instants: the run's end
// is shown as the instant it is over, the one a check is next allowed at.
void one_instant(RateStatus& s) {
  if (!s.run_ends_at || !s.next_allowed_time || *s.next_allowed_time < *s.run_ends_at) return;
  double t = *s.run_ends_at;
  for (int step = 0; step < kMaxUlpsApart && t < *s.next_allowed_time; ++step) {
    t = std::nextafter(t, std::numeric_limits<double>::infinity());
  }
  if (t == *s.next_allowed_time) s.run_ends_at = s.next_allowed_time;
}

std::optional<RateStatus> status_of(SitesHelper& helper, const std::string& domain) {
  try {
    std::optional<RateStatus> status = helper.status(domain);
    if (status) one_instant(*status);
    return status;
  } catch (const siteshelper::helper::sites::RateStoreUnavailable&) {
    throw_store_failed(helper, kExitFailure);
  }
}

// A status read of a SQLite store that does not exist yet answers as a new store would, with
// nothing recorded: this run's own limiters give that answer without making the file.
void without_a_new_store(const std::shared_ptr<const siteshelper::core::Settings>& settings) {
  if (settings->RATE_LIMIT_BACKEND != siteshelper::core::RateLimitBackend::sqlite) return;
  std::error_code ec;
  if (std::filesystem::exists(
          std::filesystem::symlink_status(settings->rate_limit_sqlite_file(), ec))) {
    return;
  }
  siteshelper::core::Settings changed = *settings;
  changed.RATE_LIMIT_BACKEND = siteshelper::core::RateLimitBackend::memory;
  siteshelper::core::set_settings(std::move(changed));
}

void run_status(const StatusOptions& o) {
  const auto settings = settings_with_backend(o.backend);
  const bool shared = settings->RATE_LIMIT_BACKEND != siteshelper::core::RateLimitBackend::memory;
  without_a_new_store(settings);
  SitesHelper* helper = open_helper();
  if (!shared) note_counts_live_only_in_this_run(std::cerr);
  Json results = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (const std::string& domain : o.domains) {
    const std::optional<RateStatus> status =
        helper != nullptr ? status_of(*helper, domain) : std::nullopt;
    if (o.json) {
      results.push_back(status_json(domain, status));
    } else {
      rows.push_back(status_row(domain, status));
    }
  }
  if (helper != nullptr) warn_if_store_failed(*helper);
  if (o.json) {
    std::cout << results.dump(2) << '\n';
  } else {
    print_table(std::cout,
                {"DOMAIN", "ALLOWED_NOW", "REFUSING_RULE", "NEXT_ALLOWED", "REMAINING_IN_RUN",
                 "RUN_ENDS_AT", "LAST_VISIT", "COUNT"},
                rows);
  }
}

}  // namespace

void add_status_command(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "status",
      "Show, without recording a visit, whether each domain may be visited now and when it "
      "may be next (local time)");
  auto options = std::make_shared<StatusOptions>();
  cmd->add_option("DOMAIN", options->domains, "Domains, matched exactly")->required();
  cmd->add_flag("--json", options->json,
                "Print a JSON array of {\"domain\", \"allowed_now\", \"refusing_rule\", "
                "\"next_allowed_time\", \"remaining_in_run\", \"run_ends_at\", "
                "\"last_visit_time\", \"count\", \"pause\", \"windows\"} (times as epoch "
                "seconds, null where none; pause {\"until\", \"reason\", \"since\", "
                "\"events\"} while one is in force; per window {\"seconds\", \"count\", "
                "\"kind\", \"visits\", \"next_slot_at\"})");
  add_backend_option(cmd, options->backend);
  cmd->callback([options] { run_status(*options); });
}

}  // namespace sitesctl
