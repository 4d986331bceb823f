#include "app/core/base64url.h"

#include <gtest/gtest.h>

#include <random>

namespace siteshelper::core::base64url {
namespace {

std::string encode_string(const std::string& s) {
  return encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(Base64Url, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(11);
  for (std::size_t n = 0; n < 200; ++n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string text = encode_string(bytes);
    EXPECT_EQ(text.size(), encoded_size(n));
    EXPECT_EQ(decoded_size(text), n);
    EXPECT_EQ(decode(text), bytes) << text;
  }
  std::string all(256, '\0');
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i);
  EXPECT_EQ(decode(encode_string(all)), all);
}

// Every byte value in every position of a long text (the bulk decoder works on blocks of
// several quanta), checked against a decoder written out bit by bit.
TEST(Base64Url, EveryByteInEveryPositionOfABlock) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string base(4 * 24, 'A');  // 72 zero bytes
  for (std::size_t position = 0; position < 4 * 20; ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = base;
      text[position] = static_cast<char>(byte);
      const std::size_t value = kAlphabet.find(static_cast<char>(byte));
      const std::optional<std::string> decoded = decode(text);
      if (value == std::string_view::npos) {
        EXPECT_EQ(decoded, std::nullopt) << position << " " << byte;
        continue;
      }
      std::string expected(72, '\0');
      for (std::size_t bit = 0; bit < 6; ++bit) {
        if ((value >> (5 - bit) & 1) == 0) continue;
        const std::size_t at = position * 6 + bit;
        expected[at / 8] = static_cast<char>(expected[at / 8] | 0x80 >> at % 8);
      }
      EXPECT_EQ(decoded, expected) << position << " " << byte;
    }
  }
}

TEST(Base64Url, KnownText) {
  EXPECT_EQ(encode_string("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(encode_string("ab"), "YWI=");
  EXPECT_EQ(encode_string("a"), "YQ==");
  EXPECT_EQ(decode("-_-_"), "\xfb\xff\xbf");
}

TEST(Base64Url, RefusesAnythingButTheOneCanonicalForm) {
  for (const char* text : {
           "YWI",       // unpadded
           "YQ",        // unpadded
           "YWI==",     // extra padding
           "YQ===",     // extra padding
           "Y===",      // padding too long
           "====",      // padding only
           "YW=I",      // padding inside the last quantum
           "YQ==YWJj",  // padding before the end
           "YWJ+",      // standard alphabet
           "YWJ/",      // standard alphabet
           "YW J",      // whitespace
           "YWJj\n",    // whitespace (callers trim it)
           "YWJ%",      // not base64
           "YWJ=",      // unused bits set: 'J' ends in 01
           "YR==",      // unused bits set
       }) {
    EXPECT_EQ(decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(decode(std::string("YW\0j", 4)), std::nullopt);
  EXPECT_EQ(decode(std::string("YWJ\x80", 4)), std::nullopt);
}

}  // namespace
}  // namespace siteshelper::core::base64url
