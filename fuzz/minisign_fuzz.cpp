// minisign's file readers on arbitrary bytes: a signature file, a public key, a secret key and
// a trusted comment. Each reads a value or throws SignatureError, never anything else; a
// trusted comment read is one line, and an expiry is read with its time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/minisign.h"

namespace core = siteshelper::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const core::MinisignSignature signature = core::read_signature(input);
    if (signature.trusted_comment.find('\n') != std::string::npos) __builtin_trap();
    try {
      const core::TrustedWords words = core::read_trusted_words(signature.trusted_comment);
      if (words.expires.has_value() != words.expires_at.has_value()) __builtin_trap();
    } catch (const core::SignatureError&) {
    }
  } catch (const core::SignatureError&) {
  }
  try {
    static_cast<void>(core::read_public_key(input));
  } catch (const core::SignatureError&) {
  }
  try {
    static_cast<void>(core::read_secret_key(input));
  } catch (const core::SignatureError&) {
  }
  try {
    static_cast<void>(core::read_trusted_words(input));
  } catch (const core::SignatureError&) {
  }
  return 0;
}
