// Token throughput. Sizes are plaintext bytes; throughput is counted in plaintext bytes.
//
// With SITES_FERNET_TOKEN_DIR set, the key and tokens come from that directory (files "key"
// and "token_<size>", as bench/compare_fernet.py writes them from the reference
// implementation), so both sides of a comparison open the same tokens. Otherwise they are
// made here.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/core/base64url.h"
#include "app/core/security.h"

namespace {

constexpr std::int64_t kSizes[] = {1 << 10, 1 << 20, 32 << 20};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 rng(size);
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

struct Fixture {
  std::string key;
  std::map<std::int64_t, std::string> tokens;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture made;
    const char* dir = std::getenv("SITES_FERNET_TOKEN_DIR");
    made.key =
        dir != nullptr ? read_file(std::string(dir) + "/key") : siteshelper::core::generate_key();
    for (std::int64_t size : kSizes) {
      made.tokens[size] =
          dir != nullptr
              ? read_file(std::string(dir) + "/token_" + std::to_string(size))
              : siteshelper::core::encrypt(random_bytes(static_cast<std::size_t>(size)), made.key);
    }
    return made;
  }();
  return f;
}

void apply_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : kSizes) b->Arg(size);
  b->Unit(benchmark::kMicrosecond);
}

void BM_Decrypt(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string& token = f.tokens.at(state.range(0));
  for (auto _ : state) {
    std::string plaintext = siteshelper::core::decrypt(token, f.key);
    benchmark::DoNotOptimize(plaintext.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Decrypt)->Apply(apply_sizes);

void BM_Encrypt(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string plaintext = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string token = siteshelper::core::encrypt(plaintext, f.key);
    benchmark::DoNotOptimize(token.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Encrypt)->Apply(apply_sizes);

// The base64 decoder alone, over the whole token text, into a buffer that is reused.
void BM_Base64Decode(benchmark::State& state) {
  const std::string& token = fixture().tokens.at(state.range(0));
  std::string out(token.size(), '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  const std::size_t quanta = token.size() / siteshelper::core::base64url::kQuantumChars;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        siteshelper::core::base64url::decode_quanta(token.data(), quanta - 1, bytes));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Apply(apply_sizes);

// The floor: HMAC-SHA256 over as many bytes as the plaintext, in this process.
void BM_HmacSha256(benchmark::State& state) {
  const std::string data = random_bytes(static_cast<std::size_t>(state.range(0)));
  const std::string key(16, 'k');
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), tag, &size);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HmacSha256)->Apply(apply_sizes);

}  // namespace
