#include "app/core/security.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "app/core/base64url.h"
#include "app/core/config.h"
#include "tests/support/errors.h"
#include "tests/support/keys.h"
#include "tests/support/process.h"
#include "tests/support/tokens.h"

namespace siteshelper::core {
namespace {

using nlohmann::json;
using sites_test::raw_of;
using sites_test::signed_token;
using sites_test::ThrowsWhat;
using sites_test::token_of;

constexpr char kInvalidMessage[] = "invalid token (wrong key or damaged file)";
// The key of the published vectors.
constexpr const char* kKey = sites_test::kTestKey;
constexpr TokenIv kIv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::uint64_t kTime = 499162800;  // the vectors' token time

json load_vectors(const std::string& name) {
  std::ifstream in(std::string(SITES_TEST_DATA_DIR) + "/fernet/" + name);
  EXPECT_TRUE(in) << name;
  return json::parse(in);
}

// "1985-10-26T01:20:01-07:00" as Unix seconds.
std::int64_t parse_time(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, oh = 0, om = 0;
  char sign = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign,
                        &oh, &om),
            9)
      << text;
  using namespace std::chrono;
  const auto date =
      sys_days(year(y) / month(static_cast<unsigned>(mo)) / day(static_cast<unsigned>(d)));
  const std::int64_t offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  return date.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s - offset;
}

// Every case below opens its token both ways, over a view and over the token's own buffer;
// the two must agree on the plaintext or on the error.
std::string decrypt(std::string_view token, std::string_view key,
                    std::optional<std::int64_t> ttl = std::nullopt,
                    std::optional<std::int64_t> now = std::nullopt) {
  std::optional<std::string> in_place;
  std::string in_place_error = "none";
  try {
    in_place = decrypt_in_place(std::string(token), key, ttl, now);
  } catch (const InvalidToken& e) {
    in_place_error = e.what();
  } catch (const InvalidKey& e) {
    in_place_error = e.what();
  }
  try {
    std::string out = core::decrypt(token, key, ttl, now);
    EXPECT_EQ(in_place, out);
    return out;
  } catch (const std::exception& e) {
    EXPECT_EQ(in_place_error, e.what());
    throw;
  }
}

void expect_invalid(const std::string& token, std::optional<std::int64_t> ttl = std::nullopt,
                    std::optional<std::int64_t> now = std::nullopt, const std::string& key = kKey) {
  try {
    decrypt(token, key, ttl, now);
    ADD_FAILURE() << "accepted: " << token;
  } catch (const InvalidToken& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with(kInvalidMessage)) << e.what();
  }
}

std::string sample_token() { return encrypt_at("twenty-odd bytes of catalogue", kKey, kTime, kIv); }

TEST(FernetVectors, GenerateMatchesByteForByte) {
  for (const json& v : load_vectors("generate.json")) {
    TokenIv iv{};
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = v["iv"][i].get<std::uint8_t>();
    const auto now = static_cast<std::uint64_t>(parse_time(v["now"]));
    EXPECT_EQ(encrypt_at(v["src"].get<std::string>(), v["secret"].get<std::string>(), now, iv),
              v["token"].get<std::string>());
  }
}

TEST(FernetVectors, VerifyDecrypts) {
  for (const json& v : load_vectors("verify.json")) {
    EXPECT_EQ(decrypt(v["token"].get<std::string>(), v["secret"].get<std::string>(),
                      v["ttl_sec"].get<std::int64_t>(), parse_time(v["now"])),
              v["src"].get<std::string>());
  }
}

TEST(FernetVectors, InvalidAreRefusedWithOneMessage) {
  for (const json& v : load_vectors("invalid.json")) {
    SCOPED_TRACE(v["desc"].get<std::string>());
    expect_invalid(v["token"], v["ttl_sec"].get<std::int64_t>(), parse_time(v["now"]), v["secret"]);
  }
}

TEST(FernetVectors, TimeVectorsAreValidWithoutTtl) {
  // Two of the invalid vectors fail only on their clock; without a ttl no clock is read and
  // they are well-formed tokens with an empty plaintext.
  for (const json& v : load_vectors("invalid.json")) {
    const std::string desc = v["desc"];
    SCOPED_TRACE(desc);
    if (desc.starts_with("far-future") || desc.starts_with("expired")) {
      EXPECT_EQ(decrypt(v["token"].get<std::string>(), v["secret"].get<std::string>()), "");
    } else {
      expect_invalid(v["token"], std::nullopt, std::nullopt, v["secret"]);
    }
  }
}

TEST(Decrypt, RoundTripsEverySizeAroundBlockBoundaries) {
  const std::string key = generate_key();
  std::mt19937 rng(7);
  for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 1000, 24575, 24576, 24577, 100003}) {
    std::string plaintext(n, '\0');
    for (char& c : plaintext) c = static_cast<char>(rng());
    const std::string token = encrypt(plaintext, key);
    EXPECT_EQ(token.size(), base64url::encoded_size(57 + 16 * (n / 16 + 1))) << n;
    EXPECT_EQ(decrypt(token, key), plaintext) << n;
  }
}

TEST(Decrypt, AnySingleCharacterChangeIsRefused) {
  const std::string token = sample_token();
  constexpr char kOthers[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_+/= \n\t\0\x80\xff";
  for (std::size_t i = 0; i < token.size(); ++i) {
    for (char c : std::string_view(kOthers, sizeof kOthers - 1)) {
      if (c == token[i]) continue;
      std::string changed = token;
      changed[i] = c;
      // A whitespace in the last place is trimmed away, which leaves a cut token.
      expect_invalid(changed);
    }
  }
}

TEST(Decrypt, AnySingleByteChangeOfTheDecodedTokenIsRefused) {
  const std::string raw = raw_of(sample_token());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string changed = raw;
      changed[i] = static_cast<char>(changed[i] ^ flip);
      expect_invalid(token_of(changed));
    }
  }
}

TEST(Decrypt, CutOrExtendedTokensAreRefused) {
  const std::string token = sample_token();
  for (std::size_t n = 0; n < token.size(); ++n) expect_invalid(token.substr(0, n));
  const std::string raw = raw_of(token);
  for (std::size_t n = 0; n < raw.size(); ++n) expect_invalid(token_of(raw.substr(0, n)));
  for (const std::string& suffix :
       {std::string("A"), std::string("="), std::string("=="), std::string("AAAA"),
        std::string("\nAAAA"), std::string(1, '\0')}) {
    expect_invalid(token + suffix);
  }
  expect_invalid(token + token);
  expect_invalid(token_of(raw + "x"));
}

TEST(Decrypt, EncodingIsStrictButTrailingWhitespaceIsIgnored) {
  const std::string token = sample_token();  // ends in one "=" and holds '-' and '_'
  ASSERT_EQ(token.back(), '=');
  ASSERT_NE(token.find_first_of("-_"), std::string::npos);
  for (const char* tail : {"\n", "\r\n", " \t\n\v\f"}) {
    EXPECT_EQ(decrypt(token + tail, kKey), decrypt(token, kKey));
  }
  std::string standard_alphabet = token;
  for (char& c : standard_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const std::string middle = token.substr(0, 40) + "\n" + token.substr(40);
  for (const std::string& bad : {"\n" + token, " " + token, middle, standard_alphabet,
                                 token.substr(0, token.size() - 1), token + "=="}) {
    expect_invalid(bad);
  }
}

TEST(Decrypt, StructureIsCheckedBehindAValidMac) {
  const std::string raw = raw_of(sample_token());
  const std::string header = raw.substr(0, 25);
  const std::string block(16, 'x');
  std::string version_81 = raw.substr(0, raw.size() - 32);  // would decrypt but for the version
  version_81[0] = static_cast<char>(0x81);
  // Each case carries a correct HMAC, so only the structure can refuse it.
  for (const std::string& unsigned_raw : {
           header,                            // no ciphertext
           header + block.substr(0, 15),      // not a whole block
           header + block + "y",              // not a whole block
           version_81,                        // unknown version
           std::string(header.substr(0, 9)),  // cut inside the IV
       }) {
    expect_invalid(signed_token(unsigned_raw));
  }
}

TEST(Decrypt, PaddingIsChecked) {
  // A plaintext of one whole block encrypts to that block then a padding block; dropping the
  // padding block and re-signing leaves the plaintext's last byte to be read as padding.
  const auto last_block_as_padding = [](const std::string& block) {
    std::string raw = raw_of(encrypt_at(block, kKey, kTime, kIv));
    return signed_token(raw.substr(0, 25 + 16));
  };
  std::string valid(16, 'p');
  valid.replace(12, 4, 4, '\x04');
  EXPECT_EQ(decrypt(last_block_as_padding(valid), kKey), valid.substr(0, 12));
  EXPECT_EQ(decrypt(last_block_as_padding(std::string(16, '\x10')), kKey), "");
  std::string uneven = valid;
  uneven[12] = '\x03';
  for (const std::string& block :
       {std::string(15, 'p') + '\0', std::string(15, 'p') + '\x11', uneven}) {
    expect_invalid(last_block_as_padding(block));
  }
}

struct TtlCase {
  std::uint64_t timestamp;
  std::int64_t ttl;
  std::int64_t now;
  bool valid;
};

TEST(Decrypt, TtlAndClockSkewFollowTheReferenceBoundaries) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t kMaxTs = std::numeric_limits<std::uint64_t>::max();
  const TtlCase cases[] = {
      {1000, 60, 1060, true},     // age == ttl
      {1000, 60, 1061, false},    // one second too old
      {1000, 0, 1000, true},      // ttl 0 is a real limit
      {1000, 0, 1001, false},     //
      {1000, -1, 1000, false},    // a negative ttl expires everything
      {1060, 60, 1000, true},     // 60 s in the future is tolerated
      {1061, 60, 1000, false},    // 61 s is not
      {1061, kMax, 1000, false},  // even with a huge ttl
      {kMaxTs, kMax, kMax, false},
      {kMaxTs, kMax, kMin, false},
      {0, kMax, kMax, true},
      {0, kMin, kMin, false},
      {static_cast<std::uint64_t>(kMax) + 1, 1, kMax, true},  // ts beyond int64
  };
  for (const TtlCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timestamp << " " << c.ttl << " " << c.now);
    const std::string token = encrypt_at("t", kKey, c.timestamp, kIv);
    if (c.valid) {
      EXPECT_EQ(decrypt(token, kKey, c.ttl, c.now), "t");
    } else {
      expect_invalid(token, c.ttl, c.now);
    }
    EXPECT_EQ(decrypt(token, kKey), "t");  // no ttl, no judgement of time
  }
}

TEST(Decrypt, TtlWithoutNowUsesTheClock) {
  EXPECT_EQ(decrypt(encrypt("fresh", kKey), kKey, 60), "fresh");
  expect_invalid(encrypt_at("stale", kKey, 1000, kIv), 60);
}

TEST(Keys, MalformedKeysAreRefusedWithoutShowingThem) {
  const std::string good = kKey;
  std::string standard_alphabet = good;
  for (char& c : standard_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string noncanonical = good;
  noncanonical[42] = 'f';  // '4' with unused bits set
  std::string inner_space = good;
  inner_space[10] = ' ';
  const std::string kMalformed =
      "site definition key is malformed: expected 44 characters of URL-safe Base64 encoding 32 "
      "bytes";
  EXPECT_TRUE(siteshelper::core::is_well_formed_key(good));
  for (const std::string& key :
       {std::string(), good.substr(0, 43), good + "A", good.substr(0, 43) + "A", " " + good,
        standard_alphabet, noncanonical, inner_space, std::string(32, 'k'),
        good.substr(0, 40) + "AA==", std::string(43, '\0') + "="}) {
    SCOPED_TRACE(testing::PrintToString(key));
    // The message is fixed, so it cannot show any part of the key.
    EXPECT_THAT([&] { decrypt(sample_token(), key); }, ThrowsWhat<InvalidKey>(kMalformed));
    // The settings' check is the same parser: what it passes, decrypt accepts.
    EXPECT_FALSE(siteshelper::core::is_well_formed_key(key));
  }
  // decrypt() forgives a key file's final newline; the settings trim it before they check.
  EXPECT_FALSE(siteshelper::core::is_well_formed_key(good + "\n"));
  // The key is judged first, whatever the token.
  EXPECT_THAT([] { decrypt("%%%", "short"); }, ThrowsWhat<InvalidKey>(kMalformed));
  EXPECT_THAT([] { encrypt("x", "short"); }, ThrowsWhat<InvalidKey>(kMalformed));
}

TEST(Keys, KeyFileNewlineIsTolerated) {
  EXPECT_EQ(decrypt(sample_token(), std::string(kKey) + "\n"), decrypt(sample_token(), kKey));
}

// What can be told without the key is told; whatever needs the key gets one message.
TEST(InvalidTokens, MessagesSayWhichKindOfWrong) {
  const std::string token = sample_token();
  std::string version = token;
  version[0] = 'A';  // the version byte 0x80 encodes as 'g'
  std::string mac = token;
  mac[mac.size() - 5] = mac[mac.size() - 5] == 'A' ? 'B' : 'A';
  const std::string tail = "invalid token (wrong key or damaged file): ";
  const struct {
    const char* name;
    std::string text;
    std::string key;
    std::string message;
  } cases[] = {
      {"empty", "\n", kKey, tail + "not a token: the file is empty"},
      {"JSON", "{\"a\": {\"domain\": \"x\"}}", kKey,
       tail + "not a token: not URL-safe Base64 text (it looks like JSON text: a source file, "
              "not one sealed with the key)"},
      {"YAML", "books:\n  domain: https://books.example.org/\n", kKey,
       tail + "not a token: not URL-safe Base64 text (it looks like YAML text: a source file, "
              "not one sealed with the key)"},
      {"text", "hello there", kKey, tail + "not a token: not URL-safe Base64 text"},
      {"truncated", token.substr(0, token.size() - 7), kKey,
       tail + "a damaged or truncated token: not a token's length"},
      {"Base64 word", "hello", kKey, tail + "not a token: Base64 text, but not a token's length"},
      {"version byte", version, kKey,
       tail + "not a token: its first byte is not the version byte 0x80"},
      {"another key", token, sites_test::kOtherTestKey,
       tail + "the HMAC does not match: another key or a damaged file"},
      {"damaged body", mac, kKey, tail + "the HMAC does not match: another key or a damaged file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { decrypt(c.text, c.key); }, ThrowsWhat<InvalidToken>(c.message));
  }
}

TEST(Keys, WrongKeyIsAnInvalidToken) {
  expect_invalid(sample_token(), std::nullopt, std::nullopt, generate_key());
}

TEST(Keys, GeneratedKeysAreFreshAndUsable) {
  const std::string a = generate_key();
  const std::string b = generate_key();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(base64url::decode(a).value().size(), 32u);
  EXPECT_EQ(decrypt(encrypt("x", a), a), "x");
}

TEST(Encrypt, StampsTheTimeAndUsesAFreshIv) {
  const auto seconds = [] {
    using namespace std::chrono;
    return duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  };
  const std::int64_t before = seconds();
  const std::string a = raw_of(encrypt("same", kKey));
  const std::string b = raw_of(encrypt("same", kKey));
  const std::int64_t after = seconds();
  std::int64_t stamp = 0;
  for (std::size_t i = 1; i < 9; ++i) stamp = stamp << 8 | static_cast<unsigned char>(a[i]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_NE(a.substr(9, 16), b.substr(9, 16));
}

TEST(Decrypt, ConcurrentCallsAgree) {
  const std::string token = sample_token();
  const std::string expected = decrypt(token, kKey);
  std::vector<std::thread> threads;
  std::vector<int> matches(4, 0);
  for (std::size_t t = 0; t < matches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) matches[t] += decrypt(token, kKey) == expected;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int m : matches) EXPECT_EQ(m, 200);
}

// The reference implementation, when this machine has it.
class Pyca : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(SITES_PYTHON3).empty()) GTEST_SKIP() << "no python3";
    dir_ = std::filesystem::temp_directory_path() /
           ("security_test_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    write("run.py",
          "import sys\n"
          "from cryptography.fernet import Fernet\n"
          "f = Fernet(sys.argv[1].encode())\n"
          "data = open(sys.argv[3], 'rb').read()\n"
          "out = f.decrypt(data) if sys.argv[2] == 'decrypt' else f.encrypt(data)\n"
          "sys.stdout.buffer.write(out)\n");
    if (!run("encrypt", "").has_value()) GTEST_SKIP() << "python3 lacks cryptography";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Runs pyca's encrypt or decrypt on `input` under kKey; nullopt if it failed.
  std::optional<std::string> run(const std::string& mode, const std::string& input) {
    write("input", input);
    try {
      return sites_test::run_python(
          {(dir_ / "run.py").string(), kKey, mode, (dir_ / "input").string()});
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
  }

  std::filesystem::path dir_;
};

TEST_F(Pyca, TokensTravelBothWays) {
  std::string plaintext(70000, '\0');
  std::mt19937 rng(3);
  for (char& c : plaintext) c = static_cast<char>(rng());
  for (const std::string& p : {std::string(), std::string("hello"), plaintext}) {
    const std::optional<std::string> theirs = run("encrypt", p);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(decrypt(*theirs, kKey), p);
    EXPECT_EQ(run("decrypt", encrypt(p, kKey)), p);
  }
}

}  // namespace
}  // namespace siteshelper::core
