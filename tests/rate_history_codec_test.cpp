#include "app/helper/sites/rate/rate_history_codec_internal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/utils/error.h"
#include "app/utils/string_utils.h"
#include "tests/support/errors.h"

namespace siteshelper::helper::sites {
namespace {

using sites_test::ThrowsWhat;

RateHistory visits_of(std::vector<LoggedVisit> visits, RatePause pause = {}) {
  RateHistory h;
  h.pause = std::move(pause);
  h.visits = std::move(visits);
  return h;
}

// Histories at the edges of what each form holds: no pause, a pause alone, kinds mixed and
// empty, times of either sign and of every size, the largest cost, and equal times.
std::vector<RateHistory> edge_histories() {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double huge = std::numeric_limits<double>::max();
  std::vector<LoggedVisit> long_log;
  for (int i = 0; i < 300; ++i) {
    long_log.push_back({1714521600 + 30.0 * i + 0.123456 * (i % 7), 1 + i % 3,
                        i % 5 == 0 ? "download" : "search"});
  }
  return {
      visits_of({}, {1714521660.5, 1714521600.25, 3, "HTTP 429 \xe5\xa4\xaa\xe5\xbf\xab"}),
      visits_of({{1714521600, 1, "search"}}),
      visits_of({{-5.5, 2, "a"}, {-0.0, 1, ""}, {0, 1, "a"}, {tiny, kMaxVisitCost, "b"}}),
      visits_of({{1e300, 1, "x"}, {1e300, 1, "x"}, {huge, 7, std::string(64, 'k')}},
                {huge, -huge, std::int64_t{1} << 53, std::string(kMaxPauseReasonBytes, 'r')}),
      visits_of(long_log, {0, 0, 9, ""}),
  };
}

TEST(RateHistoryCodec, EachFormReadsBackWhatItWrote) {
  for (const RateHistory& h : edge_histories()) {
    SCOPED_TRACE(encode_history_text(h).substr(0, 80));
    EXPECT_EQ(decode_history(encode_history(h)), h);
    EXPECT_EQ(decode_history(encode_history_binary(h)), h);
    EXPECT_EQ(decode_history(encode_history_text(h)), h);
    std::string padded = encode_history(h);
    pad_history(padded, 512);
    EXPECT_EQ(decode_history(padded), h);
  }
  using Encoder = std::string (*)(const RateHistory&);
  for (Encoder encode :
       {Encoder{&encode_history}, Encoder{&encode_history_binary}, Encoder{&encode_history_text}}) {
    EXPECT_EQ(encode(RateHistory{}), "");
  }
  // The compact form keeps a visit in a few bytes, and only a long one is padded.
  const RateHistory long_log = edge_histories().back();
  EXPECT_LT(encode_history(long_log).size(), 8 * long_log.visits.size());
  std::string short_form = encode_history(visits_of({{1714521600, 1, "search"}}));
  const std::string before = short_form;
  pad_history(short_form, 512);
  EXPECT_EQ(short_form, before);
}

// A log of more kinds than the binary form's records carry running totals for, or a pause of
// more events than its double counts exactly, is written in the text form, which the script
// reads as well.
TEST(RateHistoryCodec, WhatTheBinaryFormCannotHoldFallsBackToTheTextForm) {
  const RateHistory many_events = visits_of({}, {11600, 5, (std::int64_t{1} << 53) + 1, "x"});
  EXPECT_EQ(encode_history_binary(many_events), encode_history_text(many_events));
  EXPECT_EQ(decode_history(encode_history_binary(many_events)), many_events);
  std::vector<LoggedVisit> visits;
  for (int i = 0; i < 9; ++i) visits.push_back({1714521600.0 + i, 1, "k" + std::to_string(i)});
  const RateHistory h = visits_of(visits);
  EXPECT_EQ(encode_history_binary(h), encode_history_text(h));
  visits.pop_back();
  EXPECT_EQ(encode_history_binary(visits_of(visits)).front(), '#');
}

// What the SQLite store does on the common check: the new visit appended to the stored form.
TEST(RateHistoryCodec, AVisitAppendedReadsBackAfterTheOthers) {
  for (RateHistory h : edge_histories()) {
    if (h.visits.empty()) continue;
    SCOPED_TRACE(encode_history_text(h).substr(0, 80));
    const LoggedVisit visit{h.visits.back().time + 30.25, 3, h.visits.front().kind};
    std::string form = encode_history(h);
    pad_history(form, 512);
    const LoggedVisit last = h.visits.back();
    ASSERT_TRUE(append_visit(form, &last, visit));
    h.visits.push_back(visit);
    EXPECT_EQ(decode_history(form), h);
    // A kind the form does not name, or another form: left as it was.
    const std::string before = form;
    EXPECT_FALSE(append_visit(form, &visit, {visit.time, 1, "never-seen"}));
    EXPECT_EQ(form, before);
    std::string text = encode_history_text(h);
    EXPECT_FALSE(append_visit(text, &visit, visit));
  }
}

std::string binary_with(const std::function<void(std::string&)>& damage) {
  std::string b = encode_history_binary(
      visits_of({{1714521600, 2, "search"}, {1714521630, 1, "search"}}, {0, 0, 1, ""}));
  damage(b);
  return b;
}

// Where the damaged byte is in a log of two "search" visits (costs 2 and 1) and no reason: the
// header is 27 bytes (mark, three doubles, reason length, kind count), the kind 13, the totals
// before the first visit 4, a record 12 (time, running total).
constexpr std::size_t kFirstRecord = 27 + 13 + 4;
constexpr std::size_t kRecordBytes = 12;

TEST(RateHistoryCodec, RefusesDamagedFormsNamingWhatIsWrong) {
  const std::pair<std::string, std::string> cases[] = {
      {"~", "cut short"},
      {"~0", "cut short"},
      {"~0 ", "not a digit"},
      {"~2", "bad flags"},
      {"~00.x", "trailing text"},
      {"~oooooooooooooo", "number too large"},
      {"~000", "a logged visit without kinds"},
      {"~0101", "cut short"},
      {"~00o", "cut short"},
      {"#", "cut short"},
      {binary_with([](std::string& b) { b.pop_back(); }), "a logged visit cut short"},
      {binary_with([](std::string& b) { b[kFirstRecord + 10] = 0x10; }), "not a count"},
      {binary_with([](std::string& b) { b[kFirstRecord + kRecordBytes + 8] = 2; }),
       "bad running totals"},
      {binary_with([](std::string& b) { b[kFirstRecord + 7] = 0x42; }),
       "logged visits out of order"},
      {binary_with([](std::string& b) { b[7] = '\xf0', b[8] = 0x7f; }), "not a time"},
      {binary_with([](std::string& b) { b[26] = 9; }), "too many kinds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_THAT([&] { decode_history(c.first); },
                ThrowsWhat<InvalidArgument>("stored rate history: " + c.second));
  }
}

// A binary log written field by field, so that it can say what the encoder never would: no
// pause, `kinds`, the running totals before the first visit, and each record's time and
// totals.
struct BinaryRecord {
  double time;
  std::vector<std::uint32_t> totals;
};

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string binary_log(const std::vector<std::string>& kinds,
                       const std::vector<std::uint32_t>& before,
                       const std::vector<BinaryRecord>& records) {
  std::string out = "#";
  out.append(8 * 3 + 1, '\0');  // until, since and events 0, no reason
  put_le(out, kinds.size(), 1);
  for (const std::string& kind : kinds) {
    put_le(out, 2 * kind.size(), 1);
    out += utils::to_hex(kind);
  }
  for (std::uint32_t total : before) put_le(out, total, 4);
  for (const BinaryRecord& r : records) {
    put_le(out, std::bit_cast<std::uint64_t>(r.time), 8);
    for (std::uint32_t total : r.totals) put_le(out, total, 4);
  }
  return out;
}

// A log of one kind is read by a loop of its own: it must give what the loop for any number
// of kinds gives, the same visits or the same first error, and so must a log sent in two
// pieces (a Redis reply's stored log and the record appended to it), wherever it is cut.
TEST(RateHistoryCodec, BinaryLogsOfOneKindOrManyReadTheSameWholeOrInPieces) {
  constexpr double t = 1714521600;
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::string> one{"search"};
  const std::vector<std::string> two{"search", "download"};
  struct Case {
    std::vector<std::string> kinds;
    std::vector<std::uint32_t> before;
    std::vector<BinaryRecord> records;
    std::string error;                // "": reads back as `visits`
    std::vector<LoggedVisit> visits;  // when read back
  };
  const Case cases[] = {
      {one,
       {7},
       {{t, {9}}, {t, {10}}, {t + 30, {13}}},
       "",
       {{t, 2, "search"}, {t, 1, "search"}, {t + 30, 3, "search"}}},
      {two,
       {5, 0},
       {{t, {6, 0}}, {t + 1, {6, 4}}, {t + 2, {8, 4}}},
       "",
       {{t, 1, "search"}, {t + 1, 4, "download"}, {t + 2, 2, "search"}}},
      {{""}, {0}, {{-0.0, {1}}, {0.0, {2}}}, "", {{-0.0, 1, ""}, {0.0, 1, ""}}},
      {one, {0}, {}, "", {}},
      {one, {0}, {{t, {1}}, {t + 1, {1}}}, "bad running totals", {}},
      {two, {0, 0}, {{t, {1, 0}}, {t + 1, {1, 0}}}, "bad running totals", {}},
      {one, {7}, {{t, {5}}}, "bad running totals", {}},
      {two, {0, 7}, {{t, {0, 5}}}, "bad running totals", {}},
      {two, {0, 0}, {{t, {1, 1}}}, "bad running totals", {}},
      {{}, {}, {{t, {}}}, "bad running totals", {}},
      {one, {0}, {{t, {1000001}}}, "not a count", {}},
      {two, {0, 0}, {{t, {0, 1000001}}}, "not a count", {}},
      {one, {0}, {{t, {1}}, {t - 1, {2}}}, "logged visits out of order", {}},
      {two, {0, 0}, {{t, {1, 0}}, {t - 1, {1, 1}}}, "logged visits out of order", {}},
      // The first visit's fault is the one named; in a visit, its time before its totals.
      {one, {0}, {{t, {0}}, {inf, {1}}}, "bad running totals", {}},
      {one, {0}, {{-inf, {0}}}, "not a time", {}},
      {two, {0, 0}, {{t, {1, 0}}, {inf, {1, 0}}}, "not a time", {}},
  };
  for (const Case& c : cases) {
    const std::string log = binary_log(c.kinds, c.before, c.records);
    SCOPED_TRACE(utils::to_hex(log));
    for (std::size_t cut = 0; cut <= log.size(); ++cut) {
      const std::string_view head = std::string_view(log).substr(0, cut);
      const std::string_view tail = std::string_view(log).substr(cut);
      if (c.error.empty()) {
        ASSERT_EQ(decode_history(head, tail), visits_of(c.visits)) << cut;
      } else {
        ASSERT_THAT([&] { decode_history(head, tail); },
                    ThrowsWhat<InvalidArgument>("stored rate history: " + c.error))
            << cut;
      }
    }
    if (c.error.empty()) {
      EXPECT_EQ(decode_history(log), visits_of(c.visits));
    }
  }
  // The other forms in pieces read as they do whole.
  const RateHistory h = edge_histories().back();
  for (const std::string& form : {encode_history(h), encode_history_text(h)}) {
    EXPECT_EQ(decode_history(std::string_view(form).substr(0, 9), form.substr(9)), h);
  }
}

}  // namespace
}  // namespace siteshelper::helper::sites
