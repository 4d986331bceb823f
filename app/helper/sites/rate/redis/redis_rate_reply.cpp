/*
 * Turns the rate script's replies into RateReply and PenaltyResult, and refuses whatever does not
 * have the expected shape. parse_rate_reply() picks the path by reply type: a string goes to the
 * four-field text parser, an array has its length and element types checked before a value is
 * read. Numbers travel as text and pass through the same two strict parsers on both paths.
 * Malformed input ends as RateStoreUnavailable, including a history that decode_history() rejects
 * with InvalidArgument, so callers meet one exception type for a bad reply.
 */
#include "app/helper/sites/rate/redis/redis_rate_reply_internal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "app/helper/sites/rate/rate_history_codec_internal.h"
#include "app/helper/sites/rate/redis/redis_client_internal.h"
#include "app/utils/error.h"

namespace siteshelper::helper::sites {
namespace {

using redis::reply_text;

// The whole text must be one finite number. from_chars() stops at the first character it can't
// use, so "12x" is caught by the end pointer and an empty text by the error code; "inf" and "nan"
// do parse, which is why isfinite() is asked as well. `what` only completes the error message.
double parse_number(std::string_view text, const char* what) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() ||
      !std::isfinite(value)) {
    throw RateStoreUnavailable(std::string("redis: the rate script returned a bad ") + what);
  }
  return value;
}

// Same whole-text rule as parse_number(), for integers: "3.0" stops at the point and is refused, a
// value beyond int64 comes back as an error code, and "-1" parses but fails the sign test.
std::int64_t parse_count(std::string_view text) {
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 0) {
    throw RateStoreUnavailable("redis: the rate script returned a bad count");
  }
  return value;
}

// These numbers are the verdicts the Lua script returns, so a verdict added there needs a case
// here, or its replies are refused as unknown.
RateRule rule_of(long long verdict) {
  switch (verdict) {
    case 0:
      return RateRule::none;
    case 1:
      return RateRule::spacing;
    case 2:
      return RateRule::count;
    case 3:
      return RateRule::pause;
    case 4:
      return RateRule::window;
    default:
      throw RateStoreUnavailable("redis: the rate script returned an unknown verdict");
  }
}

// The two-rule shortcut's one text, "<verdict> <last> <count> <now>": a state with no
// history.
RateReply parse_text_reply(std::string_view text) {
  // "1 100 3 102" fills the fields with "1", "100", "3" and "102". Two spaces in a row give an
  // empty field, which the number parsers then refuse.
  std::array<std::string_view, 4> fields;
  std::size_t found = 0;
  while (true) {
    // Tested before the store below, so a fifth field throws instead of being written past the
    // array.
    if (found == fields.size()) {
      throw RateStoreUnavailable("redis: unexpected reply to the rate script");
    }
    const std::size_t space = text.find(' ');
    // With no space left, `space` is npos and substr() takes the rest of the text, which makes
    // this the last field.
    fields[found++] = text.substr(0, space);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  // The loop also ends early on a short text: "0 100 3" leaves with three fields found.
  if (found != fields.size()) {
    throw RateStoreUnavailable("redis: unexpected reply to the rate script");
  }
  // One digit exactly, so "10" and "-1" stop here; 5 to 9 pass and are refused by rule_of().
  if (fields[0].size() != 1 || fields[0][0] < '0' || fields[0][0] > '9') {
    throw RateStoreUnavailable("redis: the rate script returned an unknown verdict");
  }
  RateReply result;
  result.refused_by = rule_of(fields[0][0] - '0');
  result.state.last_visit_time = parse_number(fields[1], "visit time");
  result.state.count = parse_count(fields[2]);
  result.now = parse_number(fields[3], "clock reading");
  return result;
}

// The history of a reply: its last element, or (six elements) the history in the state's
// text "<last> <count>[ <history>]" followed by the bytes the script appended to it, as the
// two pieces that decode_history() reads as one.
std::pair<std::string_view, std::string_view> reply_history(const redisReply& reply) {
  // Five elements carry the history as a text of its own, so there is no second piece.
  if (reply.elements == 5) return {reply_text(*reply.element[4]), {}};
  const std::string_view state = reply_text(*reply.element[4]);
  // For a state "12.5 3 #..." the spaces are at 4 and 6, and the history starts at 7. A missing
  // first space makes `second` npos too, and the stored piece is then empty.
  const std::size_t first = state.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : state.find(' ', first + 1);
  const std::string_view stored =
      second == std::string_view::npos ? std::string_view() : state.substr(second + 1);
  return {stored, reply_text(*reply.element[5])};
}

}  // namespace

RateReply parse_rate_reply(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_STRING) return parse_text_reply(reply_text(reply));
  // The order matters: `elements` and `element` mean something only for an array, and element[0]
  // is read only once the length is known to be 5 or 6.
  if (reply.type != REDIS_REPLY_ARRAY || (reply.elements != 5 && reply.elements != 6) ||
      reply.element[0]->type != REDIS_REPLY_INTEGER) {
    throw RateStoreUnavailable("redis: unexpected reply to the rate script");
  }
  // Every remaining element must be a string before reply_text() is applied to it below.
  for (std::size_t i = 1; i < reply.elements; ++i) {
    if (reply.element[i]->type != REDIS_REPLY_STRING) {
      throw RateStoreUnavailable("redis: unexpected reply to the rate script");
    }
  }
  RateReply result;
  result.refused_by = rule_of(reply.element[0]->integer);
  result.state.last_visit_time = parse_number(reply_text(*reply.element[1]), "visit time");
  result.state.count = parse_count(reply_text(*reply.element[2]));
  result.now = parse_number(reply_text(*reply.element[3]), "clock reading");
  // Both pieces are views into `reply`, so they must be decoded while it is still alive, as they
  // are here.
  try {
    const auto [stored, appended] = reply_history(reply);
    result.history = decode_history(stored, appended);
  } catch (const InvalidArgument& e) {
    throw RateStoreUnavailable(std::string("redis: the rate script returned a bad history (") +
                               e.what() + ")");
  }
  return result;
}

// `now` is assigned last, after everything that can throw, so a refused reply leaves the caller's
// value as it was.
PenaltyResult parse_penalty_reply(const redisReply& reply, double& now) {
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 5) {
    throw RateStoreUnavailable("redis: unexpected reply to the rate script");
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (reply.element[i]->type != REDIS_REPLY_INTEGER) {
      throw RateStoreUnavailable("redis: unexpected reply to the rate script");
    }
  }
  for (std::size_t i = 3; i < 5; ++i) {
    if (reply.element[i]->type != REDIS_REPLY_STRING) {
      throw RateStoreUnavailable("redis: unexpected reply to the rate script");
    }
  }
  PenaltyResult result;
  // The script sends these three flags as 0 or 1. When no pause is in force it sends "0" as the
  // end, so `until` is 0 whenever `paused` is false.
  result.paused = reply.element[0]->integer != 0;
  result.extended = reply.element[1]->integer != 0;
  result.new_event = reply.element[2]->integer != 0;
  result.until = parse_number(reply_text(*reply.element[3]), "pause end");
  now = parse_number(reply_text(*reply.element[4]), "clock reading");
  return result;
}

}  // namespace siteshelper::helper::sites
