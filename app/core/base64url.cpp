#include "app/core/base64url.h"

#include <array>
#include <bit>
#include <cstring>

namespace app::core::base64url {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kNotInAlphabet = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::uint8_t v = 0; v < 64; ++v) values[static_cast<unsigned char>(kAlphabet[v])] = v;
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

// One table per position in a quantum. Each entry is the character's six bits already moved
// to where they land in the three output bytes, laid out as a little-endian word (byte 0 of
// the word is output byte 0), so a quantum decodes with four lookups and three ORs. A
// character outside the alphabet sets bit 24, which no valid entry touches.
constexpr std::uint32_t kInvalidBit = 1u << 24;

enum class Slot { k0, k1, k2, k3 };

constexpr std::uint32_t place(Slot slot, std::uint32_t v) {
  switch (slot) {
    case Slot::k0:
      return v << 2;
    case Slot::k1:
      return (v >> 4) | ((v & 0x0F) << 12);
    case Slot::k2:
      return ((v >> 2) << 8) | ((v & 0x03) << 22);
    case Slot::k3:
      return v << 16;
  }
  return 0;
}

constexpr std::array<std::uint32_t, 256> make_table(Slot slot) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    table[c] = kValues[c] == kNotInAlphabet ? kInvalidBit : place(slot, kValues[c]);
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kSlot0 = make_table(Slot::k0);
constexpr std::array<std::uint32_t, 256> kSlot1 = make_table(Slot::k1);
constexpr std::array<std::uint32_t, 256> kSlot2 = make_table(Slot::k2);
constexpr std::array<std::uint32_t, 256> kSlot3 = make_table(Slot::k3);

inline std::uint32_t decode_word(const unsigned char* p) {
  return kSlot0[p[0]] | kSlot1[p[1]] | kSlot2[p[2]] | kSlot3[p[3]];
}

// Stores the three output bytes of a decoded word; writes a fourth (garbage) byte.
inline void store_word(std::uint32_t word, std::uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &word, sizeof word);
  } else {
    for (std::size_t i = 0; i < sizeof word; ++i) out[i] = static_cast<std::uint8_t>(word >> 8 * i);
  }
}

}  // namespace

std::optional<std::size_t> decoded_size(std::string_view text) {
  if (text.size() % kQuantumChars != 0) return std::nullopt;
  if (text.empty()) return 0;
  std::size_t pads = 0;
  if (text.back() == kPad) pads = text[text.size() - 2] == kPad ? 2 : 1;
  return text.size() / kQuantumChars * kQuantumBytes - pads;
}

bool decode_quanta(const char* in, std::size_t quanta, std::uint8_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  // Invalid characters are collected, not branched on, so the loop has no data-dependent
  // branch; the caller throws the whole result away on failure anyway.
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < quanta; ++i) {
    const std::uint32_t word = decode_word(p + i * kQuantumChars);
    seen |= word;
    store_word(word, out + i * kQuantumBytes);
  }
  return (seen & kInvalidBit) == 0;
}

std::size_t decode_final_quantum(std::string_view quantum, std::uint8_t* out) {
  if (quantum.size() != kQuantumChars) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(quantum.data());
  const std::size_t data_chars = p[3] != kPad ? 4 : p[2] != kPad ? 3 : 2;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    if (kValues[p[i]] == kNotInAlphabet) return 0;
    bits = bits << 6 | kValues[p[i]];
  }
  // 2 or 3 data characters carry 4 or 2 bits beyond the last whole byte; they must be zero
  // so that each byte string has a single text form.
  const std::size_t spare_bits = data_chars * 6 % 8;
  if ((bits & ((1u << spare_bits) - 1)) != 0) return 0;
  bits >>= spare_bits;
  const std::size_t bytes = data_chars - 1;
  for (std::size_t i = 0; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(bits >> 8 * (bytes - 1 - i));
  }
  return bytes;
}

std::optional<std::string> decode(std::string_view text) {
  const std::optional<std::size_t> size = decoded_size(text);
  if (!size) return std::nullopt;
  if (*size == 0) return std::string();
  const std::size_t quanta = text.size() / kQuantumChars;
  // One spare byte for the four-byte stores of decode_quanta.
  std::string out(*size + 1, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  const std::size_t bulk = quanta - 1;
  if (!decode_quanta(text.data(), bulk, bytes)) return std::nullopt;
  if (decode_final_quantum(text.substr(bulk * kQuantumChars), bytes + bulk * kQuantumBytes) == 0) {
    return std::nullopt;
  }
  out.resize(*size);
  return out;
}

void encode_to(std::span<const std::uint8_t> bytes, char* out) {
  std::size_t i = 0;
  for (; i + kQuantumBytes <= bytes.size(); i += kQuantumBytes) {
    const std::uint32_t word = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                               std::uint32_t{bytes[i + 2]};
    *out++ = kAlphabet[word >> 18 & 0x3F];
    *out++ = kAlphabet[word >> 12 & 0x3F];
    *out++ = kAlphabet[word >> 6 & 0x3F];
    *out++ = kAlphabet[word & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t word = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) word |= std::uint32_t{bytes[i + 1]} << 8;
  *out++ = kAlphabet[word >> 18 & 0x3F];
  *out++ = kAlphabet[word >> 12 & 0x3F];
  *out++ = rest == 2 ? kAlphabet[word >> 6 & 0x3F] : kPad;
  *out++ = kPad;
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(encoded_size(bytes.size()), '\0');
  encode_to(bytes, out.data());
  return out;
}

}  // namespace app::core::base64url
