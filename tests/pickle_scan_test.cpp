// The checking scan of a catalogue stream against the whole-tree load: a stream the scan
// accepts must load, to the same entries in the same order, each inner dict built from its
// stretch equal to the loaded one; anything else must be left to the load.
#include "app/utils/pickle/scan_internal.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/utils/pickle/pickle.h"
#include "tests/support/value_printer.h"

namespace {

using siteshelper::utils::Dict;
using siteshelper::utils::Value;
using siteshelper::utils::pickle::DictOfDictsScan;
using siteshelper::utils::pickle::WatchedEntry;
namespace pickle = siteshelper::utils::pickle;
using namespace std::string_literals;

WatchedEntry watched_in(const Dict& d, std::string_view key) {
  const Value* v = d.find(key);
  if (v == nullptr) return WatchedEntry::kAbsent;
  if (v->is_none()) return WatchedEntry::kNone;
  return v->is_str() ? WatchedEntry::kText : WatchedEntry::kOther;
}

// Scans `data`; when the scan accepts, requires the whole load to agree. Returns whether
// it accepted.
bool scan_agrees(std::string_view data) {
  const std::optional<DictOfDictsScan> scan = pickle::scan_dict_of_dicts(data, "domain");
  if (!scan) return false;
  Value top;
  try {
    top = pickle::loads_plain_dict(data);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "scanned, but the load refuses it: " << e.what();
    return true;
  }
  const Dict& d = top.as_dict();
  EXPECT_EQ(scan->entries.size(), d.size());
  // Texts shared between the definitions, as the helper builds them.
  pickle::ScannedTexts texts;
  for (std::size_t i = 0; i < std::min(scan->entries.size(), d.size()); ++i) {
    const pickle::ScannedEntry& e = scan->entries[i];
    const Dict::Entry& loaded = d.entries()[i];
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(pickle::scanned_key(data, e).repr(), loaded.key.repr());
    if (!loaded.value.is_plain_dict()) {
      ADD_FAILURE() << "scanned, but the load gives a " << loaded.value.type_name();
      continue;
    }
    const Value built = pickle::build_scanned(data, *scan, e, &texts);
    // repr shows order and types (1 against 1.0, tuples against lists); == the rest, where
    // no NaN makes two equal values unequal.
    const std::string repr = built.repr();
    EXPECT_EQ(repr, loaded.value.repr());
    if (repr.find("nan") == std::string::npos) {
      EXPECT_EQ(built, loaded.value);
    }
    EXPECT_TRUE(built.is_plain_dict());
    EXPECT_EQ(e.empty, loaded.value.as_dict().empty());
    EXPECT_EQ(e.watched, watched_in(loaded.value.as_dict(), "domain"));
    if (e.watched == WatchedEntry::kText) {
      EXPECT_EQ(Value(e.watched_text), loaded.value.as_dict().at("domain"));
    }
  }
  return true;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A catalogue with the kinds of values definitions hold, parts shared through the memo,
// and more entries than one SETITEMS batch and one frame hold.
Value catalogue(int count) {
  const Value shared_text("shared text, written once and fetched from the memo");
  const Value shared_bytes = Value::bytes(std::string("\x00\xff\x80 bytes", 9));
  Value top = Value::new_dict();
  for (int i = 0; i < count; ++i) {
    Value d = Value::new_dict();
    Dict& def = d.as_dict();
    if (i % 7 != 3)
      def.set(Value("domain"),
              i % 11 == 5 ? Value() : Value("site" + std::to_string(i) + ".example"));
    if (i % 13 == 0) {
      top.as_dict().set(Value("def " + std::to_string(i)), d);  // an empty one, now and then
      continue;
    }
    def.set(Value("name"), Value("Site №" + std::to_string(i) + " — café"));
    def.set(Value("shared"), shared_text);
    def.set(Value("sig"), shared_bytes);
    def.set(
        Value("ints"),
        Value::new_tuple(
            {Value(i), Value(-i), Value(255), Value(65535), Value(std::int64_t{1} << 40),
             Value(*siteshelper::utils::BigInt::from_decimal("-123456789012345678901234567890"))}));
    def.set(Value("floats"), Value::new_tuple({Value(0.5 * i), Value(-0.0), Value(1e300)}));
    Value list = Value::new_list();
    for (int k = 0; k < i % 5; ++k) {
      Value field = Value::new_dict();
      field.as_dict().set(Value("selector"), Value("td:nth-child(" + std::to_string(k) + ")"));
      field.as_dict().set(Value(k), Value::new_tuple({}));
      field.as_dict().set(Value(), Value(true));
      field.as_dict().set(Value(2.5), Value::new_tuple({Value(false)}));
      field.as_dict().set(Value::bytes("k"), Value::new_list());
      list.as_list().push_back(field);
    }
    def.set(Value("fields"), list);
    def.set(Value("pair"), Value::new_tuple({shared_text, Value(i)}));
    def.set(Value("many"), Value::new_tuple({Value(1), Value(2), Value(3), Value(4)}));
    top.as_dict().set(Value("def " + std::to_string(i)), d);
  }
  return top;
}

TEST(PickleScan, CataloguesOfEveryBinaryProtocolAreScannedAndBuiltAsLoaded) {
  const Value top = catalogue(1100);
  for (int protocol : {3, 4, 5}) {
    SCOPED_TRACE(protocol);
    EXPECT_TRUE(scan_agrees(pickle::dumps(top, protocol)));
  }
  // Protocol 2 has no opcode for bytes: they are written as a call, which the load decides.
  EXPECT_FALSE(scan_agrees(pickle::dumps(top, 2)));
  EXPECT_TRUE(scan_agrees(pickle::dumps(Value::new_dict())));
  for (int protocol : {3, 4, 5}) {
    SCOPED_TRACE("written by CPython, protocol " + std::to_string(protocol));
    EXPECT_TRUE(
        scan_agrees(read_all(std::filesystem::path(SITES_TEST_DATA_DIR) / "pickle" / "catalogues" /
                             ("catalogue_p" + std::to_string(protocol) + ".pkl"))));
  }
}

TEST(PickleScan, EveryStreamOfTheTestDataIsLeftToTheLoadOrAgrees) {
  const std::filesystem::path root(SITES_TEST_DATA_DIR);
  int files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
    if (!f.is_regular_file()) continue;
    SCOPED_TRACE(f.path().string());
    scan_agrees(read_all(f.path()));
    ++files;
  }
  EXPECT_GT(files, 0);
}

// Every cut and a few changed bytes at every offset of a small catalogue: the scan may
// only accept what the load accepts, and then must agree with it.
TEST(PickleScan, DamagedCataloguesAreLeftToTheLoadOrAgree) {
  for (int protocol : {3, 4}) {
    SCOPED_TRACE(protocol);
    const std::string data = pickle::dumps(catalogue(4), protocol);
    ASSERT_TRUE(scan_agrees(data));
    for (std::size_t n = 0; n < data.size(); ++n) EXPECT_FALSE(scan_agrees(data.substr(0, n)));
    for (std::size_t at = 0; at < data.size(); ++at) {
      for (unsigned char change : {0x01, 0xff}) {
        std::string damaged = data;
        damaged[at] = static_cast<char>(damaged[at] ^ change);
        scan_agrees(damaged);
      }
    }
    EXPECT_FALSE(scan_agrees(data + "."));
  }
}

// Streams a plain pickler would not write, each at the edge of what the scan vouches for.
TEST(PickleScan, StreamsOutsideWhatItVouchesForAreLeftToTheLoad) {
  auto text = [](std::string_view s) {
    return "\x8c" + std::string(1, static_cast<char>(s.size())) + std::string(s);
  };
  const std::string head = "\x80\x04}";  // PROTO 4, the top-level dict
  const std::string def = "}" + text("domain") + text("d.example") + "s";
  struct Case {
    const char* name;
    std::string stream;
    bool scanned;
  };
  std::string deep = head + text("a") + "}" + text("k");
  for (int i = 0; i < 100; ++i) deep += "]";
  for (int i = 0; i < 99; ++i) deep += "a";
  std::string wide = head + text("a") + "}(";
  for (int i = 0; i < 101; ++i) wide += "K" + std::string(1, static_cast<char>(i)) + "N";
  const Case cases[] = {
      {"one definition", head + text("a") + def + "s.", true},
      {"keys equal as numbers, the last value kept",
       head + text("a") + "}(K\x01K\x01G?\xf0\x00\x00\x00\x00\x00\x00K\x02\x88K\x03u"s + "s.",
       true},
      {"domain set twice", head + text("a") + def + text("domain") + "Ns" + "s.", true},
      {"domain from the memo",
       head + text("a") + "}" + text("domain") + "\x94" + text("x.example") + "ss" + text("b") +
           "}h\x00"s + text("y.example") + "ss.",
       true},
      {"a top-level key twice", head + text("a") + def + "s" + text("a") + "}s.", false},
      {"an int top-level key", head + "K\x01" + def + "s.", true},
      {"an int top-level key twice", head + "K\x01" + def + "sK\x01}s.", false},
      {"a bool top-level key", head + "\x88" + def + "s.", false},
      {"a top-level key beyond 64 bits", head + "\x8a\x09" + std::string(9, '\x01') + def + "s.",
       false},
      {"a definition that is not a dict", head + text("a") + "K\x01s.", false},
      {"a definition that is a list", head + text("a") + "]s.", false},
      {"a domain that is an int", head + text("a") + "}" + text("domain") + "K\x05ss.", true},
      {"a container from the memo", head + text("a") + "}\x94s" + text("b") + "h\x00s."s, false},
      {"DUP", head + text("a") + "}2s.", false},
      {"bytes after STOP", head + text("a") + def + "s..", false},
      {"a value left on the stack", head + text("a") + def + "sN.", false},
      {"a MARK left open", head + "(" + text("a") + def + "s.", false},
      {"text that is not UTF-8", head + text("a") + "}" + text("k") + text("\xc3(") + "ss.", false},
      {"a list key", head + text("a") + "}]Nss.", false},
      {"a NaN key", head + text("a") + "}G\x7f\xf8\x00\x00\x00\x00\x00\x00Nss."s, false},
      {"LONG4", head + text("a") + "}" + text("k") + "\x8b\x01\x00\x00\x00\x01ss."s, false},
      {"nesting 101 deep", deep + "ss.", false},
      {"an inner dict of 101 entries", wide + "us.", false},
      {"PROTO after the start", "}\x80\x04.", false},
      {"a frame inside a frame",
       "\x80\x04\x95\x0b\x00\x00\x00\x00\x00\x00\x00\x95\x01\x00\x00\x00\x00\x00\x00\x00}."s,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool scanned = pickle::scan_dict_of_dicts(c.stream, "domain").has_value();
    EXPECT_EQ(scanned, c.scanned);
    if (scanned) scan_agrees(c.stream);
  }
}

}  // namespace
