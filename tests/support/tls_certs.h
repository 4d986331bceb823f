// Certificates for TLS tests, made at test time with OpenSSL: a CA, a server certificate for
// localhost and 127.0.0.1 signed by it (valid for two days around now), one already expired,
// a client certificate, and a second CA that vouches for none of them. PEM files in `dir`.
#ifndef TESTS_SUPPORT_TLS_CERTS_H_
#define TESTS_SUPPORT_TLS_CERTS_H_

#include <filesystem>

namespace sites_test {

struct TlsFiles {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert, server_key;
  std::filesystem::path expired_cert, expired_key;
  std::filesystem::path client_cert, client_key;
  std::filesystem::path other_ca_cert;
};

// Throws std::runtime_error when OpenSSL fails.
TlsFiles make_tls_files(const std::filesystem::path& dir);

}  // namespace sites_test

#endif  // TESTS_SUPPORT_TLS_CERTS_H_
