#include "app/core/base64url.h"

#include <gtest/gtest.h>

#include <random>

namespace app::core::base64url {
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
}  // namespace app::core::base64url
