// Fuzzes token decryption. The first byte picks what the rest is:
//   0: token text, opened with a fixed key;
//   1: 16 bytes of ttl and now, then token text;
//   2: 44 bytes of key text, then token text;
//   3: decoded token bytes without their HMAC: they are signed and encoded here, so the checks
//      behind the HMAC (structure, cipher, padding) see arbitrary input;
//   other: a plaintext that must survive encrypt then decrypt.
// Only InvalidToken and InvalidKey may come out of decrypt; anything else is a finding, and
// so is any difference between decrypt and decrypt_in_place.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/base64url.h"
#include "app/core/security.h"

namespace {

constexpr char kKey[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr std::size_t kKeyText = 44;

std::int64_t read_int64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<std::int64_t>(v);
}

void try_decrypt(std::string_view token, std::string_view key,
                 std::optional<std::int64_t> ttl = std::nullopt,
                 std::optional<std::int64_t> now = std::nullopt) {
  // Opened over a view and over its own buffer: both must give the same plaintext or refuse.
  std::optional<std::string> over_view;
  std::optional<std::string> over_buffer;
  try {
    over_view = siteshelper::core::decrypt(token, key, ttl, now);
  } catch (const siteshelper::core::InvalidToken&) {
  } catch (const siteshelper::core::InvalidKey&) {
  }
  try {
    over_buffer = siteshelper::core::decrypt_in_place(std::string(token), key, ttl, now);
  } catch (const siteshelper::core::InvalidToken&) {
  } catch (const siteshelper::core::InvalidKey&) {
  }
  if (over_view != over_buffer) std::abort();
}

std::string signed_token(std::string_view unsigned_raw) {
  const std::string key = siteshelper::core::base64url::decode(kKey).value();
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), 16, reinterpret_cast<const unsigned char*>(unsigned_raw.data()),
       unsigned_raw.size(), tag, &size);
  std::string raw(unsigned_raw);
  raw.append(reinterpret_cast<const char*>(tag), size);
  return siteshelper::core::base64url::encode(
      {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0:
      try_decrypt(rest, kKey);
      break;
    case 1:
      if (rest.size() < 16) return 0;
      try_decrypt(rest.substr(16), kKey, read_int64(data + 1), read_int64(data + 9));
      break;
    case 2:
      if (rest.size() < kKeyText) return 0;
      try_decrypt(rest.substr(kKeyText), rest.substr(0, kKeyText));
      break;
    case 3:
      try_decrypt(signed_token(rest), kKey);
      break;
    default: {
      const std::string token = siteshelper::core::encrypt(rest, kKey);
      if (siteshelper::core::decrypt(token, kKey) != rest) std::abort();
      if (siteshelper::core::decrypt_in_place(token, kKey) != rest) std::abort();
      break;
    }
  }
  return 0;
}
