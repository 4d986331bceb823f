// Where the sites helper finds its site definition file (internal).
#ifndef SITESHELPER_HELPER_SITES_CATALOGUE_FILE_INTERNAL_H_
#define SITESHELPER_HELPER_SITES_CATALOGUE_FILE_INTERNAL_H_

#include <filesystem>
#include <memory>

#include "app/core/config.h"
#include "app/helper/sites/catalogue_condition.h"
#include "app/helper/sites/site_catalogue.h"
#include "app/helper/sites/sites_helper.h"

namespace siteshelper::helper::sites {

// INNER_CONFIG_PATH/sites/user.sites.bin.
std::filesystem::path site_definition_path(const core::Settings& settings);

// A catalogue read from the file, not yet in place.
struct SitesHelper::Loaded {
  std::shared_ptr<SiteCatalogue> catalogue;
  CatalogueCondition condition;
  bool reloaded = false;  // by reload(), not construction
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_CATALOGUE_FILE_INTERNAL_H_
