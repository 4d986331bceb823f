#include "app/helper/sites/rate/rate_history_codec_internal.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "app/utils/error.h"
#include "app/utils/string_utils.h"

namespace siteshelper::helper::sites {
namespace {

void append_number(std::string& out, double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_text(std::string& out, std::string_view text) {
  out += text.empty() ? std::string("-") : utils::to_hex(text);
}

[[noreturn]] void bad(const std::string& what) {
  throw InvalidArgument("stored rate history: " + what);
}

double number(std::string_view field) {
  double value = 0;
  const auto r = std::from_chars(field.data(), field.data() + field.size(), value);
  if (r.ec != std::errc() || r.ptr != field.data() + field.size() || !std::isfinite(value)) {
    bad("not a time");
  }
  return value;
}

std::int64_t whole(std::string_view field, std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  const auto r = std::from_chars(field.data(), field.data() + field.size(), value);
  if (r.ec != std::errc() || r.ptr != field.data() + field.size() || value < min || value > max) {
    bad("not a count");
  }
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string text(std::string_view field, std::size_t max_bytes) {
  if (field == "-") return {};
  if (field.size() % 2 != 0 || field.size() / 2 > max_bytes) bad("bad text field");
  std::string out;
  out.reserve(field.size() / 2);
  for (std::size_t i = 0; i < field.size(); i += 2) {
    const int hi = hex_digit(field[i]);
    const int lo = hex_digit(field[i + 1]);
    if (hi < 0 || lo < 0) bad("bad text field");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view field = text.substr(0, space);
    if (field.empty()) bad("empty field");
    fields.push_back(field);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
    if (text.empty()) bad("trailing space");
  }
  return fields;
}

}  // namespace

std::string encode_history(const RateHistory& history) {
  std::string out;
  if (history.pause.until != 0 || history.pause.events != 0) {
    out += "P ";
    append_number(out, history.pause.until);
    out += ' ';
    append_number(out, history.pause.since);
    out += ' ' + std::to_string(history.pause.events) + ' ';
    append_text(out, history.pause.reason);
  }
  for (const LoggedVisit& v : history.visits) {
    if (!out.empty()) out += ' ';
    out += "V ";
    append_number(out, v.time);
    out += ' ' + std::to_string(v.cost) + ' ';
    append_text(out, v.kind);
  }
  return out;
}

RateHistory decode_history(std::string_view encoded) {
  RateHistory history;
  const std::vector<std::string_view> fields = fields_of(encoded);
  std::size_t i = 0;
  if (i < fields.size() && fields[i] == "P") {
    if (fields.size() - i < 5) bad("short pause");
    history.pause.until = number(fields[i + 1]);
    history.pause.since = number(fields[i + 2]);
    history.pause.events = whole(fields[i + 3], 0, std::numeric_limits<std::int64_t>::max());
    history.pause.reason = text(fields[i + 4], kMaxPauseReasonBytes);
    i += 5;
    // No pause and no event is no pause, whatever else the section says: it is never written
    // so (encode_history() leaves it out), and the script reads it the same way.
    if (history.pause.until == 0 && history.pause.events == 0) history.pause = RatePause();
  }
  while (i < fields.size()) {
    if (fields[i] != "V" || fields.size() - i < 4) bad("expected a logged visit");
    if (history.visits.size() == static_cast<std::size_t>(kMaxLoggedVisits)) {
      bad("more than " + std::to_string(kMaxLoggedVisits) + " logged visits");
    }
    history.visits.push_back(
        {number(fields[i + 1]), whole(fields[i + 2], 1, kMaxVisitCost), text(fields[i + 3], 64)});
    i += 4;
  }
  return history;
}

}  // namespace siteshelper::helper::sites
