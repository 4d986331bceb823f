#include "app/core/security.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "app/core/base64url.h"
#include "app/core/config.h"
#include "app/utils/huge_pages.h"

namespace siteshelper::core {
namespace {

// Key layout: signing key, then encryption key.
constexpr std::size_t kKeyTextSize = 44;
constexpr std::size_t kSigningKeySize = 16;
constexpr std::size_t kEncryptionKeySize = 16;
constexpr std::size_t kKeySize = kSigningKeySize + kEncryptionKeySize;

// Token layout: version, timestamp, IV, ciphertext, HMAC.
constexpr std::uint8_t kVersion = 0x80;
constexpr std::size_t kTimestampOffset = 1;
constexpr std::size_t kTimestampSize = 8;
constexpr std::size_t kIvOffset = kTimestampOffset + kTimestampSize;
constexpr std::size_t kHeaderSize = kIvOffset + std::tuple_size_v<TokenIv>;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kMinTokenSize = kHeaderSize + kBlockSize + kMacSize;
constexpr std::int64_t kMaxClockSkew = 60;

// The header is decoded on its own, from the quanta that cover it (27 bytes); the two bytes
// past it are the start of the ciphertext.
constexpr std::size_t kHeadQuanta =
    (kHeaderSize + base64url::kQuantumBytes - 1) / base64url::kQuantumBytes;
constexpr std::size_t kHeadBytes = kHeadQuanta * base64url::kQuantumBytes;

// Base64 is decoded in chunks of this many quanta (24 KiB of output) and each chunk is
// hashed while it is still in the L1/L2 cache, so the token's bytes travel through memory
// once for decoding and hashing together.
constexpr std::size_t kChunkQuanta = 8192;
// OpenSSL's cipher update calls take an int length; larger inputs go in pieces of this many
// bytes (a multiple of the block size).
constexpr std::size_t kMaxCipherUpdate = std::size_t{1} << 30;

// A zeroed buffer of `size` bytes; a large one is fresh memory on every call, so it asks
// for huge pages.
std::string make_buffer(std::size_t size) {
  std::string buffer;
  if (size >= utils::kHugePageBufferSize) {
    buffer.reserve(size);
    utils::advise_huge_pages(buffer.data(), size);
  }
  buffer.resize(size);
  return buffer;
}

// Hands the whole pages of a large buffer past its contents (and terminator) back to the
// kernel, so that a buffer cut short after use holds no more memory than it shows; those
// pages read as zeros if the buffer grows into them again.
void release_tail(std::string& buffer) {
#if defined(__linux__) && defined(MADV_DONTNEED)
  if (buffer.capacity() < utils::kHugePageBufferSize) return;
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + buffer.size() + 1 + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + buffer.capacity() + 1) & ~(page - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): page-aligned address inside the buffer
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
  (void)buffer;
#endif
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_trailing_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The value of a key character plus one, or 0 if it is not in the alphabet. Computed with
// masks instead of a table or branches, because the key is secret and a table indexed by it
// would leave a cache-timing trace.
std::int32_t secret_sextet_plus_one(std::uint8_t c) {
  const std::int32_t x = c;
  // -1 (all bits) when lo <= x <= hi, else 0.
  const auto in = [x](std::int32_t lo, std::int32_t hi) {
    return ((lo - 1 - x) & (x - hi - 1)) >> 8;
  };
  return (in('A', 'Z') & (x - 'A' + 1)) | (in('a', 'z') & (x - 'a' + 27)) |
         (in('0', '9') & (x - '0' + 53)) | (in('-', '-') & 63) | (in('_', '_') & 64);
}

// The 32 key bytes, wiped when they go out of scope.
class Key {
 public:
  explicit Key(std::string_view text) {
    text = trim_trailing_space(text);
    if (text.size() != kKeyTextSize || text.back() != '=') throw InvalidKey();
    std::int32_t bad = 0;
    std::uint32_t acc = 0;
    std::size_t bits = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < kKeyTextSize; ++i) {
      const std::int32_t v = secret_sextet_plus_one(static_cast<std::uint8_t>(text[i]));
      bad |= (v - 1) >> 31;
      acc = acc << 6 | (static_cast<std::uint32_t>(v - 1) & 0x3F);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes_[n++] = static_cast<std::uint8_t>(acc >> bits);
      }
    }
    bad |= static_cast<std::int32_t>(acc & ((1u << bits) - 1));  // non-zero unused bits
    OPENSSL_cleanse(&acc, sizeof acc);
    if (bad != 0) {
      OPENSSL_cleanse(bytes_.data(), bytes_.size());
      throw InvalidKey();
    }
  }
  ~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  const std::uint8_t* signing() const { return bytes_.data(); }
  const std::uint8_t* encryption() const { return bytes_.data() + kSigningKeySize; }

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

[[noreturn]] void openssl_failure(const char* what) {
  throw RuntimeError(std::string("OpenSSL failure: ") + what);
}

// The algorithms are fetched once: a fetch per call is a locked lookup that costs more than
// the cryptography of a small token.
class Algorithms {
 public:
  Algorithms()
      : aes_(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)),
        hmac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    if (aes_ == nullptr || hmac_ == nullptr) {
      release();
      openssl_failure("AES-128-CBC or HMAC is not available");
    }
  }
  ~Algorithms() { release(); }
  Algorithms(const Algorithms&) = delete;
  Algorithms& operator=(const Algorithms&) = delete;

  const EVP_CIPHER* aes() const { return aes_; }
  EVP_MAC* hmac() const { return hmac_; }

 private:
  void release() {
    EVP_CIPHER_free(aes_);
    EVP_MAC_free(hmac_);
  }
  EVP_CIPHER* aes_;
  EVP_MAC* hmac_;
};

const Algorithms& algorithms() {
  static const Algorithms instance;
  return instance;
}

class HmacSha256 {
 public:
  explicit HmacSha256(const std::uint8_t* signing_key)
      : ctx_(EVP_MAC_CTX_new(algorithms().hmac())) {
    static char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx_ || EVP_MAC_init(ctx_.get(), signing_key, kSigningKeySize, params) != 1) {
      openssl_failure("HMAC-SHA256 initialisation");
    }
  }
  void update(const std::uint8_t* data, std::size_t size) {
    if (EVP_MAC_update(ctx_.get(), data, size) != 1) openssl_failure("HMAC-SHA256 update");
  }
  std::array<std::uint8_t, kMacSize> finish() {
    std::array<std::uint8_t, kMacSize> tag{};
    std::size_t size = 0;
    if (EVP_MAC_final(ctx_.get(), tag.data(), &size, tag.size()) != 1 || size != kMacSize) {
      openssl_failure("HMAC-SHA256 final");
    }
    return tag;
  }

 private:
  struct Free {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MAC_CTX, Free> ctx_;
};

enum class Direction { kDecrypt = 0, kEncrypt = 1 };

// AES-128-CBC without padding (it is added and checked here), working in place.
class Aes128Cbc {
 public:
  Aes128Cbc(Direction direction, const std::uint8_t* key, const std::uint8_t* iv)
      : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ ||
        EVP_CipherInit_ex2(ctx_.get(), algorithms().aes(), key, iv, static_cast<int>(direction),
                           nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
      openssl_failure("AES-128-CBC initialisation");
    }
  }
  // REQUIRES: size is a multiple of the block size.
  void run_in_place(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const std::size_t piece = std::min(size, kMaxCipherUpdate);
      int written = 0;
      if (EVP_CipherUpdate(ctx_.get(), data, &written, data, static_cast<int>(piece)) != 1 ||
          static_cast<std::size_t>(written) != piece) {
        openssl_failure("AES-128-CBC update");
      }
      data += piece;
      size -= piece;
    }
  }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

std::int64_t current_time() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  return duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kTimestampSize; ++i) v = v << 8 | p[i];
  return v;
}

void write_be64(std::uint64_t v, std::uint8_t* p) {
  for (std::size_t i = kTimestampSize; i-- > 0; v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// The timestamp is attacker-chosen up to 2^64 - 1 and ttl may be negative, so the sums are
// taken in 128 bits where none can overflow.
bool timestamp_acceptable(std::uint64_t timestamp, std::int64_t ttl, std::int64_t now) {
  __extension__ using Wide = __int128;
  const Wide ts = timestamp;
  const bool expired = ts + ttl < now;
  const bool from_future = Wide{now} + kMaxClockSkew < ts;
  return !expired && !from_future;
}

// Decodes the token text after the header into `body` (ciphertext then HMAC), feeding the
// ciphertext to `mac` chunk by chunk. False if the text is not strict base64url.
bool decode_and_hash_body(std::string_view text, std::uint8_t* body, std::size_t ciphertext_size,
                          HmacSha256& mac) {
  constexpr std::size_t kCarried = kHeadBytes - kHeaderSize;
  const char* in = text.data() + kHeadQuanta * base64url::kQuantumChars;
  std::size_t bulk_quanta = text.size() / base64url::kQuantumChars - kHeadQuanta - 1;
  std::size_t decoded = kCarried;
  std::size_t hashed = 0;
  const auto hash_up_to = [&](std::size_t end) {
    end = std::min(end, ciphertext_size);
    if (end > hashed) mac.update(body + hashed, end - hashed);
    hashed = std::max(hashed, end);
  };
  while (bulk_quanta > 0) {
    const std::size_t quanta = std::min(bulk_quanta, kChunkQuanta);
    if (!base64url::decode_quanta(in, quanta, body + decoded)) return false;
    in += quanta * base64url::kQuantumChars;
    decoded += quanta * base64url::kQuantumBytes;
    bulk_quanta -= quanta;
    hash_up_to(decoded);
  }
  const std::size_t last =
      base64url::decode_final_quantum({in, base64url::kQuantumChars}, body + decoded);
  if (last == 0) return false;
  hash_up_to(decoded + last);
  return true;
}

// Returns the plaintext length, or nullopt if the PKCS7 padding is malformed.
std::optional<std::size_t> unpadded_size(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t pad = data[size - 1];
  if (pad == 0 || pad > kBlockSize) return std::nullopt;
  for (std::size_t i = size - pad; i < size; ++i) {
    if (data[i] != pad) return std::nullopt;
  }
  return size - pad;
}

// The decoded header of a token that passed the structural and timestamp checks.
struct TokenHead {
  std::array<std::uint8_t, kHeadBytes + 1> bytes{};  // +1: decode_quanta stores 4 per quantum
  std::size_t ciphertext_size = 0;
};

TokenHead open_head(std::string_view text, std::optional<std::int64_t> ttl,
                    std::optional<std::int64_t> now) {
  // Lengths are public, so the structural checks come first and bound everything after.
  const std::optional<std::size_t> size = base64url::decoded_size(text);
  if (!size || *size < kMinTokenSize || (*size - kHeaderSize - kMacSize) % kBlockSize != 0) {
    throw InvalidToken(InvalidToken::Reason::kNotAToken, text);
  }
  TokenHead head;
  head.ciphertext_size = *size - kHeaderSize - kMacSize;
  if (!base64url::decode_quanta(text.data(), kHeadQuanta, head.bytes.data())) {
    throw InvalidToken(InvalidToken::Reason::kNotAToken, text);
  }
  if (head.bytes[0] != kVersion) {
    throw InvalidToken(InvalidToken::Reason::kVersion, text);
  }
  if (ttl && !timestamp_acceptable(read_be64(&head.bytes[kTimestampOffset]), *ttl,
                                   now ? *now : current_time())) {
    throw InvalidToken(InvalidToken::Reason::kTimestamp);
  }
  return head;
}

// Decodes the body (everything after the header) of `text` into `body`, checks the HMAC,
// then decrypts the ciphertext over itself; returns the plaintext length. `body` has room for
// ciphertext and HMAC and may be the storage of `text` itself, as long as it starts no later
// than the text does: every byte is written behind the characters still to be read.
std::size_t open_body(const Key& k, std::string_view text, const TokenHead& head,
                      std::uint8_t* body) {
  const std::size_t ciphertext_size = head.ciphertext_size;
  std::copy(head.bytes.begin() + kHeaderSize, head.bytes.begin() + kHeadBytes, body);
  HmacSha256 mac(k.signing());
  mac.update(head.bytes.data(), kHeaderSize);
  if (!decode_and_hash_body(text, body, ciphertext_size, mac)) throw InvalidToken();
  const std::array<std::uint8_t, kMacSize> tag = mac.finish();
  if (CRYPTO_memcmp(tag.data(), body + ciphertext_size, kMacSize) != 0) throw InvalidToken();

  Aes128Cbc(Direction::kDecrypt, k.encryption(), &head.bytes[kIvOffset])
      .run_in_place(body, ciphertext_size);
  const std::optional<std::size_t> plaintext_size = unpadded_size(body, ciphertext_size);
  if (!plaintext_size) throw InvalidToken();
  return *plaintext_size;
}

}  // namespace

namespace {

constexpr char kBase64UrlText[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=";

// What text that is not a token looks like, for a hint: a source file given where its
// sealed form was expected.
std::string_view looks_like(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  if (text[first] == '{' || text[first] == '[') return "JSON";
  const std::string_view line = text.substr(first, text.find('\n', first) - first);
  if (line.starts_with("---") || line.starts_with("- ") || line.starts_with("#") ||
      line.find(": ") != std::string_view::npos || line.ends_with(":")) {
    return "YAML";
  }
  return {};
}

std::string invalid_token_message(InvalidToken::Reason reason, std::string_view text) {
  std::string message = "invalid token (wrong key or damaged file)";
  switch (reason) {
    case InvalidToken::Reason::kNotAToken: {
      if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return message + ": not a token: the file is empty";
      }
      if (text.find_first_not_of(kBase64UrlText) == std::string_view::npos) {
        // Every token starts with the version byte and the high bytes of its timestamp.
        return message + (text.starts_with("gAAAAA")
                              ? ": a damaged or truncated token: not a token's length"
                              : ": not a token: Base64 text, but not a token's length");
      }
      message += ": not a token: not URL-safe Base64 text";
      if (const std::string_view kind = looks_like(text); !kind.empty()) {
        message += " (it looks like ";
        message += kind;
        message += " text: a source file, not one sealed with the key)";
      }
      return message;
    }
    case InvalidToken::Reason::kVersion:
      return message + ": not a token: its first byte is not the version byte 0x80";
    case InvalidToken::Reason::kTimestamp:
      return message + ": its timestamp is outside the accepted age";
    case InvalidToken::Reason::kMac:
      break;
  }
  return message + ": the HMAC does not match: another key or a damaged file";
}

}  // namespace

InvalidToken::InvalidToken(Reason reason, std::string_view text)
    : RuntimeError(invalid_token_message(reason, text)), reason_(reason), token_message_(what()) {}

InvalidToken::InvalidToken(const InvalidToken& cause, std::string_view where,
                           std::string_view key_source)
    : RuntimeError(std::string(where) + ": " + cause.token_message() +
                   (key_source.empty() ? "" : "; key from " + std::string(key_source))),
      reason_(cause.reason()),
      token_message_(cause.token_message()) {}

bool is_well_formed_key(std::string_view key) noexcept {
  // The parser forgives the white space a key file ends with; a configured key has had it
  // trimmed already, so here it makes the key malformed.
  if (key.empty() || trim_trailing_space(key).size() != key.size()) return false;
  try {
    const Key parsed(key);
    return true;
  } catch (...) {
    return false;
  }
}

InvalidKey::InvalidKey()
    : InvalidArgument(
          "site definition key is malformed: expected 44 characters of URL-safe Base64 "
          "encoding 32 bytes") {}

std::string decrypt(std::string_view data, std::string_view key, std::optional<std::int64_t> ttl,
                    std::optional<std::int64_t> now) {
  const Key k(key);
  const std::string_view text = trim_trailing_space(data);
  const TokenHead head = open_head(text, ttl, now);
  // The body is decoded into the buffer that is returned, decrypted over itself and cut to
  // length.
  std::string out = make_buffer(head.ciphertext_size + kMacSize);
  out.resize(open_body(k, text, head, reinterpret_cast<std::uint8_t*>(out.data())));
  return out;
}

std::string decrypt_in_place(std::string token, std::string_view key,
                             std::optional<std::int64_t> ttl, std::optional<std::int64_t> now) {
  const Key k(key);
  const std::string_view text = trim_trailing_space(token);
  const TokenHead head = open_head(text, ttl, now);
  // Decoding writes 3 bytes for every 4 it reads, starting 34 bytes behind the first
  // character it reads, so it never overwrites text it has still to read.
  token.resize(open_body(k, text, head, reinterpret_cast<std::uint8_t*>(token.data())));
  release_tail(token);
  return token;
}

std::string encrypt_at(std::string_view plaintext, std::string_view key, std::uint64_t timestamp,
                       const TokenIv& iv) {
  const Key k(key);
  if (plaintext.size() > std::numeric_limits<std::size_t>::max() / 2) {
    throw std::length_error("encrypt: plaintext too large");
  }
  const std::size_t pad = kBlockSize - plaintext.size() % kBlockSize;
  const std::size_t ciphertext_size = plaintext.size() + pad;
  std::string raw = make_buffer(kHeaderSize + ciphertext_size + kMacSize);
  auto* bytes = reinterpret_cast<std::uint8_t*>(raw.data());
  bytes[0] = kVersion;
  write_be64(timestamp, bytes + kTimestampOffset);
  std::copy(iv.begin(), iv.end(), bytes + kIvOffset);
  std::uint8_t* ciphertext = bytes + kHeaderSize;
  std::copy(plaintext.begin(), plaintext.end(), ciphertext);
  std::fill(ciphertext + plaintext.size(), ciphertext + ciphertext_size,
            static_cast<std::uint8_t>(pad));

  Aes128Cbc(Direction::kEncrypt, k.encryption(), iv.data())
      .run_in_place(ciphertext, ciphertext_size);
  HmacSha256 mac(k.signing());
  mac.update(bytes, kHeaderSize + ciphertext_size);
  const std::array<std::uint8_t, kMacSize> tag = mac.finish();
  std::copy(tag.begin(), tag.end(), ciphertext + ciphertext_size);
  std::string text = make_buffer(base64url::encoded_size(raw.size()));
  base64url::encode_to({bytes, raw.size()}, text.data());
  return text;
}

std::string encrypt(std::string_view plaintext, std::string_view key) {
  TokenIv iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    throw RuntimeError("encrypt: the random number generator failed");
  }
  return encrypt_at(plaintext, key,
                    static_cast<std::uint64_t>(std::max<std::int64_t>(current_time(), 0)), iv);
}

std::string generate_key() {
  std::array<std::uint8_t, kKeySize> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw RuntimeError("generate_key: the random number generator failed");
  }
  std::string text = base64url::encode(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

}  // namespace siteshelper::core
