/*
 * Forks a child and has parent and child check the same site in turn, to show one set of rate
 * limits holding across processes. The turns are played twice, first on a scratch SQLite store and
 * then with separate limiters, and the two totals are compared; a pause scene follows on the same
 * store file. Two pipes, one per direction, carry one-byte tokens that hand over the turn, and in
 * the first two runs also the child's count of allowed visits. Each helper and its store are built
 * after the fork, so no SQLite connection is carried from parent to child.
 */
#include "demo_shared.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/core/config.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/rate/sqlite_rate_store.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/local_time.h"
#include "commands.h"
#include "file_io.h"

namespace sitesctl {
namespace {

namespace fs = std::filesystem;
using siteshelper::helper::sites::RateStateStore;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::helper::sites::SitesHelperOptions;
using siteshelper::helper::sites::Status;

// Turns in one run, for both processes together: A plays 0 and 2, B plays 1 and 3.
constexpr int kTurns = 4;
constexpr const char* kNames[2] = {"A", "B"};

// The first active site whose count rule is on, else the first with any limit.
std::optional<std::string> limited_site() {
  // Fallback: the first active site that has only a spacing rule, used when no site has a count
  // rule.
  std::optional<std::string> any;
  for (const siteshelper::db::Site& site : siteshelper::db::SiteOper().list_active()) {
    // An unset field counts as 0, and the rule needs both values: an interval without a count, or
    // the reverse, is off.
    const bool count_rule =
        site.limit_interval.value_or(0) != 0 && site.limit_count.value_or(0) != 0;
    // Returning at once lets a count rule late in the list win over a spacing-only site seen
    // earlier.
    if (count_rule) return site.domain;
    if (!any && (count_rule || site.limit_seconds.value_or(0) != 0)) any = site.domain;
  }
  return any;
}

// A pipe's two ends, closed when no longer needed.
struct Pipe {
  // -1 marks an end that is not open, which the destructor skips.
  int ends[2] = {-1, -1};
  Pipe() {
    if (::pipe(ends) != 0) throw CommandError("demo: cannot make a pipe");
  }
  ~Pipe() {
    for (int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_end(int i) {
    ::close(ends[i]);
    // Forgetting the number keeps the destructor from closing it again, when it may already belong
    // to another file.
    ends[i] = -1;
  }
};

bool pass_turn(int fd) {
  const char token = 1;
  return ::write(fd, &token, 1) == 1;
}

// Blocks until a byte arrives. End of file or an error yields something other than one byte and so
// gives false.
bool await_turn(int fd) {
  char token = 0;
  return ::read(fd, &token, 1) == 1;
}

// One process's part: its own helper, on `store` (none: its own limiters), checking on its
// turns. Returns the visits it was allowed.
int play(int me, const std::string& domain, double start, int step, int in, int out,
         const std::function<std::shared_ptr<RateStateStore>()>& make_store, bool print) {
  double now = start;
  SitesHelperOptions options;
  // A copy, so that forcing the memory backend here does not change the settings the rest of the
  // process uses.
  auto settings = std::make_shared<siteshelper::core::Settings>(*siteshelper::core::settings());
  settings->RATE_LIMIT_BACKEND = siteshelper::core::RateLimitBackend::memory;
  options.settings = settings;
  options.clock = [&now] { return now; };
  // Called here and not by the caller because this runs after the fork: each process opens its own
  // connection to the file. A null result leaves the helper without a store.
  options.state_store = make_store();
  SitesHelper helper(options);
  int allowed = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    // `me` is 0 for A and 1 for B, so A takes the even turns and B the odd ones; on the other's
    // turn a process only waits for its token.
    if (turn % 2 != me) {
      if (!await_turn(in)) throw CommandError("demo: the other process stopped");
      continue;
    }
    // Both processes derive the time from the turn number, so no clock value has to be exchanged:
    // with a step of 3 the turns fall at start, +3, +6 and +9.
    now = start + static_cast<double>(turn) * step;
    const Status status = helper.check(domain);
    if (!status.refused) ++allowed;
    // The line is flushed before the token goes out, which keeps the output of the two processes
    // in turn order.
    if (print) {
      std::cout << siteshelper::utils::format_local_time(now) << "  process " << kNames[me] << "  "
                << (status.refused ? "refused  " + status.message : std::string("allowed"))
                << std::endl;
    }
    // Passed only after the check has finished, so the two processes never check at the same time.
    if (!pass_turn(out)) throw CommandError("demo: the other process stopped");
  }
  return allowed;
}

// Runs the turns in this process (A) and a child (B); the visits allowed to both.
int take_turns(const std::string& domain, double start, int step,
               const std::function<std::shared_ptr<RateStateStore>()>& make_store, bool print) {
  // One pipe per direction; on a single pipe a process could read back its own token.
  Pipe to_child, to_parent;
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) throw CommandError("demo: cannot start a second process");
  if (pid == 0) {
    // Stays 1 unless the count is written whole, so an exception also ends in a failing exit
    // status.
    int status = 1;
    try {
      int allowed =
          play(1, domain, start, step, to_child.ends[0], to_parent.ends[1], make_store, print);
      // Sent as the raw bytes of an int, which the parent can read back directly because both run
      // the same program.
      status = ::write(to_parent.ends[1], &allowed, sizeof allowed) == sizeof allowed ? 0 : 1;
    } catch (const std::exception& e) {
      std::cerr << "sitesctl: process B: " << e.what() << '\n';
    }
    std::cout.flush();
    // The child must end here: returning would run the callers' cleanup, which removes the scratch
    // directory, and continue the demo twice. _Exit does not flush the streams, hence the flush
    // before it.
    std::_Exit(status);
  }
  to_child.close_end(0);
  // With its own copy of this write end open, the parent would wait forever for a token from a
  // child that died, as the pipe would never reach its end.
  to_parent.close_end(1);
  int total = 0;
  try {
    total = play(0, domain, start, step, to_parent.ends[0], to_child.ends[1], make_store, print);
  } catch (...) {
    to_child.close_end(1);  // lets the child see the end and stop
    ::waitpid(pid, nullptr, 0);
    throw;
  }
  int theirs = 0;
  // By now play() has taken the child's tokens for turns 1 and 3, so the next bytes in the pipe
  // are its count.
  const bool got = ::read(to_parent.ends[0], &theirs, sizeof theirs) == sizeof theirs;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The count is used only if it came whole and the child also exited with 0.
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw CommandError("demo: the second process failed");
  }
  return total + theirs;
}

// A helper on `store` reading `now`, as each process of the demo builds it.
std::unique_ptr<SitesHelper> demo_helper(const double& now, std::shared_ptr<RateStateStore> store) {
  SitesHelperOptions options;
  auto settings = std::make_shared<siteshelper::core::Settings>(*siteshelper::core::settings());
  settings->RATE_LIMIT_BACKEND = siteshelper::core::RateLimitBackend::memory;
  options.settings = settings;
  // Holds a reference to the caller's variable, which must therefore outlive the helper.
  options.clock = [&now] { return now; };
  options.state_store = std::move(store);
  return std::make_unique<SitesHelper>(options);
}

// Process A reports the site's 429; process B, with a helper of its own, is refused at once.
void show_pause(const std::string& domain, double at, const fs::path& file) {
  std::cout << "\nThe site answers process A with 429 and Retry-After: 120; A reports it, and "
               "process B's next check is refused:\n";
  Pipe to_child, to_parent;
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) throw CommandError("demo: cannot start a second process");
  if (pid == 0) {
    int status = 1;
    try {
      // Waits until A has made its report; checking earlier could find no pause in the store.
      if (await_turn(to_child.ends[0])) {
        // One second after the report, well inside the 120 seconds asked for.
        const double now = at + 1;
        auto helper =
            demo_helper(now, std::make_shared<siteshelper::helper::sites::SqliteRateStore>(file));
        const Status checked = helper->check(domain);
        std::cout << siteshelper::utils::format_local_time(now) << "  process B  "
                  << (checked.refused ? "refused  " + checked.message : std::string("allowed"))
                  << std::endl;
        // A refusal is the success here: an allowed visit makes the parent report that the demo
        // failed.
        status = checked.refused ? 0 : 1;
      }
    } catch (const std::exception& e) {
      std::cerr << "sitesctl: process B: " << e.what() << '\n';
    }
    std::cout.flush();
    std::_Exit(status);
  }
  to_child.close_end(0);
  to_parent.close_end(1);
  const double now = at;
  auto helper =
      demo_helper(now, std::make_shared<siteshelper::helper::sites::SqliteRateStore>(file));
  const auto reported = helper->penalize_retry_after(domain, "120", "HTTP 429 Too Many Requests");
  if (reported && reported->paused) {
    std::cout << siteshelper::utils::format_local_time(now)
              << "  process A  reported: paused until "
              << siteshelper::utils::format_local_time(reported->until) << std::endl;
  }
  // Sent after the report has returned, and also when no pause came of it; B's check then decides
  // the outcome.
  pass_turn(to_child.ends[1]);
  to_child.close_end(1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw CommandError("demo: process B was not refused by the pause");
  }
}

}  // namespace

void show_shared_limits(double start, int step) {
  const std::optional<std::string> domain = limited_site();
  // With no limited active site there is nothing to share, and the pause scene is skipped as well.
  if (!domain) return;
  // A scratch store of the demo's own: the user's shared counts are left alone.
  // Named after this process, so that a later demo removes the one a killed demo left.
  const fs::path scratch = fs::temp_directory_path() / "sitesctl-demo";
  remove_abandoned(scratch, "scratch");
  // A mutable string, since mkdtemp() writes the final name over the X characters; `dir` is taken
  // from it afterwards.
  std::string pattern = temp_pattern(scratch, "scratch");
  if (::mkdtemp(pattern.data()) == nullptr) throw CommandError("demo: cannot make a scratch dir");
  const fs::path dir = pattern;
  const fs::path file = dir / "ratelimit.db";
  // Removes the directory on return and on a throw alike. The error code overload keeps the
  // destructor from throwing.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};
  { siteshelper::helper::sites::SqliteRateStore create(file); }

  std::cout << "\nTwo processes, each with a helper of its own, sharing " << *domain
            << "'s limits through one sqlite store, taking turns " << step << " seconds apart:\n";
  const int shared = take_turns(
      *domain, start, step,
      [&file] { return std::make_shared<siteshelper::helper::sites::SqliteRateStore>(file); },
      true);
  // The same turns at the same simulated times, unprinted and without a store, give the figure to
  // compare with.
  const int own = take_turns(
      *domain, start, step, [] { return nullptr; }, false);
  std::cout << "Allowed in total: " << shared << " of " << kTurns
            << " (with limiters of their own the two would get " << own << ")\n";
  // One step after the last turn: with a step of 3 the turns end at +9 and this scene starts at
  // +12, so time on the shared store does not run backwards.
  show_pause(*domain, start + static_cast<double>(kTurns) * step, file);
}

}  // namespace sitesctl
