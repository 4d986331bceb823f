#include "app/helper/sites/sites_helper.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/db/models/site.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/catalogue_file_internal.h"
#include "app/helper/sites/rate/rate_store_factory.h"
#include "app/helper/sites/rate/retry_after.h"
#include "app/helper/sites/rate/site_limiters.h"
#include "app/helper/sites/site_catalogue.h"
#include "app/utils/error.h"
#include "app/utils/file_util.h"
#include "app/utils/singleton.h"
#include "app/utils/string_utils.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::helper::sites {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(std::string("cannot read site definition file: ") + what, path,
                             std::error_code(error, std::generic_category()));
}

// Whether anything exists at `path`. A path that is merely absent is "no"; any other failure
// to look (a directory on the way that cannot be searched, say) is an error, because
// answering "no" would silently run without the site catalogue.
bool anything_exists(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw_file_error("cannot look it up", path, errno);
}

// The options of the no-argument construction, and whether instance() has built its helper.
struct InstanceOptions {
  utils::Mutex mutex;
  SitesHelperOptions options SITES_GUARDED_BY(mutex);
  bool built SITES_GUARDED_BY(mutex) = false;
  // While set_instance_options() replaces `options`: a child forked then starts from none.
  bool replacing SITES_GUARDED_BY(mutex) = false;
};

InstanceOptions& instance_options() {
  static InstanceOptions slot;
  return slot;
}

// After a fork() that caught the options half-replaced, they are the defaults again (the
// half-made ones are left as they are).
void mend_after_fork(InstanceOptions& slot, utils::MutexLock& lock) SITES_REQUIRES(slot.mutex) {
  if (!lock.held_at_fork() || !slot.replacing) return;
  new (&slot.options) SitesHelperOptions();
  slot.replacing = false;
}

SitesHelperOptions default_options() {
  InstanceOptions& slot = instance_options();
  utils::MutexLock lock(slot.mutex);
  mend_after_fork(slot, lock);
  return slot.options;
}

}  // namespace

SitesHelper& SitesHelper::instance() {
  SitesHelper& helper = utils::Singleton<SitesHelper>::instance();
  InstanceOptions& slot = instance_options();
  utils::MutexLock lock(slot.mutex);
  mend_after_fork(slot, lock);
  slot.built = true;
  return helper;
}

void SitesHelper::set_instance_options(SitesHelperOptions options) {
  InstanceOptions& slot = instance_options();
  {
    utils::MutexLock lock(slot.mutex);
    mend_after_fork(slot, lock);
    if (slot.built) {
      throw LogicError(
          "the sites helper is already built; its options apply only before the first "
          "SitesHelper::instance()");
    }
    slot.replacing = true;
    std::swap(slot.options, options);
    slot.replacing = false;
  }
  // The options replaced go here, outside the lock: a host's callable may take a lock of its
  // own (Python's) when it goes.
}

SitesHelper::SitesHelper() : SitesHelper(default_options()) {}

SitesHelper::SitesHelper(Clock clock)
    : SitesHelper([&clock] {
        SitesHelperOptions options = default_options();
        options.clock = std::move(clock);
        return options;
      }()) {}

SitesHelper::SitesHelper(SitesHelperOptions options)
    : settings_(std::move(options.settings)),
      decrypt_(std::move(options.decrypt)),
      keep_stretches_(options.definitions_built_by_host) {
  // The two maps start empty as members; the store comes first, before the file is looked at.
  const std::shared_ptr<const core::Settings> settings = settings_ ? settings_ : core::settings();
  if (options.site_store) {
    siteoper_ = std::move(options.site_store);
  } else if (settings_) {
    siteoper_ = std::make_shared<db::SiteOper>(settings->CONFIG_DIR / "user.db");
  } else {
    siteoper_ = std::make_shared<db::SiteOper>();
  }
  limiters_ = std::make_unique<SiteLimiters>(
      options.clock ? std::move(options.clock) : Clock(wall_clock_seconds),
      options.state_store ? std::move(options.state_store) : make_rate_store(*settings),
      options.on_error.value_or(settings->RATE_LIMIT_ON_ERROR),
      options.clock_mode.value_or(settings->RATE_LIMIT_CLOCK));
  limiters_->set_escalation({settings->RATE_LIMIT_PAUSE_FIRST_SECONDS,
                             settings->RATE_LIMIT_PAUSE_FACTOR,
                             settings->RATE_LIMIT_PAUSE_MAX_SECONDS});
  reload_every_ns_ = settings->CATALOGUE_RELOAD * 1'000'000'000;
  if (!anything_exists(site_definition_path(*settings))) return;
  Loaded loaded = load_catalogue(*settings, nullptr);
  // The store's kept listing, shared, not copied: it may be read beside the whole catalogue.
  const std::shared_ptr<const std::vector<db::Site>> active = siteoper_->shared_active();
  loaded.catalogue->expect(*active);  // how many will be handed out decides how they are built
  install(std::move(loaded));
  limiters_->build(*active);
}

SitesHelper::~SitesHelper() = default;

std::vector<Indexer> SitesHelper::get_indexers() {
  reload_if_replaced();
  // The store's kept listing, shared, not copied.
  const std::shared_ptr<const std::vector<db::Site>> sites = siteoper_->shared_active();
  const auto settings = settings_ ? settings_ : core::settings();
  return current()->get_many(*sites, settings->USER_AGENT);
}

Indexer SitesHelper::get_indexer(std::string_view domain) {
  reload_if_replaced();
  // The store is asked first, whether or not a definition is held.
  const std::optional<db::Site> site = siteoper_->get_by_domain(domain);
  const std::shared_ptr<SiteCatalogue> catalogue = current();
  if (!catalogue->holds(domain)) return nullptr;
  const auto settings = settings_ ? settings_ : core::settings();
  return catalogue->get(domain, site ? &*site : nullptr, settings->USER_AGENT);
}

Status SitesHelper::check(std::optional<std::string_view> domain) {
  return limiters_->check(domain);
}

std::optional<RateStatus> SitesHelper::status(std::optional<std::string_view> domain) {
  return limiters_->status(domain);
}

Status SitesHelper::check(std::optional<std::string_view> domain, std::string_view kind,
                          std::int64_t cost) {
  return limiters_->check(domain, Visit{kind, cost});
}

std::optional<RateStatus> SitesHelper::status(std::optional<std::string_view> domain,
                                              std::string_view kind, std::int64_t cost) {
  return limiters_->status(domain, Visit{kind, cost});
}

std::optional<RateCheckResult> SitesHelper::check_with_status(
    std::optional<std::string_view> domain, std::string_view kind, std::int64_t cost) {
  return limiters_->check_with_status(domain, Visit{kind, cost});
}

std::optional<PenaltyResult> SitesHelper::penalize(std::string_view domain, double until,
                                                   std::string_view reason) {
  return limiters_->penalize(domain, until, reason);
}

std::optional<PenaltyResult> SitesHelper::penalize_retry_after(std::string_view domain,
                                                               std::string_view retry_after,
                                                               std::string_view reason) {
  const RetryAfter asked = parse_retry_after(retry_after, limiters_->now());
  if (!asked.until) {
    std::optional<PenaltyResult> none = limiters_->penalize(domain, 0, reason);
    if (none) none->why_none = asked.why_none;
    return none;
  }
  return limiters_->penalize(domain, *asked.until, reason);
}

bool SitesHelper::reset(std::string_view domain) { return limiters_->reset(domain); }

std::optional<RateCheckResult> SitesHelper::check_with_status(
    std::optional<std::string_view> domain) {
  return limiters_->check_with_status(domain);
}

RateStoreCondition SitesHelper::rate_store_condition() const { return limiters_->condition(); }

std::unique_lock<std::mutex> SitesHelper::definitions_lock() const { return current()->lock(); }

utils::Mutex SitesHelper::key_mutex_;
std::string SitesHelper::key_;

const std::string& SitesHelper::site_definition_key(const core::Settings& settings) {
  // A failed read (no key configured yet) is not remembered, so a later construction sees a
  // key configured meanwhile. Once read, the key never changes.
  utils::MutexLock lock(key_mutex_);
  if (lock.held_at_fork()) new (&key_) std::string();  // it may be half-written: read it again
  if (key_.empty()) key_ = settings.site_definition_key();
  return key_;
}

}  // namespace siteshelper::helper::sites
