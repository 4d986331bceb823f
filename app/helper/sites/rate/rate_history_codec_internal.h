// The forms in which the SQLite and Redis stores keep a site's RateHistory beside its state
// (internal). Each is empty for an empty history, so that a site without pauses or windows is
// stored exactly as before.
//
// The text form, which the Redis script reads and writes (keep the two in step), and which
// SQLite stores wrote before the compact one:
//
//   "P <until> <since> <events> <reason>"  the pause, at most once, first
//   "V <time> <cost> <kind>"               one logged visit each, oldest first
//
// separated by single spaces; times in the shortest text that reads back as the same double,
// reason and kind as lower-case hex of their bytes ("-" for none), so that no byte of them
// can end a field.
//
// The compact form, which the SQLite store writes: '~', then unsigned integers in printable
// digits of 5 bits (rate_history_codec.cpp): flags (1: a pause follows), the pause (the bit
// patterns of until and since, events, the reason's length and bytes), the kinds the log
// names (count, then each one's length and bytes), and up to the end (or the padding) per
// visit the zigzag step from the previous time's bit pattern with a flag, and when the flag is set
// (cost - 1) * kinds + kind (a visit of cost 1 and the first kind has none). About 6 bytes a
// visit instead of 30, read and written without formatting a number: a log of ~150 visits
// fits in the row's one page, and a check's time goes to the write, not to the codec.
//
// The binary form, which the Redis script reads and writes (its comment says why): '#', the
// pause's until, since and events (little-endian doubles), its reason (a length byte and the
// bytes), the kinds the log names (a count byte, at most 8, then each one's hex text after
// its length byte; empty for no kind), every kind's running total of costs before the first
// visit (uint32), and per visit a record of 8 + 4 * kinds bytes: time (double) and every
// kind's running total up to and including it; the visit's kind is the one whose total grew,
// by its cost. Times never go back; a log of more kinds, or whose costs add up to more than
// 2^31, or a pause of more than 2^53 events, is kept in the text form instead.
#ifndef SITESHELPER_HELPER_SITES_RATE_RATE_HISTORY_CODEC_INTERNAL_H_
#define SITESHELPER_HELPER_SITES_RATE_RATE_HISTORY_CODEC_INTERNAL_H_

#include <string>
#include <string_view>

#include "app/helper/sites/rate/rate_rules.h"

namespace siteshelper::helper::sites {

// The compact form.
std::string encode_history(const RateHistory& history);
std::string encode_history_text(const RateHistory& history);
std::string encode_history_binary(const RateHistory& history);
// Appends `visit` to the compact form of a history whose newest visit is `last` (none: no
// visits), so that it reads back as that history with `visit` after its visits, and drops
// its padding; false, and nothing changed, when it cannot (another form, or a kind the form
// does not name yet: encode the history instead).
bool append_visit(std::string& encoded, const LoggedVisit* last, const LoggedVisit& visit);
// Pads a compact form longer than `multiple` bytes with '.' to a multiple of them, which
// decode_history() skips: a stored form that keeps its size from one write to the next can be
// overwritten in place. A shorter one is left as it is, to stay on the row's own page.
void pad_history(std::string& encoded, std::size_t multiple);
// Any of the three forms (the compact one starts with '~', the binary one with '#'). Throws
// InvalidArgument naming what is wrong; never reads past the text, keeps at most kMaxLoggedVisits
// visits and a reason of at most kMaxPauseReasonBytes.
RateHistory decode_history(std::string_view text);
// `head` followed by `tail`, read as that one text: the binary form without joining them.
RateHistory decode_history(std::string_view head, std::string_view tail);
RateHistory decode_history_text(std::string_view text);

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_RATE_HISTORY_CODEC_INTERNAL_H_
