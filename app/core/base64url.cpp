#include "app/core/base64url.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define SITESHELPER_BASE64URL_AVX2 1
#endif

namespace siteshelper::core::base64url {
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

#ifdef SITESHELPER_BASE64URL_AVX2
// The vector decoder classifies each character by its two nibbles (a byte shuffle is a
// 16-entry table lookup). Validity: each distinct set of valid low nibbles gets a class bit;
// a character is invalid when the bits of its high nibble's class meet those of the classes
// for which its low nibble is invalid. Value: every valid character of one high nibble has the
// same offset to its value, except '_', which shares 0x5_ with 'P'..'Z' and is fixed up.
constexpr char kOddOne = '_';
constexpr std::int8_t kOddOneFix = 33;

using NibbleTable = std::array<std::int8_t, 16>;

constexpr bool is_valid(int high, int low) { return kValues[high << 4 | low] != kNotInAlphabet; }

struct NibbleTables {
  NibbleTable low_invalid{};  // class bits for which this low nibble is invalid
  NibbleTable high_class{};   // the class bit of this high nibble
  NibbleTable offset{};       // value minus character, per high nibble
};

constexpr NibbleTables make_nibble_tables() {
  NibbleTables t;
  std::array<std::uint16_t, 8> class_sets{};  // valid low nibbles of each class, as bits
  std::size_t classes = 0;
  for (int high = 0; high < 16; ++high) {
    std::uint16_t set = 0;
    for (int low = 0; low < 16; ++low) set |= is_valid(high, low) ? 1u << low : 0u;
    std::size_t c = 0;
    while (c < classes && class_sets[c] != set) ++c;
    if (c == classes) class_sets[classes++] = set;  // more than 8 classes fails to compile
    t.high_class[high] = static_cast<std::int8_t>(1u << c);
    for (int low = 0; low < 16; ++low) {
      if (is_valid(high, low) && (high << 4 | low) != kOddOne) {
        t.offset[high] = static_cast<std::int8_t>(kValues[high << 4 | low] - (high << 4 | low));
      }
    }
  }
  for (int low = 0; low < 16; ++low) {
    for (std::size_t c = 0; c < classes; ++c) {
      if ((class_sets[c] >> low & 1) == 0) {
        t.low_invalid[low] = static_cast<std::int8_t>(t.low_invalid[low] | 1 << c);
      }
    }
  }
  return t;
}
constexpr NibbleTables kNibbles = make_nibble_tables();

// Checks the tables against the scalar ones for all 256 bytes.
constexpr bool nibble_tables_agree() {
  for (int c = 0; c < 256; ++c) {
    const int high = c >> 4;
    const int low = c & 0x0F;
    const bool invalid = (kNibbles.low_invalid[low] & kNibbles.high_class[high]) != 0;
    if (invalid != (kValues[c] == kNotInAlphabet)) return false;
    const int fix = c == kOddOne ? kOddOneFix : 0;
    if (!invalid && ((c + kNibbles.offset[high] + fix) & 0xFF) != kValues[c]) return false;
  }
  return true;
}
static_assert(nibble_tables_agree());

__attribute__((target("avx2"))) __m256i broadcast(const NibbleTable& table) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

constexpr std::size_t kBlockQuanta = 8;  // 32 characters, 24 bytes
// A block is stored as 32 bytes, 8 past its own; the quanta that follow overwrite them.
constexpr std::size_t kQuantaAfterBlock = 3;

// Decodes whole blocks from the start of the input while at least kQuantaAfterBlock quanta
// follow; returns how many quanta it decoded. Invalid characters are ORed into `*invalid`.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in,
                                                               std::size_t quanta,
                                                               std::uint8_t* out, bool* invalid) {
  const __m256i low_invalid = broadcast(kNibbles.low_invalid);
  const __m256i high_class = broadcast(kNibbles.high_class);
  const __m256i offsets = broadcast(kNibbles.offset);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i odd_one = _mm256_set1_epi8(kOddOne);
  const __m256i odd_one_fix = _mm256_set1_epi8(kOddOneFix);
  // Sextets a b c d become a*64+b and c*64+d, then (a*64+b)*4096 + c*64+d.
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i merge_quads = _mm256_set1_epi32(0x00011000);
  // Each 32-bit lane holds its 3 bytes little-endian: reverse them and close the gaps.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  __m256i bad = _mm256_setzero_si256();
  std::size_t done = 0;
  while (quanta - done >= kBlockQuanta + kQuantaAfterBlock) {
    const __m256i chars =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done * kQuantumChars));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
    const __m256i low = _mm256_and_si256(chars, nibble);
    bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_shuffle_epi8(low_invalid, low),
                                                _mm256_shuffle_epi8(high_class, high)));
    const __m256i fix = _mm256_and_si256(_mm256_cmpeq_epi8(chars, odd_one), odd_one_fix);
    const __m256i values =
        _mm256_add_epi8(chars, _mm256_add_epi8(_mm256_shuffle_epi8(offsets, high), fix));
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(values, merge_pairs), merge_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, order), compact);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done * kQuantumBytes), bytes);
    done += kBlockQuanta;
  }
  *invalid = _mm256_testz_si256(bad, bad) == 0;
  return done;
}

bool have_avx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif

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
  // Invalid characters are collected, not branched on, so the loops have no data-dependent
  // branch; the caller throws the whole result away on failure anyway.
  std::uint32_t seen = 0;
  std::size_t i = 0;
#ifdef SITESHELPER_BASE64URL_AVX2
  if (have_avx2()) {
    bool invalid = false;
    i = decode_blocks_avx2(p, quanta, out, &invalid);
    if (invalid) seen = kInvalidBit;
  }
#endif
  for (; i < quanta; ++i) {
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

}  // namespace siteshelper::core::base64url
