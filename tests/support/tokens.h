// Building Fernet tokens by hand, to reach the checks a real token never fails.
#ifndef TESTS_SUPPORT_TOKENS_H_
#define TESTS_SUPPORT_TOKENS_H_

#include <string>

#include "tests/support/keys.h"

namespace sites_test {

// A token's decoded bytes (version, time, IV, ciphertext, HMAC), and back.
std::string raw_of(const std::string& token);
std::string token_of(const std::string& raw);

// The token of `unsigned_raw` (anything: a token's bytes without their HMAC) with a correct
// HMAC under `key` appended, so that decryption gets past the HMAC to the checks behind it.
std::string signed_token(const std::string& unsigned_raw, const std::string& key = kTestKey);

}  // namespace sites_test

#endif  // TESTS_SUPPORT_TOKENS_H_
