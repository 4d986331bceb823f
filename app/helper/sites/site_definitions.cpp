#include "app/helper/sites/site_definitions.h"

#include <new>
#include <string>
#include <utility>

#include "app/utils/pickle/pickle.h"

namespace siteshelper::helper::sites {

utils::Value load_site_definitions(std::string_view plaintext) {
  utils::Value top = utils::pickle::loads_plain_dict(plaintext);
  for (const auto& [key, definition] : top.as_dict()) {
    const utils::Dict* mapping = definition.dict_ptr();
    if (mapping == nullptr) {
      throw utils::TypeError("site definition " + key.repr() + " must be a mapping, not " +
                             definition.type_name());
    }
    // The host name is derived from text; any other type is a damaged definition.
    const utils::Value* domain = mapping->find("domain");
    if (domain != nullptr && !domain->is_none() && !domain->is_str()) {
      throw utils::TypeError("site definition " + key.repr() +
                             ": its \"domain\" entry must be a str, not " + domain->type_name());
    }
  }
  return top;
}

std::optional<std::string_view> domain_entry(const utils::Dict& definition) noexcept {
  const utils::Value* domain = definition.find("domain");
  if (domain == nullptr) return std::nullopt;
  if (const std::string* text = domain->str_ptr()) return *text;
  return std::nullopt;
}

DeferredDefinitions::DeferredDefinitions(std::string plaintext)
    : plaintext_(std::move(plaintext)),
      scan_(utils::pickle::scan_dict_of_dicts(plaintext_, "domain")) {
  // The scan never raises: a definition whose "domain" is neither text nor None, like any
  // stream it does not vouch for, is loaded whole so that the load raises its own error.
  if (scan_) {
    for (const utils::pickle::ScannedEntry& e : scan_->entries) {
      if (e.watched == utils::pickle::WatchedEntry::kOther) {
        scan_.reset();
        break;
      }
    }
  }
  if (!scan_) {
    whole_ = load_site_definitions(plaintext_);
    std::string().swap(plaintext_);  // the values hold what they need
  }
}

std::size_t DeferredDefinitions::size() const noexcept {
  return scan_ ? scan_->entries.size() : whole_.dict_ptr()->size();
}

std::optional<std::string_view> DeferredDefinitions::domain(std::size_t i) const noexcept {
  if (!scan_) return domain_entry(*whole_.dict_ptr()->entries()[i].value.dict_ptr());
  const utils::pickle::ScannedEntry& e = scan_->entries[i];
  if (e.watched != utils::pickle::WatchedEntry::kText) return std::nullopt;
  return e.watched_text;
}

bool DeferredDefinitions::empty(std::size_t i) const noexcept {
  if (!scan_) return whole_.dict_ptr()->entries()[i].value.dict_ptr()->empty();
  return scan_->entries[i].empty;
}

utils::Value DeferredDefinitions::build(std::size_t i) const {
  if (!scan_) return whole_.dict_ptr()->entries()[i].value;
  utils::MutexLock lock(texts_mutex_);
  // After a fork() that caught another build: the texts kept may be half-filed; left as they
  // are, and kept afresh.
  if (lock.held_at_fork()) new (&texts_) utils::pickle::ScannedTexts();
  return utils::pickle::build_scanned(plaintext_, *scan_, scan_->entries[i], &texts_);
}

}  // namespace siteshelper::helper::sites
