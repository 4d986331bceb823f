// The installed name of rate/rate_rules.h, kept so that hosts that include
// <siteshelper/helper/sites/rate_rules.h> still build.
#ifndef SITESHELPER_HELPER_SITES_RATE_RULES_H_
#define SITESHELPER_HELPER_SITES_RATE_RULES_H_

#include "app/helper/sites/rate/rate_rules.h"

#endif  // SITESHELPER_HELPER_SITES_RATE_RULES_H_
