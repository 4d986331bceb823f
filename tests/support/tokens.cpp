/*
 * Turns Fernet tokens into raw bytes and back, and signs bytes of a test's choosing so that they
 * carry a matching HMAC.
 */
#include "tests/support/tokens.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <stdexcept>

#include "app/core/base64url.h"

namespace sites_test {

namespace base64url = siteshelper::core::base64url;

std::string raw_of(const std::string& token) {
  auto raw = base64url::decode(token);
  if (!raw) throw std::invalid_argument("not URL-safe Base64: " + token);
  return *raw;
}

std::string token_of(const std::string& raw) {
  return base64url::encode({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
}

std::string signed_token(const std::string& unsigned_raw, const std::string& key) {
  const std::string key_bytes = raw_of(key);  // signing key first, encryption key second
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The first 16 decoded bytes sign, so key must decode to at least that many. SHA-256 sets size
  // to 32, and those 32 bytes go on the end of the token.
  HMAC(EVP_sha256(), key_bytes.data(), 16,
       reinterpret_cast<const unsigned char*>(unsigned_raw.data()), unsigned_raw.size(), tag,
       &size);
  return token_of(unsigned_raw + std::string(reinterpret_cast<const char*>(tag), size));
}

}  // namespace sites_test
