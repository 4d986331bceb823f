/*
 * Makes the key and certificate files that TLS tests use. make_tls_files() builds a CA first,
 * since the server, expired and client certificates are signed with its key, and then writes each
 * certificate and the leaf keys as PEM. The private keys of both CAs stay in memory and are gone
 * on return.
 */
#include "tests/support/tls_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace sites_test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kDay = 24 * 3600;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext() stores a copy, so ext is still ours to free.
  require(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, valid from now + `from` to now + `to` seconds, signed by
// `issuer` with `issuer_key` (self-signed when null).
Cert make_cert(EVP_PKEY* key, const char* cn, long from, long to, X509* issuer,
               EVP_PKEY* issuer_key, bool ca, const char* san) {
  // Counts on across calls so that no two certificates of one CA share a serial.
  static long serial = 1;
  Cert cert(X509_new(), X509_free);
  require(cert != nullptr, "certificate");
  // The field counts from 0, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // When self-signed, the certificate is its own signer, so its subject must be set before the
  // issuer name is copied from it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
  }
  if (san != nullptr) add_extension(cert.get(), signer, NID_subject_alt_name, san);
  // Signed last, because the signature covers every field set above. X509_sign() returns the
  // signature's size, or 0 on failure.
  require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
          "signing");
  return cert;
}

// Writes the certificate when cert is given, otherwise the key, unencrypted. The file is closed
// before the result is checked, so a throw there leaves no handle open.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* out = std::fopen(path.c_str(), "w");
  require(out != nullptr, "writing a file");
  const bool ok = cert != nullptr
                      ? PEM_write_X509(out, cert) == 1
                      : PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(out);
  require(ok, "writing PEM");
}

}  // namespace

TlsFiles make_tls_files(const std::filesystem::path& dir) {
  // The order must match the fields of TlsFiles, as the initializer goes by position.
  TlsFiles f{dir / "ca.pem",      dir / "server.pem", dir / "server.key", dir / "expired.pem",
             dir / "expired.key", dir / "client.pem", dir / "client.key", dir / "other-ca.pem"};
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), "test CA", -kDay, kDay, nullptr, nullptr, true, nullptr);
  write_pem(f.ca_cert, ca.get(), nullptr);

  const char* server_names = "DNS:localhost,IP:127.0.0.1";
  Key server_key = new_key();
  Cert server = make_cert(server_key.get(), "localhost", -kDay, kDay, ca.get(), ca_key.get(), false,
                          server_names);
  write_pem(f.server_cert, server.get(), nullptr);
  write_pem(f.server_key, nullptr, server_key.get());

  // Same CA and names as the server certificate, but valid from two days ago to one day ago
  // (-172800 to -86400 seconds), so only its dates make a check fail.
  Key expired_key = new_key();
  Cert expired = make_cert(expired_key.get(), "localhost", -2 * kDay, -kDay, ca.get(), ca_key.get(),
                           false, server_names);
  write_pem(f.expired_cert, expired.get(), nullptr);
  write_pem(f.expired_key, nullptr, expired_key.get());

  Key client_key = new_key();
  Cert client =
      make_cert(client_key.get(), "client", -kDay, kDay, ca.get(), ca_key.get(), false, nullptr);
  write_pem(f.client_cert, client.get(), nullptr);
  write_pem(f.client_key, nullptr, client_key.get());

  Key other_key = new_key();
  // Self-signed and unrelated to ca, so a client trusting just this one rejects the server
  // certificate.
  Cert other = make_cert(other_key.get(), "other CA", -kDay, kDay, nullptr, nullptr, true, nullptr);
  write_pem(f.other_ca_cert, other.get(), nullptr);
  return f;
}

}  // namespace sites_test
