// The sites helper's catalogue in place: read at construction and by reload(), replaced in
// one step, and what the helper says of it (catalogue_condition()).
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/db/models/site.h"
#include "app/db/site_store.h"
#include "app/helper/sites/catalogue_file_internal.h"
#include "app/helper/sites/catalogue_signature.h"
#include "app/helper/sites/rate/site_limiters.h"
#include "app/helper/sites/site_catalogue.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/error.h"
#include "app/utils/file_util.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::helper::sites {
namespace {

namespace fs = std::filesystem;

CatalogueFileIdentity identity_of(const utils::FileIdentity& id) {
  return CatalogueFileIdentity{id.device, id.inode, id.size,
                               static_cast<double>(id.mtime_ns) / 1e9};
}

}  // namespace

fs::path site_definition_path(const core::Settings& settings) {
  return settings.INNER_CONFIG_PATH / "sites" / "user.sites.bin";
}

SitesHelper::Loaded SitesHelper::load_catalogue(const core::Settings& settings,
                                                const SiteCatalogue* previous) const {
  const fs::path path = site_definition_path(settings);
  Loaded loaded;
  std::string plaintext;
  utils::FileIdentity identity;
  std::optional<CatalogueSignature> signature;
  {
    // The file's buffer becomes the plaintext's (the token is opened over itself), so the
    // load holds one buffer of the file's size, not two; an injected decrypt gets a view.
    utils::RegularFile file =
        utils::read_regular_file(path, "site definition file",
                                 static_cast<std::uint64_t>(settings.SITE_DEFINITION_MAX_BYTES),
                                 "SITE_DEFINITION_MAX_BYTES");
    identity = file.identity;
    // The signature is checked before anything of the file is used.
    signature = check_catalogue_signature(settings, path, file.data, wall_clock_seconds());
    const std::string& key = site_definition_key(settings);
    try {
      plaintext =
          decrypt_ ? decrypt_(file.data, key) : core::decrypt_in_place(std::move(file.data), key);
    } catch (const core::InvalidToken& e) {
      // A host may open several files with several keys: say which file and which key.
      throw core::InvalidToken(e, "site definition file " + utils::quoted_text(path.string()),
                               settings.key_source);
    }
  }
  if (previous != nullptr) {
    loaded.reloaded = true;
    loaded.catalogue = std::make_shared<SiteCatalogue>(std::move(plaintext), *previous);
    // A file renamed over this one while it was read is a newer one, half seen: the next
    // reload reads it whole.
    if (utils::identity_at(path) != identity) {
      throw RuntimeError("site definition file " + utils::quoted_text(path.string()) +
                         " was replaced while it was read");
    }
  } else if (!plaintext.empty()) {
    loaded.catalogue = std::make_shared<SiteCatalogue>(std::move(plaintext));
  } else {
    loaded.catalogue = std::make_shared<SiteCatalogue>();
  }
  if (keep_stretches_) loaded.catalogue->keep_stretches();
  if (signature) {
    // Accepted: from now on an older file is refused, here and in every other process.
    accept_catalogue_serial(settings, *signature, path);
    loaded.condition.serial = signature->serial;
    loaded.condition.expires = signature->expires;
    loaded.condition.expired = signature->expired;
    loaded.condition.key_id = core::key_id_text(signature->key_id);
  }
  loaded.condition.file = identity_of(identity);
  loaded.condition.loaded_at = wall_clock_seconds();
  loaded.condition.definitions = loaded.catalogue->size();
  return loaded;
}

void SitesHelper::mend_catalogue_after_fork() const {
  // A child forked while another thread held the lock: catalogue_ may be half-set, and
  // what it is being set to is whole in incoming_. The rest is left as it is, and started
  // afresh.
  if (swapping_) new (&catalogue_) std::shared_ptr<SiteCatalogue>(incoming_);
  new (&incoming_) std::shared_ptr<SiteCatalogue>();
  swapping_ = false;
  const std::size_t held = catalogue_->size();
  new (&condition_) CatalogueCondition();
  condition_.definitions = held;
}

std::shared_ptr<SiteCatalogue> SitesHelper::current() const {
  utils::MutexLock lock(catalogue_mutex_);
  if (lock.held_at_fork()) mend_catalogue_after_fork();
  return catalogue_;
}

void SitesHelper::install(Loaded loaded) {
  std::shared_ptr<SiteCatalogue> retired;  // let go outside the lock
  utils::MutexLock lock(catalogue_mutex_);
  if (lock.held_at_fork()) mend_catalogue_after_fork();
  loaded.condition.reloads = condition_.reloads + (loaded.reloaded ? 1 : 0);
  incoming_ = std::move(loaded.catalogue);
  swapping_ = true;
  retired = catalogue_;
  catalogue_ = incoming_;
  swapping_ = false;
  incoming_.reset();
  condition_ = std::move(loaded.condition);
}

bool SitesHelper::reload() {
  utils::MutexLock one_at_a_time(reload_mutex_);
  const std::shared_ptr<const core::Settings> settings = settings_ ? settings_ : core::settings();
  const std::shared_ptr<SiteCatalogue> before = current();
  std::string error;
  try {
    Loaded loaded = load_catalogue(*settings, before.get());
    const std::vector<db::Site> sites = siteoper_->list_active();
    loaded.catalogue->expect(sites);
    install(std::move(loaded));
    limiters_->rebuild(sites);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  const double now = wall_clock_seconds();
  utils::MutexLock lock(catalogue_mutex_);
  if (lock.held_at_fork()) mend_catalogue_after_fork();
  condition_.last_error = std::move(error);
  condition_.last_error_at = now;
  return false;
}

void SitesHelper::reload_if_replaced() {
  if (reload_every_ns_ == 0) return;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t due = next_look_ns_.load(std::memory_order_relaxed);
  if (now < due) return;
  // One caller looks; the others go on with the catalogue served.
  if (!next_look_ns_.compare_exchange_strong(due, now + reload_every_ns_)) return;
  const std::shared_ptr<const core::Settings> settings = settings_ ? settings_ : core::settings();
  const std::optional<utils::FileIdentity> there =
      utils::identity_at(site_definition_path(*settings));
  std::optional<CatalogueFileIdentity> served;
  {
    utils::MutexLock lock(catalogue_mutex_);
    if (lock.held_at_fork()) mend_catalogue_after_fork();
    served = condition_.file;
  }
  const std::optional<CatalogueFileIdentity> now_there =
      there ? std::optional(identity_of(*there)) : std::nullopt;
  if (now_there != served) static_cast<void>(reload());
}

CatalogueCondition SitesHelper::catalogue_condition() const {
  utils::MutexLock lock(catalogue_mutex_);
  if (lock.held_at_fork()) mend_catalogue_after_fork();
  return condition_;
}

const SitesHelper::Definitions& SitesHelper::definitions() const noexcept { return *current(); }

std::shared_ptr<const SitesHelper::Definitions> SitesHelper::shared_definitions() const {
  return current();
}

}  // namespace siteshelper::helper::sites
