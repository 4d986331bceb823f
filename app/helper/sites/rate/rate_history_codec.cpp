#include "app/helper/sites/rate/rate_history_codec_internal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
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

[[noreturn]] void too_many_visits() {
  bad("more than " + std::to_string(kMaxLoggedVisits) + " logged visits");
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

std::string encode_history_text(const RateHistory& history) {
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

RateHistory decode_history_text(std::string_view encoded) {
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
    // so (the encoders leave it out), and the script reads it the same way.
    if (history.pause.until == 0 && history.pause.events == 0) history.pause = RatePause();
  }
  while (i < fields.size()) {
    if (fields[i] != "V" || fields.size() - i < 4) bad("expected a logged visit");
    if (history.visits.size() == static_cast<std::size_t>(kMaxLoggedVisits)) {
      too_many_visits();
    }
    history.visits.push_back(
        {number(fields[i + 1]), whole(fields[i + 2], 1, kMaxVisitCost), text(fields[i + 3], 64)});
    i += 4;
  }
  return history;
}

namespace {

// The compact form: kCompactMark, then unsigned integers, each in digits of 5 bits written as
// the characters '0' + d (a last digit, d < 32) and '0' + 32 + d (more follow), lowest digits
// first: printable ASCII without spaces, as the text column wants, and no float formatting.
constexpr char kCompactMark = '~';
constexpr char kDigitBase = '0';
constexpr unsigned kDigitBits = 5;
constexpr std::uint64_t kLastDigits = 32;
// What encode_history() pads with (see pad_history()).
constexpr char kCompactPadding = '.';

// At most 13 digits for 64 bits.
constexpr std::size_t kMaxDigits = 13;

// Writes into a buffer sized beforehand for the longest it could be, without a check per byte.
class CompactWriter {
 public:
  explicit CompactWriter(std::size_t numbers) : out_(1 + numbers * kMaxDigits, '\0') {
    out_[0] = kCompactMark;
  }
  // A time's step and whether a cost and kind other than (1, the first kind) follow, as one
  // number of 65 bits: the flag and the step's 4 low bits in the first digit, then the rest.
  void put_step(std::uint64_t step, bool flagged) {
    const std::uint64_t first = ((step & 0xf) << 1) | (flagged ? 1 : 0);
    step >>= 4;
    if (step == 0) {
      out_[at_++] = static_cast<char>(kDigitBase + first);
      return;
    }
    out_[at_++] = static_cast<char>(kDigitBase + kLastDigits + first);
    put(step);
  }
  void put(std::uint64_t value) {
    while (value >= kLastDigits) {
      out_[at_++] = static_cast<char>(kDigitBase + kLastDigits + (value & (kLastDigits - 1)));
      value >>= kDigitBits;
    }
    out_[at_++] = static_cast<char>(kDigitBase + value);
  }
  void put_bytes(std::string_view bytes) {
    put(bytes.size());
    for (char c : bytes) put(static_cast<unsigned char>(c));
  }
  std::string take() && {
    out_.resize(at_);
    return std::move(out_);
  }

 private:
  std::string out_;
  std::size_t at_ = 1;
};

std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }

// A zigzag step from one time's bit pattern to the next: the log is in the order of its
// times, so neighbours share their high bits and the step is a few digits.
std::uint64_t zigzag(std::uint64_t step) {
  return (step << 1) ^ (static_cast<std::uint64_t>(0) - (step >> 63));
}
std::uint64_t unzigzag(std::uint64_t z) {
  return (z >> 1) ^ (static_cast<std::uint64_t>(0) - (z & 1));
}

class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : text_(text) {}

  std::uint64_t next() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += kDigitBits) {
      if (at_ == text_.size()) bad("cut short");
      const unsigned d = static_cast<unsigned char>(text_[at_++]) - kDigitBase;
      if (d >= 2 * kLastDigits) bad("not a digit");
      const std::uint64_t digit = d & (kLastDigits - 1);
      if (shift >= 64 || (shift > 64 - kDigitBits && (digit >> (64 - shift)) != 0)) {
        bad("number too large");
      }
      value |= digit << shift;
      if (d < kLastDigits) return value;
    }
  }
  // put_step()'s number: the step, and the flag.
  std::uint64_t next_step(bool& flagged) {
    if (at_ == text_.size()) bad("cut short");
    const unsigned d = static_cast<unsigned char>(text_[at_++]) - kDigitBase;
    if (d >= 2 * kLastDigits) bad("not a digit");
    flagged = (d & 1) != 0;
    std::uint64_t step = (d & (kLastDigits - 1)) >> 1;
    if (d >= kLastDigits) {
      const std::uint64_t rest = next();
      if ((rest >> 60) != 0) bad("number too large");
      step |= rest << 4;
    }
    return step;
  }
  std::uint64_t next(std::uint64_t max, const char* what) {
    const std::uint64_t value = next();
    if (value > max) bad(what);
    return value;
  }
  double time(std::uint64_t bits) {
    const double value = std::bit_cast<double>(bits);
    if (!std::isfinite(value)) bad("not a time");
    return value;
  }
  std::string bytes(std::size_t max, const char* what) {
    const std::size_t size = next(max, what);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(next(255, what));
    return out;
  }
  // Every visit ends at least one number, and every number ends with a last digit: room for
  // that many visits (and the one a check adds) is enough, where one per byte would be six
  // times too much.
  std::size_t visits_at_most() const {
    const std::size_t end = std::min(text_.find(kCompactPadding, at_), text_.size());
    const std::size_t lasts = static_cast<std::size_t>(std::count_if(
        text_.begin() + static_cast<std::ptrdiff_t>(at_),
        text_.begin() + static_cast<std::ptrdiff_t>(end), [](char c) {
          return static_cast<unsigned char>(c) - static_cast<unsigned>(kDigitBase) < kLastDigits;
        }));
    return std::min(lasts, static_cast<std::size_t>(kMaxLoggedVisits));
  }
  // Another number follows (not the end, nor the padding).
  bool more() const { return at_ < text_.size() && text_[at_] != kCompactPadding; }
  // Nothing after the last number but padding.
  bool done() const {
    return text_.find_first_not_of(kCompactPadding, at_) == std::string_view::npos;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 1;  // after the mark
};

// The pause and the kinds' table, which come before the visits.
std::vector<std::string> read_compact_head(CompactReader& in, RateHistory& history) {
  const std::uint64_t flags = in.next(1, "bad flags");
  if (flags != 0) {
    history.pause.until = in.time(in.next());
    history.pause.since = in.time(in.next());
    history.pause.events = static_cast<std::int64_t>(in.next(
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "not a count"));
    history.pause.reason = in.bytes(kMaxPauseReasonBytes, "bad text field");
    if (history.pause.until == 0 && history.pause.events == 0) history.pause = RatePause();
  }
  std::vector<std::string> kinds(in.next(kMaxLoggedVisits, "too many kinds"));
  for (std::string& kind : kinds) kind = in.bytes(64, "bad text field");
  return kinds;
}

RateHistory decode_compact(std::string_view text) {
  CompactReader in(text);
  RateHistory history;
  const std::vector<std::string> kinds = read_compact_head(in, history);
  history.visits.reserve(in.visits_at_most() + 1);
  std::uint64_t bits = 0;
  while (in.more()) {
    if (history.visits.size() == static_cast<std::size_t>(kMaxLoggedVisits)) {
      too_many_visits();
    }
    bool flagged = false;
    bits += unzigzag(in.next_step(flagged));
    const double time = in.time(bits);
    if (kinds.empty()) bad("a logged visit without kinds");
    // Filled in place: a temporary would copy the kind's bytes twice.
    LoggedVisit& visit = history.visits.emplace_back();
    visit.time = time;
    if (!flagged) {  // cost 1, the first kind: most visits
      visit.cost = 1;
      visit.kind = kinds[0];
      continue;
    }
    const std::uint64_t packed = in.next(kMaxVisitCost * kinds.size() - 1, "not a count");
    visit.cost = static_cast<std::int64_t>(packed / kinds.size()) + 1;
    visit.kind = kinds[packed % kinds.size()];
  }
  if (!in.done()) bad("trailing text");
  return history;
}

}  // namespace

std::string encode_history(const RateHistory& history) {
  if (history.empty()) return {};
  // The kinds in the order they first appear; a site logs one or two, mostly in runs.
  std::vector<std::string_view> kinds;
  std::vector<std::uint32_t> kind_of(history.visits.size());
  std::size_t kind_bytes = 0;
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < history.visits.size(); ++i) {
    const std::string_view kind = history.visits[i].kind;
    if (kinds.empty() || kinds[last] != kind) {
      const auto at = std::find(kinds.begin(), kinds.end(), kind);
      last = static_cast<std::uint32_t>(at - kinds.begin());
      if (at == kinds.end()) {
        kinds.push_back(kind);
        kind_bytes += kind.size() + 1;
      }
    }
    kind_of[i] = last;
  }
  const bool paused = history.pause.until != 0 || history.pause.events != 0;
  CompactWriter out(7 + history.pause.reason.size() + kind_bytes + 2 * history.visits.size());
  out.put(paused ? 1 : 0);
  if (paused) {
    out.put(bits_of(history.pause.until));
    out.put(bits_of(history.pause.since));
    out.put(static_cast<std::uint64_t>(history.pause.events));
    out.put_bytes(history.pause.reason);
  }
  out.put(kinds.size());
  for (std::string_view kind : kinds) out.put_bytes(kind);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < history.visits.size(); ++i) {
    const LoggedVisit& v = history.visits[i];
    const std::uint64_t next = bits_of(v.time);
    const std::uint64_t packed = static_cast<std::uint64_t>(v.cost - 1) * kinds.size() + kind_of[i];
    out.put_step(zigzag(next - bits), packed != 0);
    if (packed != 0) out.put(packed);
    bits = next;
  }
  return std::move(out).take();
}

namespace {

// The binary form (the Redis script's): see the header for its layout.
constexpr char kBinaryMark = '#';
constexpr std::size_t kBinaryMaxKinds = 8;
// The events, a double, count exactly up to 2^53.
constexpr double kMaxEvents = 9007199254740992.0;
// Running totals, uint32, stay within 2^31 (the script rebuilds the log before they pass it,
// and a log whose costs add up to more is kept in the text form).
constexpr std::uint64_t kMaxRunningTotal = std::uint64_t{1} << 31;

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void put_double(std::string& out, double value) { put_le(out, bits_of(value), 8); }

// A little-endian field of the width of T at `at`: one load on a little-endian machine.
template <typename T>
T load_le(const char* at) {
  T value{};
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, at, sizeof value);
  } else {
    for (std::size_t i = 0; i < sizeof value; ++i) {
      value |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(at[i])) << (8 * i));
    }
  }
  return value;
}

// Reads `head` followed by `tail` as one text without joining them: the Redis script sends a
// stored log and the record it appended to it apart. A field that spans the two is copied into
// a buffer, which is large enough for any field the form has (a length byte's worth).
class BinaryReader {
 public:
  BinaryReader(std::string_view head, std::string_view tail)
      : piece_(head.substr(1)), next_(tail) {}  // after the mark
  std::size_t left() const { return piece_.size() + next_.size(); }
  // The next `size` bytes; where they are copied, valid up to the next call.
  const char* take(std::size_t size) {
    if (size <= piece_.size()) {
      const char* at = piece_.data();
      piece_.remove_prefix(size);
      return at;
    }
    if (left() < size) bad("cut short");
    const std::size_t first = piece_.size();
    if (first != 0) std::memcpy(spanning_.data(), piece_.data(), first);
    std::memcpy(spanning_.data() + first, next_.data(), size - first);
    piece_ = next_.substr(size - first);
    next_ = {};
    return spanning_.data();
  }
  std::uint64_t byte() { return static_cast<unsigned char>(*take(1)); }
  std::uint64_t u32() { return load_le<std::uint32_t>(take(4)); }
  double time() { return checked_time(take(8)); }
  // A whole number kept as a double, from 0 to 2^53.
  double events() {
    const double value = std::bit_cast<double>(load_le<std::uint64_t>(take(8)));
    if (!(value >= 0 && value <= kMaxEvents) || value != std::floor(value)) bad("not a count");
    return value;
  }
  // At most 255 bytes (what a length byte says), valid up to the next call.
  std::string_view bytes(std::size_t size) { return {take(size), size}; }
  // Up to `most` records of `size` bytes (at most 255) that lie together: at least one, and
  // as many as the piece being read holds whole.
  std::pair<const char*, std::size_t> records(std::size_t size, std::size_t most) {
    const std::size_t whole = std::min(piece_.size() / size, most);
    if (whole == 0) return {take(size), 1};
    return {take(whole * size), whole};
  }

  static double checked_time(const char* at) {
    const double value = std::bit_cast<double>(load_le<std::uint64_t>(at));
    if (!std::isfinite(value)) bad("not a time");
    return value;
  }

 private:
  std::string_view piece_;
  std::string_view next_;
  std::array<char, 256> spanning_{};
};

// The kinds a binary log names, and each one's running total of costs so far.
struct BinaryKinds {
  std::size_t count = 0;
  std::array<std::string, kBinaryMaxKinds> names;
  std::array<std::uint64_t, kBinaryMaxKinds> totals{};
};

// Calls `each(record, i)` for the `visits` records of `size` bytes left, in order.
template <typename Each>
void for_each_record(BinaryReader& in, std::size_t size, std::size_t visits, Each each) {
  for (std::size_t i = 0; i < visits;) {
    const auto [at, n] = in.records(size, visits - i);
    for (std::size_t k = 0; k < n; ++k, ++i) each(at + k * size, i);
  }
}

// A log of one kind, most sites': a visit's cost is the step of the one running total, and
// every visit's kind is copied in one pass before their times and costs are read into them.
void read_one_kind(BinaryReader& in, std::size_t visits, const BinaryKinds& kinds,
                   std::vector<LoggedVisit>& out) {
  out.resize(visits, LoggedVisit{0, 0, kinds.names[0]});
  double previous = -std::numeric_limits<double>::infinity();
  std::uint64_t total = kinds.totals[0];
  for_each_record(in, 8 + 4, visits, [&](const char* record, std::size_t i) {
    const double time = BinaryReader::checked_time(record);
    if (time < previous) bad("logged visits out of order");
    const std::uint64_t next = load_le<std::uint32_t>(record + 8);
    if (next <= total) bad("bad running totals");
    const std::uint64_t cost = next - total;
    if (cost > static_cast<std::uint64_t>(kMaxVisitCost)) bad("not a count");
    out[i].time = time;
    out[i].cost = static_cast<std::int64_t>(cost);
    previous = time;
    total = next;
  });
}

// Any number of kinds: a visit's kind is the one whose running total grew, by its cost; no
// other moved.
void read_kinds(BinaryReader& in, std::size_t visits, BinaryKinds& kinds,
                std::vector<LoggedVisit>& out) {
  for_each_record(in, 8 + 4 * kinds.count, visits, [&](const char* record, std::size_t i) {
    const double time = BinaryReader::checked_time(record);
    if (i > 0 && time < out.back().time) bad("logged visits out of order");
    std::size_t kind = kinds.count;
    std::uint64_t cost = 0;
    for (std::size_t j = 0; j < kinds.count; ++j) {
      const std::uint64_t total = load_le<std::uint32_t>(record + 8 + 4 * j);
      if (total == kinds.totals[j]) continue;
      if (total < kinds.totals[j] || kind != kinds.count) bad("bad running totals");
      kind = j;
      cost = total - kinds.totals[j];
      kinds.totals[j] = total;
    }
    if (kind == kinds.count) bad("bad running totals");
    if (cost > static_cast<std::uint64_t>(kMaxVisitCost)) bad("not a count");
    // Filled in place: a temporary would copy the kind's bytes twice.
    LoggedVisit& visit = out.emplace_back();
    visit.time = time;
    visit.cost = static_cast<std::int64_t>(cost);
    visit.kind = kinds.names[kind];
  });
}

RateHistory decode_binary(std::string_view head, std::string_view tail) {
  BinaryReader in(head, tail);
  RateHistory history;
  history.pause.until = in.time();
  history.pause.since = in.time();
  history.pause.events = static_cast<std::int64_t>(in.events());
  const std::size_t reason_bytes = in.byte();
  if (reason_bytes > kMaxPauseReasonBytes) bad("bad text field");
  history.pause.reason = in.bytes(reason_bytes);
  if (history.pause.until == 0 && history.pause.events == 0) history.pause = RatePause();
  BinaryKinds kinds;
  kinds.count = in.byte();
  if (kinds.count > kBinaryMaxKinds) bad("too many kinds");
  for (std::size_t j = 0; j < kinds.count; ++j) {
    const std::string_view hex = in.bytes(in.byte());
    if (!hex.empty()) kinds.names[j] = text(hex, 64);
  }
  for (std::size_t j = 0; j < kinds.count; ++j) kinds.totals[j] = in.u32();
  const std::size_t record = 8 + 4 * kinds.count;
  if (in.left() % record != 0) bad("a logged visit cut short");
  const std::size_t visits = in.left() / record;
  if (visits > static_cast<std::size_t>(kMaxLoggedVisits)) too_many_visits();
  history.visits.reserve(visits);
  if (kinds.count == 1) {
    read_one_kind(in, visits, kinds, history.visits);
  } else {
    read_kinds(in, visits, kinds, history.visits);
  }
  return history;
}

}  // namespace

std::string encode_history_binary(const RateHistory& history) {
  if (history.empty()) return {};
  std::vector<std::string_view> kinds;
  std::vector<std::size_t> kind_of;
  kind_of.reserve(history.visits.size());
  for (const LoggedVisit& v : history.visits) {
    const auto at = std::find(kinds.begin(), kinds.end(), std::string_view(v.kind));
    kind_of.push_back(static_cast<std::size_t>(at - kinds.begin()));
    if (at == kinds.end()) kinds.push_back(v.kind);
  }
  // What the binary form cannot hold exactly goes in the text form.
  if (kinds.size() > kBinaryMaxKinds || history.pause.events > (std::int64_t{1} << 53)) {
    return encode_history_text(history);
  }
  std::string out(1, kBinaryMark);
  const std::size_t reason = std::min(history.pause.reason.size(), kMaxPauseReasonBytes);
  out.reserve(64 + reason + history.visits.size() * (8 + 4 * kinds.size()));
  put_double(out, history.pause.until);
  put_double(out, history.pause.since);
  put_double(out, static_cast<double>(history.pause.events));
  put_le(out, reason, 1);
  out.append(history.pause.reason, 0, reason);
  put_le(out, kinds.size(), 1);
  for (std::string_view kind : kinds) {
    const std::string hex = utils::to_hex(kind);
    put_le(out, hex.size(), 1);
    out += hex;
  }
  std::vector<std::uint64_t> totals(kinds.size());
  out.append(4 * kinds.size(), '\0');  // the totals before the first visit
  for (std::size_t i = 0; i < history.visits.size(); ++i) {
    const LoggedVisit& v = history.visits[i];
    put_double(out, v.time);
    totals[kind_of[i]] += static_cast<std::uint64_t>(v.cost);
    if (totals[kind_of[i]] > kMaxRunningTotal) return encode_history_text(history);
    for (std::uint64_t total : totals) put_le(out, total, 4);
  }
  return out;
}

void pad_history(std::string& encoded, std::size_t multiple) {
  if (encoded.size() <= multiple || encoded.front() != kCompactMark) return;
  const std::size_t rest = encoded.size() % multiple;
  if (rest != 0) encoded.append(multiple - rest, kCompactPadding);
}

bool append_visit(std::string& encoded, const LoggedVisit* last, const LoggedVisit& visit) {
  if (encoded.empty() || encoded.front() != kCompactMark || visit.cost < 1) return false;
  RateHistory head;
  std::vector<std::string> kinds;
  try {
    CompactReader in(encoded);
    kinds = read_compact_head(in, head);
  } catch (const InvalidArgument&) {
    return false;
  }
  const auto at = std::find(kinds.begin(), kinds.end(), visit.kind);
  if (at == kinds.end()) return false;
  const std::uint64_t packed = static_cast<std::uint64_t>(visit.cost - 1) * kinds.size() +
                               static_cast<std::uint64_t>(at - kinds.begin());
  encoded.erase(encoded.find_last_not_of(kCompactPadding) + 1);
  CompactWriter out(2);
  out.put_step(zigzag(bits_of(visit.time) - (last != nullptr ? bits_of(last->time) : 0)),
               packed != 0);
  if (packed != 0) out.put(packed);
  encoded.append(std::move(out).take(), 1);  // without the writer's mark
  return true;
}

RateHistory decode_history(std::string_view encoded) {
  if (!encoded.empty() && encoded.front() == kCompactMark) return decode_compact(encoded);
  if (!encoded.empty() && encoded.front() == kBinaryMark) return decode_binary(encoded, {});
  return decode_history_text(encoded);
}

RateHistory decode_history(std::string_view head, std::string_view tail) {
  if (tail.empty()) return decode_history(head);
  if (head.empty()) return decode_history(tail);
  if (head.front() == kBinaryMark) return decode_binary(head, tail);
  // The other forms are not sent in pieces but by something posing as the server.
  std::string joined;
  joined.reserve(head.size() + tail.size());
  joined.append(head).append(tail);
  return decode_history(joined);
}

}  // namespace siteshelper::helper::sites
