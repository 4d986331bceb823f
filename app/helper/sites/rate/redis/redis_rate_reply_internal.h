// Reading the rate script's reply, which comes from outside the process.
#ifndef SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_RATE_REPLY_INTERNAL_H_
#define SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_RATE_REPLY_INTERNAL_H_

#include <hiredis/hiredis.h>

#include "app/helper/sites/rate/rate_store.h"

namespace siteshelper::helper::sites {

// {verdict, last visit time, count, now, history} as the script sends it, or the text
// "<verdict> <last visit time> <count> <now>" of its two-rule shortcut (no history). Throws
// RateStoreUnavailable for anything else.
RateReply parse_rate_reply(const redisReply& reply);
// {paused, extended, new event, until, now} of a penalize call.
PenaltyResult parse_penalty_reply(const redisReply& reply, double& now);

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_RATE_REPLY_INTERNAL_H_
