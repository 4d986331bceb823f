// Compiled by tests/compile_fail/CMakeLists.txt with the include path of one layer's library
// (LAYER_UTILS: sites_utils, LAYER_CORE: sites_core, LAYER_DB: sites_db, LAYER_RATE:
// sites_rate): the headers of that layer and the ones below must be found, and with
// MISUSE_UPWARD_INCLUDE a header of a higher layer must not (for the rate layer, the facade's).
#if defined(LAYER_UTILS)
#include "app/utils/string_utils.h"
#ifdef MISUSE_UPWARD_INCLUDE
#include "app/core/config.h"
#endif
#elif defined(LAYER_CORE)
#include "app/core/config.h"
#include "app/core/security.h"
#include "app/utils/string_utils.h"
#ifdef MISUSE_UPWARD_INCLUDE
#include "app/db/site_oper.h"
#endif
#elif defined(LAYER_DB)
#include "app/core/config.h"
#include "app/db/site_oper.h"
#include "app/utils/value/value.h"
#ifdef MISUSE_UPWARD_INCLUDE
#include "app/helper/sites/status.h"
#endif
#elif defined(LAYER_RATE)
#include "app/db/site_oper.h"
#include "app/helper/sites/rate/redis/redis_rate_store.h"
#include "app/helper/sites/rate/site_limiters.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "app/helper/sites/status.h"
#ifdef MISUSE_UPWARD_INCLUDE
#include "app/helper/sites/sites_helper.h"
#endif
#endif
