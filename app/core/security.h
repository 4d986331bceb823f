// Authenticated encryption of host files: the Fernet token format (version 0x80), on
// OpenSSL libcrypto.
//
// A key is 44 characters of URL-safe Base64 text encoding 32 bytes: the first 16 bytes sign
// (HMAC-SHA256), the last 16 encrypt (AES-128-CBC). A token is the URL-safe Base64 text of
// version, timestamp, IV, ciphertext and HMAC; the HMAC is checked in constant time before
// anything is decrypted.
//
// Token and key text are decoded strictly: only the URL-safe alphabet, '=' padding that
// closes the text, and zero unused bits in the last character. Trailing ASCII whitespace is
// ignored (files often end with a newline); any other deviation makes the token invalid (or
// the key malformed), so a token has exactly one accepted text form.
//
// All functions are safe to call from several threads at once.
#ifndef SITESHELPER_CORE_SECURITY_H_
#define SITESHELPER_CORE_SECURITY_H_

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/utils/error.h"
#include "app/utils/export.h"

namespace siteshelper::core {

// The token cannot be opened: wrong key, damaged or truncated file, bad encoding, or (with
// a ttl) too old or from the future. Every message starts "invalid token (wrong key or
// damaged file)". What anyone can see without the key is told apart after it (not a token
// at all, with a hint when the text looks like JSON or YAML; a wrong version byte; a
// timestamp outside the ttl); every check that needs the key (the HMAC, then the padding)
// gets one and the same message, so the error tells an attacker nothing about which failed.
class SITESHELPER_EXPORT InvalidToken : public RuntimeError {
 public:
  enum class Reason { kNotAToken, kVersion, kTimestamp, kMac };
  explicit InvalidToken(Reason reason = Reason::kMac, std::string_view text = {});
  // `cause` met where `where` says (such as a file), opened with the key from `key_source`
  // (Settings::key_source; none when empty): the same reason, the message
  // "<where>: <cause's message>; key from <key_source>".
  InvalidToken(const InvalidToken& cause, std::string_view where, std::string_view key_source);
  Reason reason() const noexcept { return reason_; }
  // The message without the place and the key's source: what a caller that names them its
  // own way repeats.
  const std::string& token_message() const noexcept { return token_message_; }

 private:
  Reason reason_;
  std::string token_message_;
};

// The key text is not 44 characters of URL-safe Base64 encoding 32 bytes. The message never
// contains the key.
class SITESHELPER_EXPORT InvalidKey : public InvalidArgument {
 public:
  InvalidKey();
};

// The 16-byte AES-CBC initialisation vector of a token.
using TokenIv = std::array<std::uint8_t, 16>;

// Opens the token `data` with `key` (the bytes of the key text) and returns the plaintext,
// which may be empty. With a `ttl` in seconds, a token whose timestamp is more than `ttl`
// seconds before `now`, or more than 60 seconds after it, is invalid; `now` (Unix seconds)
// defaults to the current time and is only read when a ttl is given. Without a ttl no clock
// is read and the timestamp is not judged.
// Throws InvalidKey for a malformed key and InvalidToken for any invalid token.
SITESHELPER_EXPORT std::string decrypt(std::string_view data, std::string_view key,
                                       std::optional<std::int64_t> ttl = std::nullopt,
                                       std::optional<std::int64_t> now = std::nullopt);

// As decrypt, consuming the token's buffer: the text is decoded and decrypted over itself
// and the plaintext is returned in the same storage, so opening a large file needs no second
// buffer of its size. The same checks, in the same order, with the same errors.
SITESHELPER_EXPORT std::string decrypt_in_place(std::string token, std::string_view key,
                                                std::optional<std::int64_t> ttl = std::nullopt,
                                                std::optional<std::int64_t> now = std::nullopt);

// Seals `plaintext` under `key` with the current time and a fresh random IV from the OS
// generator; returns the token text ('=' padded, no trailing newline).
// Throws InvalidKey, or std::runtime_error if the random generator fails.
SITESHELPER_EXPORT std::string encrypt(std::string_view plaintext, std::string_view key);

// As encrypt, with the timestamp and IV given: reproducible tokens for tests and known-answer
// checks. An IV must never be used twice with the same key; everything else calls encrypt.
SITESHELPER_EXPORT std::string encrypt_at(std::string_view plaintext, std::string_view key,
                                          std::uint64_t timestamp, const TokenIv& iv);

// A new random key as its 44-character text.
SITESHELPER_EXPORT std::string generate_key();

}  // namespace siteshelper::core

#endif  // SITESHELPER_CORE_SECURITY_H_
