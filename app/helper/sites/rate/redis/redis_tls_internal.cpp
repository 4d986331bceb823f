/*
 * Builds the OpenSSL client context for TLS connections to Redis, and makes the socket BIO and the
 * error text that go with it. The constructor sets the protocol and verification policy, loads the
 * CA certificates, then the client certificate and its key, all under the process-wide lock. The
 * file loaders parse PEM text from memory and turn a failure into a RedisConfigError that names
 * the setting and the path. OpenSSL's error queue is shared by the calls of a thread, so they
 * leave it empty behind them.
 */
#include "app/helper/sites/rate/redis/redis_tls_internal.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "app/helper/sites/rate/redis/redis_url.h"
#include "app/utils/file_util.h"
#include "app/utils/held_across_fork.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::helper::sites::redis {
namespace {

// Constant-initialised, so the mutex is ready before the dynamic initialiser of the fork holder
// below takes it.
constinit utils::Mutex g_tls_mutex;
// No thread is inside OpenSSL's shared state for a context or a handshake at a fork().
utils::HeldAcrossFork g_tls_held_across_fork{g_tls_mutex};

// The BIO holds a pointer to the descriptor, not its value, so the number is read afresh at each
// call.
int fd_of(BIO* bio) { return *static_cast<const int*>(BIO_get_data(bio)); }

// EINTR counts too: an interrupted call is handed back as a retry instead of being looped on here.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int socket_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  // MSG_NOSIGNAL: OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE.
  const ssize_t sent = ::send(fd_of(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (would_block(errno)) BIO_set_retry_write(bio);
  return -1;
}

int socket_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t got = ::recv(fd_of(bio), data, static_cast<std::size_t>(size), 0);
  // Zero is the peer's orderly close; it goes back with no retry flag, so OpenSSL does not wait
  // for more.
  if (got >= 0) return static_cast<int>(got);
  if (would_block(errno)) BIO_set_retry_read(bio);
  return -1;
}

// Flush has to succeed, since OpenSSL flushes during the handshake and takes 0 for a failure;
// nothing is buffered here.
long socket_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socket_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* make_socket_method() {
  BIO_METHOD* method =
      BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "siteshelper redis socket");
  if (method == nullptr || BIO_meth_set_write(method, socket_write) != 1 ||
      BIO_meth_set_read(method, socket_read) != 1 || BIO_meth_set_ctrl(method, socket_ctrl) != 1 ||
      BIO_meth_set_create(method, socket_create) != 1) {
    throw std::bad_alloc();
  }
  return method;
}

// Made while the library loads: a function-local static would be a lock of its own on the
// first connection, which a child after fork() could inherit taken.
BIO_METHOD* const kSocketMethod = make_socket_method();

// Empties the thread's queue, oldest error first, joined with "; "; an empty queue gives an empty
// string.
std::string queue_text() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(code);
    text += reason != nullptr ? reason : "error " + std::to_string(code);
  }
  return text;
}

[[noreturn]] void refuse(const char* setting, const std::filesystem::path& path,
                         const std::string& why) {
  // `why` is already built, queue text included, so clearing now loses nothing and leaves no stale
  // error for a later call.
  ERR_clear_error();
  throw RedisConfigError(std::string(setting) + " " + utils::quoted_text(path.string()) + ": " +
                         why);
}

std::string read_tls_file(const char* setting, const std::filesystem::path& path) {
  try {
    return utils::read_regular_file(path, setting, kMaxTlsFileBytes).data;
  } catch (const utils::FileReadError& e) {
    refuse(setting, path, e.reason());
  }
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads `data` in place, so the string must outlive it. The cast to int holds because
// read_tls_file caps a file at 4 MiB.
BioPtr memory_bio(const std::string& data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  if (!bio) throw std::bad_alloc();
  return bio;
}

void load_ca_file(SSL_CTX* ctx, const std::filesystem::path& path) {
  constexpr const char* kSetting = "RATE_LIMIT_REDIS_TLS_CA_FILE";
  const std::string pem = read_tls_file(kSetting, path);
  BioPtr bio = memory_bio(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, cert);
    // The store holds its own reference once it accepts the certificate, so ours is dropped on
    // either outcome.
    X509_free(cert);
    if (ok != 1) refuse(kSetting, path, "cannot use a certificate: " + queue_text());
    ++added;
  }
  ERR_clear_error();  // the end of the file reads as an error
  // The loop ends with null both for a full bundle and for a file without certificates; the count
  // tells them apart.
  if (added == 0) refuse(kSetting, path, "holds no PEM certificate");
}

void load_ca_dir(SSL_CTX* ctx, const std::filesystem::path& path) {
  constexpr const char* kSetting = "RATE_LIMIT_REDIS_TLS_CA_DIR";
  std::error_code ec;
  // OpenSSL searches the directory only while verifying a peer, so a wrong path would otherwise
  // surface as a failed handshake.
  if (!std::filesystem::is_directory(path, ec)) refuse(kSetting, path, "is not a directory");
  if (SSL_CTX_load_verify_dir(ctx, path.c_str()) != 1) {
    refuse(kSetting, path, "cannot be used: " + queue_text());
  }
}

// A passphrase is never asked for: OpenSSL's default would prompt on the terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

void load_client_certificate(SSL_CTX* ctx, const RedisTlsOptions& options) {
  constexpr const char* kCert = "RATE_LIMIT_REDIS_TLS_CERT_FILE";
  constexpr const char* kKey = "RATE_LIMIT_REDIS_TLS_KEY_FILE";
  if (options.cert_file.empty() != options.key_file.empty()) {
    throw RedisConfigError(
        "RATE_LIMIT_REDIS_TLS_CERT_FILE and RATE_LIMIT_REDIS_TLS_KEY_FILE go together: give both "
        "or neither");
  }
  if (options.cert_file.empty()) return;
  const std::string pem = read_tls_file(kCert, options.cert_file);
  BioPtr bio = memory_bio(pem);
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) refuse(kCert, options.cert_file, "holds no PEM certificate");
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) refuse(kCert, options.cert_file, "cannot be used: " + queue_text());
  while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns `link`, unlike the leaf above, so it is freed only on failure.
    if (SSL_CTX_add0_chain_cert(ctx, link) != 1) {
      X509_free(link);
      refuse(kCert, options.cert_file, "cannot use its chain: " + queue_text());
    }
  }
  ERR_clear_error();

  std::string key_pem = read_tls_file(kKey, options.key_file);
  EVP_PKEY* key = nullptr;
  {
    // This scope ends the BIO, which points into key_pem, before the text is wiped.
    BioPtr key_bio = memory_bio(key_pem);
    key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr);
  }
  // Wiped before the null check, so the text of a key that fails to parse is cleared from this
  // buffer as well.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  // The message names the file, never what it holds.
  if (key == nullptr) {
    refuse(kKey, options.key_file, "holds no unencrypted PEM private key");
  }
  const int key_used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  // The key is compared with the certificate loaded above, which is why the certificate comes
  // first.
  if (key_used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    refuse(kKey, options.key_file,
           "is not the key of RATE_LIMIT_REDIS_TLS_CERT_FILE " +
               utils::quoted_text(options.cert_file.string()));
  }
}

}  // namespace

utils::Mutex& tls_mutex() { return g_tls_mutex; }

TlsContext::TlsContext(const RedisTlsOptions& options) : server_name_(options.server_name) {
  utils::MutexLock lock(g_tls_mutex);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) throw std::bad_alloc();
  // The destructor does not run for a constructor that throws, so the context is freed here.
  try {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Sessions are not kept: a reconnect is rare, and a cache would be state shared by the
    // pool's connections.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    if (!options.ca_file.empty()) load_ca_file(ctx_, options.ca_file);
    if (!options.ca_dir.empty()) load_ca_dir(ctx_, options.ca_dir);
    // The system's store is a fallback: a CA file or directory replaces it and does not add to it.
    if (options.ca_file.empty() && options.ca_dir.empty() &&
        SSL_CTX_set_default_verify_paths(ctx_) != 1) {
      throw RedisConfigError("redis TLS: the system's CA store cannot be read: " + queue_text());
    }
    load_client_certificate(ctx_, options);
  } catch (...) {
    SSL_CTX_free(ctx_);
    throw;
  }
}

TlsContext::~TlsContext() {
  utils::MutexLock lock(g_tls_mutex);
  SSL_CTX_free(ctx_);
}

BIO* make_socket_bio(const int* fd) {
  BIO* bio = BIO_new(kSocketMethod);
  if (bio == nullptr) throw std::bad_alloc();
  BIO_set_data(bio, const_cast<int*>(fd));
  return bio;
}

std::string tls_error_text(const SSL* ssl) {
  // Read first, so the queue is emptied even when the certificate verdict, which says more, is
  // returned instead.
  std::string text = queue_text();
  if (ssl != nullptr) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      return std::string("the server's certificate was refused: ") +
             X509_verify_cert_error_string(verdict);
    }
  }
  return text.empty() ? "no reason given" : text;
}

}  // namespace siteshelper::helper::sites::redis
