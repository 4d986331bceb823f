// Strict URL-safe Base64 (RFC 4648 section 5) with '=' padding.
//
// Only the alphabet A-Z a-z 0-9 - _ is accepted, the text length must be a multiple of 4,
// padding may only close the last quantum, and the unused bits of the last data character
// must be zero. So every byte string has exactly one accepted text form. Callers that
// tolerate surrounding whitespace trim it before decoding.
//
// The block decoder is the bulk path of token decoding and is built for throughput: it
// decodes whole quanta of four data characters with table lookups and checks validity once
// per call, not per character.
#ifndef SITESHELPER_CORE_BASE64URL_H_
#define SITESHELPER_CORE_BASE64URL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace siteshelper::core::base64url {

inline constexpr std::size_t kQuantumChars = 4;
inline constexpr std::size_t kQuantumBytes = 3;

// The text length for `size` bytes.
constexpr std::size_t encoded_size(std::size_t size) {
  return (size + kQuantumBytes - 1) / kQuantumBytes * kQuantumChars;
}

// The number of bytes `text` decodes to, judged from its length and padding alone; nullopt
// when the length is not a multiple of 4 or the padding is malformed. The characters
// themselves are checked by the decoders.
std::optional<std::size_t> decoded_size(std::string_view text);

// Decodes `quanta` quanta of four data characters (no padding) from `in` into 3 * quanta
// bytes at `out`. Returns false if any character is outside the alphabet; `out` then holds
// garbage. REQUIRES: `out` has room for one byte more than it receives (the decoder stores
// four bytes per quantum); that byte is left with garbage.
bool decode_quanta(const char* in, std::size_t quanta, std::uint8_t* out);

// Decodes the last quantum of a text, which may end in one or two '='. Writes exactly the
// 1 to 3 bytes it carries and returns their count, or 0 if the quantum is invalid (a bad
// character, misplaced padding, or non-zero unused bits).
std::size_t decode_final_quantum(std::string_view quantum, std::uint8_t* out);

// Decodes a whole text; nullopt if it is not strict padded base64url.
std::optional<std::string> decode(std::string_view text);

// Encodes `bytes` with '=' padding and no line breaks.
std::string encode(std::span<const std::uint8_t> bytes);
// Encodes into `out`, which must have room for encoded_size(bytes.size()) characters.
void encode_to(std::span<const std::uint8_t> bytes, char* out);

}  // namespace siteshelper::core::base64url

#endif  // SITESHELPER_CORE_BASE64URL_H_
