// Detached Ed25519 signatures in minisign's file formats: the public key file, the
// signature file (FILE.minisig) and an unencrypted secret key file (as `minisign -G -W`
// writes one), so that `minisign -V` verifies what is signed here and what minisign signs
// is verified here. Ed25519 and BLAKE2b-512 come from OpenSSL.
//
// The signature covers BLAKE2b-512 of the file ("ED"; the older "Ed", over the file itself,
// is verified too); its trusted comment is signed with it (the global signature), so the
// words in it (serial=N, expires=...) are the signer's.
//
// Thread-safety: free functions without state.
#ifndef SITESHELPER_CORE_MINISIGN_H_
#define SITESHELPER_CORE_MINISIGN_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/utils/error.h"

namespace siteshelper::core {

// What is wrong with a key, a signature or a signed file; the message says which.
class SignatureError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The largest key or signature file read: minisign's own untrusted comments are at most
// 1024 bytes and its trusted comments 8192.
inline constexpr std::size_t kMaxMinisignFileBytes = 16384;
inline constexpr std::size_t kMaxTrustedCommentBytes = 8192;

using KeyId = std::array<std::uint8_t, 8>;

// The key id as minisign prints it: 16 upper-case hex digits, the bytes in reverse order.
std::string key_id_text(const KeyId& id);

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSecretKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED": over BLAKE2b-512 of the file; "Ed": over the file
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The file readers; each throws SignatureError naming what is malformed. A public key file
// is an untrusted comment line and the key line, or the key line alone (as `minisign -P`
// takes it).
MinisignPublicKey read_public_key(std::string_view text);
MinisignSignature read_signature(std::string_view text);
// An unencrypted secret key; a password-protected one is refused with how to make one
// without a password.
MinisignSecretKey read_secret_key(std::string_view text);

// Throws SignatureError unless `signature` is `key`'s over `data` and over its trusted
// comment.
void verify_signature(const MinisignSignature& signature, const MinisignPublicKey& key,
                      std::string_view data);

// A new key pair: the secret key file's text and the public key file's.
struct MinisignKeyFiles {
  std::string secret_file;
  std::string public_file;
};
MinisignKeyFiles generate_signing_key();

// The signature file of `data` ("ED") with `trusted_comment` (one line of at most
// kMaxTrustedCommentBytes, else InvalidArgument).
std::string sign_file(std::string_view data, const MinisignSecretKey& key,
                      std::string_view trusted_comment);

// The words of a trusted comment this system reads: serial=N and
// expires=YYYY-MM-DDTHH:MM:SSZ; other words are ignored. Throws SignatureError on a
// malformed or repeated one.
struct TrustedWords {
  std::optional<std::uint64_t> serial;
  std::optional<std::string> expires;
  std::optional<std::int64_t> expires_at;  // the expiry as Unix seconds
};
TrustedWords read_trusted_words(std::string_view trusted_comment);

}  // namespace siteshelper::core

#endif  // SITESHELPER_CORE_MINISIGN_H_
