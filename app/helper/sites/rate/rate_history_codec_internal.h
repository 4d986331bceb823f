// The text form in which the SQLite and Redis stores keep a site's RateHistory beside its
// state (internal). Empty for an empty history, so that a site without pauses or windows is
// stored exactly as before. The Redis script reads and writes the same form; keep the two in
// step.
//
//   "P <until> <since> <events> <reason>"  the pause, at most once, first
//   "V <time> <cost> <kind>"               one logged visit each, oldest first
//
// separated by single spaces; times in the shortest text that reads back as the same double,
// reason and kind as lower-case hex of their bytes ("-" for none), so that no byte of them
// can end a field.
#ifndef SITESHELPER_HELPER_SITES_RATE_RATE_HISTORY_CODEC_INTERNAL_H_
#define SITESHELPER_HELPER_SITES_RATE_RATE_HISTORY_CODEC_INTERNAL_H_

#include <string>
#include <string_view>

#include "app/helper/sites/rate/rate_rules.h"

namespace siteshelper::helper::sites {

std::string encode_history(const RateHistory& history);
// Throws InvalidArgument naming what is wrong; never reads past the text, keeps at most
// kMaxLoggedVisits visits and a reason of at most kMaxPauseReasonBytes.
RateHistory decode_history(std::string_view text);

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_RATE_HISTORY_CODEC_INTERNAL_H_
