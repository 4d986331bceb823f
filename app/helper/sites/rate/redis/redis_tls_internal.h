// TLS for the Redis connections (rediss://), with OpenSSL on the connection's own socket.
//
// The peer is always verified: its chain against the CA file or directory given, else the
// system's store, and its name against the server name given, else the host the connection
// was made to (a DNS name, or an IP address in the certificate's IP entries). OpenSSL reads
// and writes through a BIO of our own that sends with MSG_NOSIGNAL, so a peer that went away
// gives an error instead of a SIGPIPE, and every read and write is non-blocking, so the
// handshake and the command keep the one deadline of the call.
//
// fork(): a child never uses its parent's contexts or sessions (the client's pool, which
// owns them, is abandoned in a child and the child makes its own). The OpenSSL calls that
// reach its process-wide state (making a context, the handshake) run under one lock that
// fork() waits for (utils::HeldAcrossFork), one short step at a time.
#ifndef SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_TLS_INTERNAL_H_
#define SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_TLS_INTERNAL_H_

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "app/helper/sites/rate/redis/redis_settings.h"
#include "app/utils/mutex.h"

namespace siteshelper::helper::sites::redis {

// Largest CA, certificate or key file read.
inline constexpr std::size_t kMaxTlsFileBytes = 4 << 20;

// One client context: the trust store, the client certificate, the name to check. Thread-safe
// once made (OpenSSL's contexts are).
class TlsContext {
 public:
  // Reads the files. Throws RedisConfigError naming the setting and the file, never a key's
  // content.
  explicit TlsContext(const RedisTlsOptions& options);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }
  const std::string& server_name() const { return server_name_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  std::string server_name_;
};

// The lock around OpenSSL's calls that touch process-wide state; fork() waits for it.
utils::Mutex& tls_mutex();

// A BIO on the socket `*fd` (not owned; `fd` must outlive the BIO) that reads with recv()
// and writes with send(MSG_NOSIGNAL).
BIO* make_socket_bio(const int* fd);

// What went wrong in an OpenSSL call, from its error queue (which this empties) and, after a
// handshake, the certificate check's verdict.
std::string tls_error_text(const SSL* ssl);

}  // namespace siteshelper::helper::sites::redis

#endif  // SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_TLS_INTERNAL_H_
