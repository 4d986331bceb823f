/*
 * Reads, writes and checks minisign's Ed25519 key and signature files with OpenSSL's primitives.
 * Parsing goes from text to lines, to Base64, to raw bytes, whose length and algorithm letters are
 * checked before fields are copied from fixed offsets. In the other direction,
 * generate_signing_key makes the texts that read_secret_key and read_public_key take, and
 * sign_file makes the text that read_signature takes. Parsing proves nothing about the signer:
 * verify_signature must return before the trusted comment, or what read_trusted_words finds in it,
 * is relied on. Malformed or mismatching input throws SignatureError, and no state is kept between
 * calls.
 */
#include "app/core/minisign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/utils/string_utils.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::core {
namespace {

// The layouts of minisign's files (after Base64).
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
// Algorithm letters, key id, Ed25519 signature: 74 bytes, which is 100 characters of Base64.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
// Algorithm, KDF, checksum algorithm, salt, two limits; then key id, secret key, checksum.
constexpr std::size_t kSecretHeaderBytes = 2 + 2 + 2 + 32 + 8 + 8;
// The header takes 54 bytes, so the key id starts at 54, the 64-byte secret key at 62 and the
// checksum at 126, 158 bytes in all. The secret key is itself two halves: the 32-byte seed, then
// the public key.
constexpr std::size_t kSecretKeyBytes = kSecretHeaderBytes + 8 + 64 + 32;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// These deleters let unique_ptr release the OpenSSL objects on every way out of a function, throws
// included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// `what` names the file or part at fault and becomes the message's prefix. Being noreturn, it lets
// callers go straight on to use the value they have just checked.
[[noreturn]] void fail(std::string_view what, std::string_view why) {
  throw SignatureError(std::string(what) + ": " + std::string(why));
}

// Standard Base64 with padding, one accepted text per value: what encodes back to the text.
std::string base64_encode(const std::uint8_t* data, std::size_t n) {
  // Each started group of 3 bytes gives 4 characters: 74 bytes make 25 groups, so 100 characters.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator and
  // needs no extra room.
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  return out;
}

std::vector<std::uint8_t> base64_decode(std::string_view text, std::string_view what) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > kMaxMinisignFileBytes) {
    fail(what, "not Base64 of the expected length");
  }
  // EVP_DecodeBlock trims white space around its input by itself, so the alphabet is checked first
  // to keep such text from being accepted.
  for (const char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!(alnum || c == '+' || c == '/' || c == '=')) {
      fail(what, "not Base64 text");
    }
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) fail(what, "not Base64 text");
  // EVP_DecodeBlock counts 3 bytes for every 4 characters, padding included. "QUI=" comes back as
  // 3 bytes of which 2 are real, so one is taken off for each '='.
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  // Encoding again refuses a second spelling of the same bytes: "QUJ=" differs from "QUI=" only in
  // bits that decoding drops, and would otherwise give the same two bytes. It also catches a '='
  // in a wrong place.
  if (base64_encode(out.data(), out.size()) != text) fail(what, "not Base64 text");
  return out;
}

// The lines of a file: "\n"-separated, a last newline optional.
std::vector<std::string_view> lines_of(std::string_view text, std::string_view what) {
  if (text.size() > kMaxMinisignFileBytes) fail(what, "too large");
  // Only one final newline is dropped, so a further blank line at the end counts as a line and
  // upsets the callers' line counts. Empty text gives one empty line. The views returned point
  // into the caller's text, which must outlive them.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Files with CRLF line ends read the same; the '\r' never becomes part of a trusted comment,
    // whose exact bytes are signed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The Base64 line of a key file: after its untrusted comment line, or alone.
std::string_view key_line(std::string_view text, std::string_view what) {
  const std::vector<std::string_view> lines = lines_of(text, what);
  if (lines.size() == 1) return lines[0];
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    fail(what, "expected an \"untrusted comment:\" line and a key line");
  }
  return lines[1];
}

// Digest of the whole data, which prehashed signatures sign in place of the data itself.
// verify_signature and sign_file both take it from here.
std::array<std::uint8_t, 64> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size()) {
    throw RuntimeError("BLAKE2b-512 failed in OpenSSL");
  }
  return digest;
}

// `signature` must point to 64 bytes. A signature that does not match gives false, leaving the
// message to the caller; only a failure to set up the key or context throws.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                    std::string_view message) {
  const Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  const MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) throw RuntimeError("cannot set up Ed25519 in OpenSSL");
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it. For the same reason the message goes in with one call, not in pieces.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::array<std::uint8_t, 64> ed25519_sign(const std::array<std::uint8_t, 32>& seed,
                                          std::string_view message) {
  const Pkey pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  const MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature{};
  // Goes in as the room available and comes back as the length written, hence the check after
  // signing.
  std::size_t size = signature.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != signature.size()) {
    throw RuntimeError("Ed25519 signing failed in OpenSSL");
  }
  return signature;
}

// The public half of `seed`.
std::array<std::uint8_t, 32> public_of(const std::array<std::uint8_t, 32>& seed) {
  const Pkey pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::array<std::uint8_t, 32> key{};
  std::size_t size = key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &size) != 1 ||
      size != key.size()) {
    throw RuntimeError("Ed25519 key derivation failed in OpenSSL");
  }
  return key;
}

// The bytes the global signature covers: the 64 raw signature bytes, then the comment without its
// "trusted comment: " prefix. Signing and verifying both build them here, so the two cannot drift
// apart.
std::string signed_part(const std::array<std::uint8_t, 64>& signature,
                        std::string_view trusted_comment) {
  std::string message(reinterpret_cast<const char*>(signature.data()), signature.size());
  message.append(trusted_comment);
  return message;
}

// "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds; none when it is not one, or not a real time.
std::optional<std::int64_t> utc_seconds(std::string_view text) {
  // A 'd' stands for any digit; every other character must appear as it is. Once the loop has
  // passed, number() can only meet digits.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  // struct tm counts years from 1900 and months from 0, so 2024-02 becomes year 124, month 1.
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  // timegm() rewrites its argument into a normal date, so the fields as given are kept for
  // comparison: 2024-02-30 comes back as 1 March, its month differs, and the text is refused.
  // Unlike mktime(), it reads the fields as UTC whatever the local time zone.
  const std::tm given = tm;
  const std::time_t t = ::timegm(&tm);
  // timegm() moves a 31st of April or a 25th hour on: refuse what it had to move.
  if (tm.tm_year != given.tm_year || tm.tm_mon != given.tm_mon || tm.tm_mday != given.tm_mday ||
      tm.tm_hour != given.tm_hour || tm.tm_min != given.tm_min || tm.tm_sec != given.tm_sec) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

}  // namespace

// Walks the bytes from last to first, two hex digits each: an id stored as 01 02 03 04 05 06 07 08
// prints as 0807060504030201.
std::string key_id_text(const KeyId& id) {
  // minisign prints the id as a little-endian number.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    text.push_back(kHex[*it >> 4]);
    text.push_back(kHex[*it & 15]);
  }
  return text;
}

// Accepts the two-line file or the bare Base64 line. The length is checked before any byte is
// indexed; the id then lies at offset 2 and the key at 10.
MinisignPublicKey read_public_key(std::string_view text) {
  constexpr std::string_view what = "public key";
  const std::vector<std::uint8_t> raw = base64_decode(key_line(text, what), what);
  if (raw.size() != kPublicKeyBytes) fail(what, "not a minisign public key (wrong length)");
  if (raw[0] != 'E' || raw[1] != 'd') fail(what, "not an Ed25519 minisign public key");
  MinisignPublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

// Checks the form of the four lines only; neither signature is verified here. The text of the
// untrusted comment is dropped, since no signature covers it.
MinisignSignature read_signature(std::string_view text) {
  constexpr std::string_view what = "signature file";
  const std::vector<std::string_view> lines = lines_of(text, what);
  if (lines.size() != 4) fail(what, "expected 4 lines, found " + std::to_string(lines.size()));
  if (!lines[0].starts_with(kUntrusted)) {
    fail(what, "line 1 does not start with \"untrusted comment: \"");
  }
  const std::vector<std::uint8_t> raw = base64_decode(lines[1], "signature file line 2");
  if (raw.size() != kSignatureBytes) fail(what, "line 2 is not a signature (wrong length)");
  MinisignSignature signature;
  // The second letter's case tells what was signed: 'D' the BLAKE2b-512 digest of the file, 'd'
  // the file's own bytes. verify_signature chooses its path by this flag.
  if (raw[0] == 'E' && raw[1] == 'D') {
    signature.prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    signature.prehashed = false;
  } else {
    fail(what, "line 2 names an unknown signature algorithm");
  }
  std::copy_n(raw.begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, signature.signature.begin());
  if (!lines[2].starts_with(kTrusted)) {
    fail(what, "line 3 does not start with \"trusted comment: \"");
  }
  // Kept byte for byte after the prefix, spaces included, because the global signature is checked
  // over exactly this text.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (signature.trusted_comment.size() > kMaxTrustedCommentBytes) {
    fail(what, "the trusted comment is longer than " + std::to_string(kMaxTrustedCommentBytes) +
                   " bytes");
  }
  const std::vector<std::uint8_t> global = base64_decode(lines[3], "signature file line 4");
  if (global.size() != 64) fail(what, "line 4 is not a signature (wrong length)");
  std::copy(global.begin(), global.end(), signature.global_signature.begin());
  return signature;
}

// Takes only keys stored without a password. The result holds the raw seed, so whoever receives it
// has the secret in memory.
MinisignSecretKey read_secret_key(std::string_view text) {
  constexpr std::string_view what = "secret key";
  std::vector<std::uint8_t> raw = base64_decode(key_line(text, what), what);
  if (raw.size() != kSecretKeyBytes) fail(what, "not a minisign secret key (wrong length)");
  if (raw[0] != 'E' || raw[1] != 'd') fail(what, "not an Ed25519 minisign secret key");
  // These two bytes name the KDF, and zero means none. With any other value the key bytes are not
  // the plain seed, so reading stops here, wiping the buffer before fail() throws.
  if (raw[2] != 0 || raw[3] != 0) {
    OPENSSL_cleanse(raw.data(), raw.size());
    fail(what,
         "it is protected by a password, which is not supported; make a key without one "
         "(sitesctl keygen --signing, or minisign -G -W)");
  }
  MinisignSecretKey key;
  std::copy_n(raw.begin() + kSecretHeaderBytes, 8, key.key_id.begin());
  std::copy_n(raw.begin() + kSecretHeaderBytes + 8, 32, key.seed.begin());
  // 40 is the 8-byte key id plus the 32-byte seed, which puts this at the second half of the
  // secret key, byte 94. The checksum behind it is not read.
  std::copy_n(raw.begin() + kSecretHeaderBytes + 40, 32, key.public_key.begin());
  OPENSSL_cleanse(raw.data(), raw.size());
  // Its two halves must belong together: a damaged key would sign what no one verifies.
  if (public_of(key.seed) != key.public_key) fail(what, "damaged (its halves do not match)");
  return key;
}

// Returns normally only when the key id, the data's signature and the trusted comment's signature
// all hold; otherwise it throws. `data` must be the whole file as it was signed.
void verify_signature(const MinisignSignature& signature, const MinisignPublicKey& key,
                      std::string_view data) {
  // Compared first so that choosing the wrong key is reported as such, with both ids, rather than
  // as a changed file.
  if (signature.key_id != key.key_id) {
    fail("signature", "made with key " + key_id_text(signature.key_id) + ", not with key " +
                          key_id_text(key.key_id));
  }
  bool good = false;
  if (signature.prehashed) {
    const std::array<std::uint8_t, 64> digest = blake2b512(data);
    good = ed25519_verify(
        key.key, signature.signature.data(),
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  } else {
    good = ed25519_verify(key.key, signature.signature.data(), data);
  }
  if (!good) fail("signature", "does not match the file (the file or the signature was changed)");
  // The first signature says nothing about the comment. This one covers that signature and the
  // comment together, so a genuine comment moved over from another file's signature fails as well.
  if (!ed25519_verify(key.key, signature.global_signature.data(),
                      signed_part(signature.signature, signature.trusted_comment))) {
    fail("signature", "its trusted comment was changed");
  }
}

// Makes a fresh key pair and returns it as the text of two files; writing them is left to the
// caller. The key id is random too, not derived from the key, and only serves to match signatures
// with keys.
MinisignKeyFiles generate_signing_key() {
  MinisignSecretKey key;
  if (RAND_bytes(key.seed.data(), static_cast<int>(key.seed.size())) != 1 ||
      RAND_bytes(key.key_id.data(), static_cast<int>(key.key_id.size())) != 1) {
    throw RuntimeError("no random bytes from OpenSSL");
  }
  key.public_key = public_of(key.seed);
  // Starting from zeros leaves the KDF bytes at 0, the value read_secret_key insists on, and the
  // salt and limits empty.
  std::vector<std::uint8_t> secret(kSecretKeyBytes, 0);
  // No KDF: the key is stored as it is, like `minisign -G -W`, checksum left zero as it leaves
  // it.
  secret[0] = 'E';
  secret[1] = 'd';
  secret[4] = 'B';
  secret[5] = '2';
  std::copy(key.key_id.begin(), key.key_id.end(), secret.begin() + kSecretHeaderBytes);
  std::copy(key.seed.begin(), key.seed.end(), secret.begin() + kSecretHeaderBytes + 8);
  std::copy(key.public_key.begin(), key.public_key.end(), secret.begin() + kSecretHeaderBytes + 40);
  // Letters, id and key in the order read_public_key expects, 42 bytes. The same id goes into both
  // files, so signatures made with one name the other.
  std::vector<std::uint8_t> pub = {'E', 'd'};
  pub.insert(pub.end(), key.key_id.begin(), key.key_id.end());
  pub.insert(pub.end(), key.public_key.begin(), key.public_key.end());
  MinisignKeyFiles files;
  files.secret_file = std::string(kUntrusted) + "sitesctl secret key (no password)\n" +
                      base64_encode(secret.data(), secret.size()) + "\n";
  files.public_file = std::string(kUntrusted) + "minisign public key " + key_id_text(key.key_id) +
                      "\n" + base64_encode(pub.data(), pub.size()) + "\n";
  // Wipes the raw copies of the seed before their memory is released. The returned secret_file
  // still carries it as Base64, for the caller to guard.
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(key.seed.data(), key.seed.size());
  return files;
}

// Returns the four-line signature file for `data`. Nothing is added to the trusted comment, so a
// serial or expiry must already be in it.
std::string sign_file(std::string_view data, const MinisignSecretKey& key,
                      std::string_view trusted_comment) {
  // A line break inside the comment would add a line to the file, and read_signature takes exactly
  // four. The length limit is the one read_signature applies, so a file written here is not
  // refused there for its comment.
  if (trusted_comment.find_first_of("\r\n") != std::string_view::npos ||
      trusted_comment.size() > kMaxTrustedCommentBytes) {
    throw InvalidArgument("a trusted comment is one line of at most " +
                          std::to_string(kMaxTrustedCommentBytes) + " bytes");
  }
  const std::array<std::uint8_t, 64> digest = blake2b512(data);
  const std::array<std::uint8_t, 64> signature = ed25519_sign(
      key.seed, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // Must come second, since it signs the first signature's bytes together with the comment.
  const std::array<std::uint8_t, 64> global =
      ed25519_sign(key.seed, signed_part(signature, trusted_comment));
  // 'E','D' records that the digest was signed, which is the only form written here, although
  // read_signature takes both.
  std::vector<std::uint8_t> line = {'E', 'D'};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  return std::string(kUntrusted) + "signature from sitesctl secret key\n" +
         base64_encode(line.data(), line.size()) + "\n" + std::string(kTrusted) +
         std::string(trusted_comment) + "\n" + base64_encode(global.data(), global.size()) + "\n";
}

// Picks serial= and expires= out of the space-separated words; any other word is passed over, as
// are the empty ones between double spaces. Both are optional and stay unset when absent. An
// expiry is parsed but not compared with the clock.
TrustedWords read_trusted_words(std::string_view comment) {
  TrustedWords words;
  constexpr std::string_view what = "trusted comment";
  while (!comment.empty()) {
    const std::size_t end = comment.find(' ');
    const std::string_view word = comment.substr(0, end);
    comment = end == std::string_view::npos ? std::string_view() : comment.substr(end + 1);
    if (word.starts_with("serial=")) {
      const std::string_view digits = word.substr(7);
      const std::optional<std::int64_t> n = utils::read_decimal_int64(digits);
      // A repeated word is refused rather than letting the first or last one win, so a comment
      // cannot carry two differing serials.
      if (words.serial) fail(what, "serial= is given twice");
      if (!n || *n < 0 || digits.empty() || digits.front() == '+') {
        fail(what, "serial= takes a whole number 0 or more, not " + utils::quoted_text(digits));
      }
      // The value is known not to be negative here, so the cast keeps it. The largest serial is
      // that of a signed 64-bit number, 9223372036854775807.
      words.serial = static_cast<std::uint64_t>(*n);
    } else if (word.starts_with("expires=")) {
      const std::string_view text = word.substr(8);
      if (words.expires) fail(what, "expires= is given twice");
      // The time is kept in two forms, Unix seconds here and the text as written below. A text
      // such as 2030-01-01 without a time of day gives no value and is refused.
      words.expires_at = utc_seconds(text);
      if (!words.expires_at) {
        fail(what, "expires= takes a time YYYY-MM-DDTHH:MM:SSZ, not " + utils::quoted_text(text));
      }
      words.expires = std::string(text);
    }
  }
  return words;
}

}  // namespace siteshelper::core
