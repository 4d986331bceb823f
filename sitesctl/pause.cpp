// sitesctl penalize DOMAIN and sitesctl reset DOMAIN...: record the site's own request to be
// left alone (a 429 with Retry-After, a "limit reached" page), and clear a site's pause and
// counts. Both need a shared store (--backend sqlite|redis) to outlive the run.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/helper/sites/sites_helper.h"
#include "app/utils/local_time.h"
#include "commands.h"
#include "rate_options.h"
#include "setup.h"
#include "terminal_text.h"

namespace sitesctl {
namespace {

using siteshelper::helper::sites::PenaltyResult;
using siteshelper::helper::sites::RateStoreUnavailable;
using siteshelper::helper::sites::SitesHelper;

// The callback in add_pause_commands() lets exactly one of retry_after and until through, so
// run_penalize() may dereference until whenever retry_after is empty.
struct PenalizeOptions {
  std::string domain;
  std::optional<std::string> retry_after;
  std::optional<std::string> until;
  std::string reason;
  std::optional<std::string> backend;
};

struct ResetOptions {
  std::vector<std::string> domains;
  std::optional<std::string> backend;
};

// Turns the null that open_helper() may give into a not-found error naming the domain, so that
// callers go on with a reference.
SitesHelper& helper_for(const std::string& domain, SitesHelper* helper) {
  if (helper == nullptr) {
    throw CommandError("no limiter for '" + terminal_safe(domain, kMaxQuotedBytes) +
                           "': there is no site store yet",
                       kExitNotFound);
  }
  return *helper;
}

// Ends with the same exit status as helper_for(), so a script sees one "not found" whether the
// store or the record is missing.
[[noreturn]] void no_limiter(const std::string& domain) {
  throw CommandError("no limiter for '" + terminal_safe(domain, kMaxQuotedBytes) +
                         "': no active site record has exactly this domain",
                     kExitNotFound);
}

void say_penalty(const std::string& domain, const PenaltyResult& r) {
  const std::string shown = terminal_safe(domain, 256);
  // why_none counts only when nothing was extended; with extended set, the pause is reported below
  // instead. A pause that already stood is still shown in brackets, so "no pause recorded" is not
  // read as "not paused".
  if (!r.why_none.empty() && !r.extended) {
    std::cout << shown << ": no pause recorded: " << r.why_none;
    if (r.paused) {
      std::cout << " (paused until " << siteshelper::utils::format_local_time(r.until) << ")";
    }
    std::cout << '\n';
    return;
  }
  // new_event is tested first, so a fresh pause prints the bare time even if extended is set as
  // well. With neither set, the earlier pause already lasted at least as long.
  std::cout << shown << ": paused until " << siteshelper::utils::format_local_time(r.until)
            << (r.new_event  ? ""
                : r.extended ? " (extended)"
                             : " (already paused as long)")
            << '\n';
}

void run_penalize(const PenalizeOptions& o) {
  // The backend choice has to be installed before open_helper() is called on the next line.
  const auto settings = settings_with_backend(o.backend);
  SitesHelper& helper = helper_for(o.domain, open_helper());
  if (!helper.rate_store_condition().shared) note_counts_live_only_in_this_run(std::cerr);
  std::optional<PenaltyResult> result;
  try {
    if (o.retry_after) {
      result = helper.penalize_retry_after(o.domain, *o.retry_after, o.reason);
    } else {
      double until = 0;
      // This inner try covers the parsing alone, so only a bad --until value becomes a usage
      // error; an invalid_argument out of penalize() would not be blamed on the option.
      try {
        until = siteshelper::utils::parse_time(*o.until);
      } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--until: ") + e.what());
      }
      result = helper.penalize(o.domain, until, o.reason);
    }
  } catch (const RateStoreUnavailable&) {
    throw_store_failed(helper, kExitFailure);
  }
  // An empty result means no record matched the domain: a store failure has already left through
  // throw_store_failed(), which does not return.
  if (!result) no_limiter(o.domain);
  say_penalty(o.domain, *result);
  // Comes after the result because a fallback may have answered the call without throwing. The
  // returned flag is dropped, so this warning leaves the exit status alone.
  warn_if_store_failed(helper);
}

// Works through the domains in order and stops at the first error, without undoing anything. For
// "reset a b c" with b unknown, a is reset and printed, b ends the command and c is not touched.
void run_reset(const ResetOptions& o) {
  settings_with_backend(o.backend);
  // Opened once for the whole list. A null is only noticed inside the loop, where helper_for() has
  // a domain to name.
  SitesHelper* opened = open_helper();
  for (const std::string& domain : o.domains) {
    SitesHelper& helper = helper_for(domain, opened);
    try {
      if (!helper.reset(domain)) no_limiter(domain);
    } catch (const RateStoreUnavailable& e) {
      throw CommandError(e.what(), kExitFailure);
    }
    std::cout << terminal_safe(domain, 256) << ": reset\n";
  }
}

}  // namespace

void add_pause_commands(CLI::App& app) {
  auto* penalize = app.add_subcommand(
      "penalize",
      "Record that a site asked to be left alone (a 429 with Retry-After, a \"limit reached\" "
      "page): every check of it refuses until then, in every process sharing the store");
  // Shared because CLI11 writes into these fields and runs the callback during parsing, after this
  // function has returned. The callback's copy of the pointer keeps them alive.
  auto p = std::make_shared<PenalizeOptions>();
  penalize->add_option("DOMAIN", p->domain, "The domain, matched exactly")->required();
  auto* retry = penalize->add_option(
      "--retry-after", p->retry_after,
      "The site's Retry-After value: seconds or an HTTP-date; 0, negative, past or unreadable "
      "asks for no pause");
  auto* until = penalize->add_option(
      "--until", p->until, "The end of the pause, local \"YYYY-MM-DD HH:MM:SS\" or epoch seconds");
  retry->excludes(until);
  penalize->add_option("--reason", p->reason,
                       "Why, shown with every refusal (made safe, cut at 200 bytes)");
  add_backend_option(penalize, p->backend);
  penalize->callback([p, retry, until] {
    // excludes() rules out both options together but not the absence of both, which is caught here
    // before run_penalize() relies on one being set.
    if (retry->count() == 0 && until->count() == 0) {
      throw UsageError("penalize needs --retry-after VALUE or --until TIME");
    }
    run_penalize(*p);
  });

  auto* reset = app.add_subcommand(
      "reset", "Clear each site's pause and counts, as if it had never been visited");
  auto r = std::make_shared<ResetOptions>();
  reset->add_option("DOMAIN", r->domains, "Domains, matched exactly")->required();
  add_backend_option(reset, r->backend);
  reset->callback([r] { run_reset(*r); });
}

}  // namespace sitesctl
