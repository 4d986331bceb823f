// The installed name of rate/rate_store.h, kept so that hosts that include
// <siteshelper/helper/sites/rate_store.h> still build.
#ifndef SITESHELPER_HELPER_SITES_RATE_STORE_H_
#define SITESHELPER_HELPER_SITES_RATE_STORE_H_

#include "app/helper/sites/rate/rate_store.h"

#endif  // SITESHELPER_HELPER_SITES_RATE_STORE_H_
