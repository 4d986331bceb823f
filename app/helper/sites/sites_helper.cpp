#include "app/helper/sites/sites_helper.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/db/models/site.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/site_definitions.h"
#include "app/utils/file_util.h"
#include "app/utils/singleton.h"
#include "app/utils/string_utils.h"

namespace app::helper::sites {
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

}  // namespace

SitesHelper& SitesHelper::instance() { return utils::Singleton<SitesHelper>::instance(); }

SitesHelper::SitesHelper() : SitesHelper(Clock{}) {}

SitesHelper::SitesHelper(Clock clock) {
  // The two maps start empty as members; the store comes first, before the file is looked at.
  siteoper_ = std::make_unique<db::SiteOper>();
  const fs::path path = core::settings()->INNER_CONFIG_PATH / "sites" / "user.sites.bin";
  if (!anything_exists(path)) return;
  const std::string plaintext =
      core::decrypt(utils::read_whole_file(path, "site definition file"), site_definition_key());
  if (!plaintext.empty()) load_definitions(plaintext);
  build_limiters(clock);
}

SitesHelper::~SitesHelper() = default;

void SitesHelper::load_definitions(const std::string& plaintext) {
  const utils::Value top = load_site_definitions(plaintext);
  for (const auto& [key, definition] : top.as_dict()) {
    // A later definition for the same domain replaces the earlier one.
    _indexers.insert_or_assign(
        utils::StringUtils::get_url_domain(domain_entry(*definition.dict_ptr())),
        definition.shared_dict());
  }
}

void SitesHelper::build_limiters(const Clock& clock) {
  for (const db::Site& site : siteoper_->list_active()) {
    // A later record with the same domain replaces the earlier record's limiter.
    _limiters.insert_or_assign(
        site.domain, std::make_unique<LimiterSlot>(SiteRateLimiter(
                         site.limit_interval, site.limit_count, site.limit_seconds, clock)));
  }
}

utils::Dict& SitesHelper::merge_site(utils::Dict& indexer, const db::Site& site) {
  const utils::Value record = site.to_dict();
  for (const auto& [field, value] : record.as_dict()) {
    if (const std::string* name = field.str_ptr(); name != nullptr && *name == "domain") continue;
    indexer.set(field, value);
  }
  const utils::Value* ua = indexer.find(std::string_view("ua"));
  if (ua == nullptr || !ua->truthy()) {
    const std::string& fallback = core::settings()->USER_AGENT;
    indexer.set(utils::Value("ua"), fallback.empty() ? utils::Value() : utils::Value(fallback));
  }
  return indexer;
}

std::vector<Indexer> SitesHelper::get_indexers() {
  std::vector<Indexer> result;
  const std::vector<db::Site> sites = siteoper_->list_active();
  std::lock_guard<std::mutex> lock(merge_mutex_);
  for (const db::Site& site : sites) {
    const Indexer* held = _indexers.find(site.domain);
    if (held == nullptr || (*held)->empty()) continue;
    merge_site(**held, site);
    result.push_back(*held);
  }
  return result;
}

Indexer SitesHelper::get_indexer(std::string_view domain) {
  // The store is asked first, whether or not a definition is held.
  const std::optional<db::Site> site = siteoper_->get_by_domain(domain);
  const Indexer* held = _indexers.find(domain);
  if (held == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(merge_mutex_);
  if (!(*held)->empty() && site) merge_site(**held, *site);
  return *held;
}

Status SitesHelper::check(std::optional<std::string_view> domain) {
  if (!domain) return Status{true, ""};
  const std::unique_ptr<LimiterSlot>* found = _limiters.find(*domain);
  if (found == nullptr) return Status{true, ""};
  LimiterSlot& slot = **found;
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.limiter.check_rate_limit();
}

std::unique_lock<std::mutex> SitesHelper::definitions_lock() const {
  return std::unique_lock<std::mutex>(merge_mutex_);
}

std::mutex SitesHelper::key_mutex_;
std::string SitesHelper::key_;

const std::string& SitesHelper::site_definition_key() {
  // A failed read (no key configured yet) is not remembered, so a later construction sees a
  // key configured meanwhile. Once read, the key never changes.
  std::lock_guard<std::mutex> lock(key_mutex_);
  if (key_.empty()) key_ = core::settings()->site_definition_key();
  return key_;
}

}  // namespace app::helper::sites
