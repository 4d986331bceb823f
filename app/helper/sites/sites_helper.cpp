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
#include "app/helper/sites/rate_guard_internal.h"
#include "app/helper/sites/rate_store_factory.h"
#include "app/helper/sites/site_definitions.h"
#include "app/utils/error.h"
#include "app/utils/file_util.h"
#include "app/utils/pickle/scan_internal.h"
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

ClockMode clock_mode_of(core::RateLimitClock clock) {
  return clock == core::RateLimitClock::client ? ClockMode::client : ClockMode::server;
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
      clock_(options.clock ? std::move(options.clock) : Clock(wall_clock_seconds)) {
  // The two maps start empty as members; the store comes first, before the file is looked at.
  const std::shared_ptr<const core::Settings> settings = settings_ ? settings_ : core::settings();
  if (options.site_store) {
    siteoper_ = std::move(options.site_store);
  } else if (settings_) {
    siteoper_ = std::make_shared<db::SiteOper>(settings->CONFIG_DIR / "user.db");
  } else {
    siteoper_ = std::make_shared<db::SiteOper>();
  }
  state_store_ = options.state_store ? std::move(options.state_store) : make_rate_store(*settings);
  if (state_store_) {
    clock_mode_ = options.clock_mode.value_or(clock_mode_of(settings->RATE_LIMIT_CLOCK));
    guard_ = std::make_unique<RateGuard>(state_store_,
                                         options.on_error.value_or(settings->RATE_LIMIT_ON_ERROR));
  }
  const fs::path path = settings->INNER_CONFIG_PATH / "sites" / "user.sites.bin";
  if (!anything_exists(path)) return;
  std::string plaintext;
  {
    // The file's buffer becomes the plaintext's (the token is opened over itself), so the
    // load holds one buffer of the file's size, not two; an injected decrypt gets a view.
    std::string data =
        utils::read_regular_file(path, "site definition file",
                                 static_cast<std::uint64_t>(settings->SITE_DEFINITION_MAX_BYTES),
                                 "SITE_DEFINITION_MAX_BYTES")
            .data;
    const std::string& key = site_definition_key(*settings);
    try {
      plaintext = options.decrypt ? options.decrypt(data, key)
                                  : core::decrypt_in_place(std::move(data), key);
    } catch (const core::InvalidToken& e) {
      // A host may open several files with several keys: say which file and which key.
      throw core::InvalidToken(e, "site definition file " + utils::quoted_text(path.string()),
                               settings->key_source);
    }
  }
  if (!plaintext.empty()) load_definitions(std::move(plaintext));
  build_limiters();
}

SitesHelper::~SitesHelper() = default;

void SitesHelper::load_definitions(std::string plaintext) {
  file_ = std::make_unique<const DeferredDefinitions>(std::move(plaintext));
  for (std::size_t i = 0; i < file_->size(); ++i) {
    // A later definition for the same domain replaces the earlier one.
    definitions_.map_.insert_or_assign(utils::StringUtils::get_url_domain(file_->domain(i)),
                                       Definitions::Slot{i, nullptr});
  }
}

const Indexer& SitesHelper::held(Definitions::Slot& slot) const {
  if (!slot.built) slot.built = file_->build(slot.index).shared_dict();
  return slot.built;
}

bool SitesHelper::held_empty(const Definitions::Slot& slot) const {
  return slot.built ? slot.built->empty() : file_->empty(slot.index);
}

void SitesHelper::forget_built() const {
  for (const auto& entry : definitions_.map_) {
    Definitions::Slot* slot = definitions_.map_.find(entry.key);
    // Left as they are, referenced for good: a thread that no longer exists may have been
    // merging into one of them.
    if (slot->built) static_cast<void>(new Indexer(std::move(slot->built)));
  }
}

Indexer SitesHelper::Definitions::find(std::string_view domain) const {
  Slot* slot = map_.find(domain);
  if (slot == nullptr) return nullptr;
  utils::MutexLock lock(owner_.merge_mutex_);
  if (lock.held_at_fork()) owner_.forget_built();
  return owner_.held(*slot);
}

void SitesHelper::build_limiters() {
  for (const db::Site& site : siteoper_->list_active()) {
    // A later record with the same domain replaces the earlier record's limiter.
    _limiters.insert_or_assign(
        site.domain, std::make_unique<LimiterSlot>(SiteRateLimiter(
                         site.limit_interval, site.limit_count, site.limit_seconds, clock_)));
  }
}

utils::Dict& SitesHelper::merge_site(utils::Dict& indexer, const db::Site& site,
                                     const std::string& user_agent) {
  // Through the record's fields directly, as to_dict() would yield them, without building
  // that dict. A held value that is already the record's (the same type and content: str
  // and int identity is content here) is left in place, which no caller can tell apart.
  static const utils::Value& domain = db::Site::domain_field_name();
  site.for_each_field([&indexer](const utils::Value& field, utils::Value value) {
    if (field.is(domain)) return;
    if (utils::Value* held = indexer.find(field); held != nullptr && held->is(value)) return;
    indexer.set(field, std::move(value));
  });
  const utils::Value* ua = indexer.find("ua");
  if (ua == nullptr || !ua->truthy()) {
    indexer.set(utils::Value("ua"), user_agent.empty() ? utils::Value() : utils::Value(user_agent));
  }
  return indexer;
}

std::vector<Indexer> SitesHelper::get_indexers() {
  std::vector<Indexer> result;
  // The store's kept listing, shared, not copied.
  const std::shared_ptr<const std::vector<db::Site>> sites = siteoper_->shared_active();
  const auto settings = settings_ ? settings_ : core::settings();
  utils::MutexLock lock(merge_mutex_);
  if (lock.held_at_fork()) forget_built();
  std::vector<std::pair<const db::Site*, Definitions::Slot*>> wanted;
  wanted.reserve(sites->size());
  for (const db::Site& site : *sites) {
    Definitions::Slot* slot = definitions_.map_.find(site.domain);
    if (slot == nullptr || held_empty(*slot)) continue;
    wanted.emplace_back(&site, slot);
  }
  {
    // Definitions first handed out together are built together, as one load (and only they:
    // what the merges make stays out of it).
    const utils::pickle::ScannedBatch batch;
    for (const auto& [site, slot] : wanted) held(*slot);
  }
  result.reserve(wanted.size());
  for (const auto& [site, slot] : wanted) {
    const Indexer& indexer = held(*slot);
    merge_site(*indexer, *site, settings->USER_AGENT);
    result.push_back(indexer);
  }
  return result;
}

Indexer SitesHelper::get_indexer(std::string_view domain) {
  // The store is asked first, whether or not a definition is held.
  const std::optional<db::Site> site = siteoper_->get_by_domain(domain);
  Definitions::Slot* slot = definitions_.map_.find(domain);
  if (slot == nullptr) return nullptr;
  const auto settings = settings_ ? settings_ : core::settings();
  utils::MutexLock lock(merge_mutex_);
  if (lock.held_at_fork()) forget_built();
  const Indexer& indexer = held(*slot);
  if (!indexer->empty() && site) merge_site(*indexer, *site, settings->USER_AGENT);
  return indexer;
}

SitesHelper::LimiterSlot* SitesHelper::find_slot(std::optional<std::string_view> domain) {
  if (!domain) return nullptr;
  const std::unique_ptr<LimiterSlot>* found = _limiters.find(*domain);
  return found == nullptr ? nullptr : found->get();
}

Status SitesHelper::check(std::optional<std::string_view> domain) {
  // The lookup is written out here rather than through find_slot(): this is the hot path.
  if (!domain) return Status{true, ""};
  const std::unique_ptr<LimiterSlot>* found = _limiters.find(*domain);
  if (found == nullptr) return Status{true, ""};
  LimiterSlot& slot = **found;
  if (state_store_) return shared_call(slot, *domain, true).status;
  utils::MutexLock lock(slot.mutex);
  return slot.limiter.check_rate_limit();
}

std::optional<RateStatus> SitesHelper::status(std::optional<std::string_view> domain) {
  LimiterSlot* slot = find_slot(domain);
  if (slot == nullptr) return std::nullopt;
  if (!state_store_) {
    utils::MutexLock lock(slot->mutex);
    return rate_status(slot->limiter.limits(), slot->limiter.state(), clock_());
  }
  return shared_call(*slot, *domain, false).after;
}

std::optional<RateCheckResult> SitesHelper::check_with_status(
    std::optional<std::string_view> domain) {
  LimiterSlot* slot = find_slot(domain);
  if (slot == nullptr) return std::nullopt;
  if (!state_store_) {
    utils::MutexLock lock(slot->mutex);
    SiteRateLimiter& limiter = slot->limiter;
    const double now = clock_();
    const RateDecision decision = decide(limiter.limits(), limiter.state(), now);
    if (decision.allowed()) limiter.restore(decision.state);
    return RateCheckResult{decision_status(decision, limiter.limits()),
                           rate_status(limiter.limits(), limiter.state(), now)};
  }
  return shared_call(*slot, *domain, true);
}

RateCheckResult SitesHelper::shared_call(LimiterSlot& slot, std::string_view domain, bool record) {
  // The slot's lock keeps this process's checks of the domain in order, so the limiter that
  // stands in for the store during an outage always holds the latest state this process saw.
  utils::MutexLock lock(slot.mutex);
  SiteRateLimiter& limiter = slot.limiter;
  RateRequest request{domain, limiter.limits(), clock_mode_, clock_(), std::nullopt, &clock_};
  if (record && slot.unsynced) request.floor = limiter.state();
  const std::optional<RateReply> reply = guard_->attempt(
      [&] { return record ? state_store_->check(request) : state_store_->peek(request); });
  if (!reply) return fallback(slot, request.now, record);
  if (!record && slot.unsynced) {
    // Visits allowed here during an outage reach the store with the next check; until then
    // a status read counts them too, as that check will.
    const RateState state = merge_floor(request.limits, reply->state, limiter.state());
    return {Status{}, rate_status(request.limits, state, reply->now)};
  }
  // After an outage the limiter keeps what it allowed meanwhile, whatever the store answers
  // (one that merged the floor answers with it already): it is never wound back below that.
  limiter.restore(slot.unsynced ? merge_floor(request.limits, reply->state, limiter.state())
                                : reply->state);
  slot.unsynced = false;
  return {refusal_status(reply->refused_by, request.limits, reply->state.last_visit_time),
          rate_status(request.limits, reply->state, reply->now)};
}

RateCheckResult SitesHelper::fallback(LimiterSlot& slot, double now, bool record) {
  guard_->fell_back();
  SiteRateLimiter& limiter = slot.limiter;
  RateStatus after = rate_status(limiter.limits(), limiter.state(), now);
  switch (guard_->policy()) {
    case core::RateLimitOnError::raise:
      throw RateStoreUnavailable(guard_->unavailable_message());
    case core::RateLimitOnError::open:
      // Allowed and not recorded anywhere.
      after.allowed_now = true;
      after.refusing_rule = RateRule::none;
      after.next_allowed_time = now;
      return {Status{false, ""}, after};
    case core::RateLimitOnError::closed:
      after.allowed_now = false;
      after.refusing_rule = RateRule::none;
      after.next_allowed_time = std::nullopt;
      return {Status{true, ""}, after};
    case core::RateLimitOnError::local:
      break;
  }
  if (!record) return {Status{!after.allowed_now, ""}, after};
  const RateDecision decision = decide(limiter.limits(), limiter.state(), now);
  if (decision.allowed()) {
    limiter.restore(decision.state);
    slot.unsynced = true;
  }
  return {decision_status(decision, limiter.limits()),
          rate_status(limiter.limits(), limiter.state(), now)};
}

RateStoreCondition SitesHelper::rate_store_condition() const {
  return guard_ ? guard_->condition() : RateStoreCondition{};
}

// The analysis does not follow a lock handed out as a std::unique_lock.
std::unique_lock<std::mutex> SitesHelper::definitions_lock() const SITES_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> lock(merge_mutex_.native());
  if (merge_mutex_.take_held_at_fork()) forget_built();
  return lock;
}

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
