#include "app/helper/sites/rate/redis/redis_connection_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace siteshelper::helper::sites::redis {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

std::string errno_text(int error) { return std::strerror(error); }

int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

bool is_closed_errno(int error) {
  return error == ECONNREFUSED || error == ECONNRESET || error == EPIPE || error == ENOENT ||
         error == ENOTCONN || error == ECONNABORTED;
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns false on timeout.
bool poll_until(int fd, short events, Deadline deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) {
      if (SteadyClock::now() >= deadline) return false;
      continue;  // poll rounds to whole milliseconds; try again until the deadline
    }
    if (errno != EINTR) return false;
  }
}

// The reader's own array builder, with a cap on the number of elements: hiredis 0.14 has
// none and would allocate whatever a reply header announces.
redisReplyObjectFunctions limited_functions;
void* (*default_create_array)(const redisReadTask*, int) = nullptr;

void* create_limited_array(const redisReadTask* task, int elements) {
  if (elements > kMaxReplyElements) return nullptr;  // the reader reports out of memory
  return default_create_array(task, elements);
}

}  // namespace

redisReader* make_limited_reader() {
  redisReader* reader = redisReaderCreate();
  if (reader == nullptr) throw std::bad_alloc();
  // The default functions are the same static table for every reader, so copying them once
  // is safe from any thread.
  static const bool installed = [reader] {
    limited_functions = *reader->fn;
    default_create_array = limited_functions.createArray;
    limited_functions.createArray = create_limited_array;
    return true;
  }();
  (void)installed;
  reader->fn = &limited_functions;
  return reader;
}

namespace {

void set_socket_options(int fd, bool tcp) {
  if (!tcp) return;
  const int on = 1;
  // Commands are single small writes; Nagle would hold them back for the previous ACK.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

// Connects `fd` (non-blocking) to `address`; returns 0 or an errno value.
int connect_address(int fd, const sockaddr* address, socklen_t length, Deadline deadline) {
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return errno;
  if (!poll_until(fd, POLLOUT, deadline)) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

int open_socket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int connect_unix(const RedisEndpoint& endpoint, Deadline deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (endpoint.path.size() >= sizeof address.sun_path) {
    throw RedisIoError(RedisIoError::Kind::other, "redis socket path is too long");
  }
  std::memcpy(address.sun_path, endpoint.path.data(), endpoint.path.size());
  const int fd = open_socket(AF_UNIX);
  if (fd < 0) {
    throw RedisIoError(RedisIoError::Kind::other, "cannot create a socket: " + errno_text(errno));
  }
  const int error =
      connect_address(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline);
  if (error != 0) {
    ::close(fd);
    throw RedisIoError(
        error == ETIMEDOUT       ? RedisIoError::Kind::timeout
        : is_closed_errno(error) ? RedisIoError::Kind::closed
                                 : RedisIoError::Kind::other,
        "cannot connect to redis at " + endpoint.describe() + ": " + errno_text(error));
  }
  return fd;
}

int connect_tcp(const RedisEndpoint& endpoint, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Name resolution cannot be given a deadline without a helper thread, which this module
  // must not start; addresses and names from /etc/hosts resolve at once.
  const std::string port = std::to_string(endpoint.port);
  if (const int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    throw RedisIoError(
        RedisIoError::Kind::other,
        "cannot resolve redis host " + endpoint.describe() + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  int last_error = ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = open_socket(a->ai_family);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    last_error = connect_address(fd, a->ai_addr, a->ai_addrlen, deadline);
    if (last_error == 0) {
      set_socket_options(fd, true);
      return fd;
    }
    ::close(fd);
    if (last_error == ETIMEDOUT) break;
  }
  throw RedisIoError(
      last_error == ETIMEDOUT       ? RedisIoError::Kind::timeout
      : is_closed_errno(last_error) ? RedisIoError::Kind::closed
                                    : RedisIoError::Kind::other,
      "cannot connect to redis at " + endpoint.describe() + ": " + errno_text(last_error));
}

}  // namespace

int connect_socket(const RedisEndpoint& endpoint, Deadline deadline) {
  return endpoint.is_unix ? connect_unix(endpoint, deadline) : connect_tcp(endpoint, deadline);
}

RedisConnection::RedisConnection(const RedisEndpoint& endpoint, Deadline deadline,
                                 const TlsContext* tls_context)
    : endpoint_(endpoint), pid_(::getpid()) {
  fd_ = connect_socket(endpoint, deadline);
  try {
    reader_ = make_limited_reader();
    if (endpoint.tls) {
      if (tls_context == nullptr) fail(RedisIoError::Kind::other, "no TLS context for rediss");
      start_tls(*tls_context, deadline);
    }
  } catch (...) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (reader_ != nullptr) redisReaderFree(reader_);
    ::close(fd_);
    throw;
  }
}

RedisConnection::~RedisConnection() {
  // The session ends without a close_notify: the server drops it with the socket, and a
  // shutdown would be one more write that could wait.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (reader_ != nullptr) redisReaderFree(reader_);
  // A child after fork() never gets here with its parent's connection (the pool abandons
  // those), but close() would be harmless anyway: it drops this process's reference only.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool is_ip_address(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

void RedisConnection::start_tls(const TlsContext& tls_context, Deadline deadline) {
  const std::string& name =
      tls_context.server_name().empty() ? endpoint_.host : tls_context.server_name();
  {
    utils::MutexLock lock(tls_mutex());
    ssl_ = SSL_new(tls_context.get());
    if (ssl_ == nullptr) throw std::bad_alloc();
    BIO* bio = make_socket_bio(&fd_);  // the connection outlives its session
    SSL_set_bio(ssl_, bio, bio);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    bool named = false;
    if (is_ip_address(name)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named = SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1 &&
              SSL_set1_host(ssl_, name.c_str()) == 1;
    }
    if (!named) {
      ERR_clear_error();
      fail(RedisIoError::Kind::other, "cannot check the server's name against its certificate");
    }
    SSL_set_connect_state(ssl_);
  }
  while (true) {
    int rc = 0;
    {
      // One step of the handshake at a time: it reaches OpenSSL's shared state, which a
      // fork() must not catch half-changed; the waits between steps run without the lock.
      utils::MutexLock lock(tls_mutex());
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
    }
    if (rc == 1) return;
    wait_for_tls(rc, deadline, "timed out in the TLS handshake");
  }
}

void RedisConnection::wait_for_tls(int rc, Deadline deadline, const char* doing) {
  const int saved_errno = errno;
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      wait_for(POLLIN, deadline, doing);
      return;
    case SSL_ERROR_WANT_WRITE:
      wait_for(POLLOUT, deadline, doing);
      return;
    case SSL_ERROR_ZERO_RETURN:
      fail(RedisIoError::Kind::closed, "the server closed the TLS session");
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (rc == 0 || saved_errno == 0) {
        fail(RedisIoError::Kind::closed, SSL_is_init_finished(ssl_)
                                             ? "the server closed the connection"
                                             : "the server closed the connection in the TLS "
                                               "handshake (is it a TLS port?)");
      }
      fail(is_closed_errno(saved_errno) ? RedisIoError::Kind::closed : RedisIoError::Kind::other,
           "TLS I/O failed: " + errno_text(saved_errno));
    default: {
      const std::string why = tls_error_text(ssl_);
      fail(RedisIoError::Kind::other,
           SSL_is_init_finished(ssl_) ? "TLS error: " + why : "TLS handshake failed: " + why);
    }
  }
}

void RedisConnection::fail(RedisIoError::Kind kind, const std::string& what) const {
  throw RedisIoError(kind, "redis at " + endpoint_.describe() + ": " + what);
}

void RedisConnection::wait_for(short events, Deadline deadline, const char* doing) {
  if (!poll_until(fd_, events, deadline)) fail(RedisIoError::Kind::timeout, doing);
}

void RedisConnection::send_all(std::string_view data, Deadline deadline) {
  if (ssl_ != nullptr) return send_all_tls(data, deadline);
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of a SIGPIPE that would
    // end the host process.
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_for(POLLOUT, deadline, "timed out sending a command");
      continue;
    }
    const int error = errno;
    fail(is_closed_errno(error) ? RedisIoError::Kind::closed : RedisIoError::Kind::other,
         "sending failed: " + errno_text(error));
  }
}

void RedisConnection::send_all_tls(std::string_view data, Deadline deadline) {
  // Commands are far below INT_MAX bytes (the store's arguments are capped).
  while (!data.empty()) {
    ERR_clear_error();
    const int sent = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    wait_for_tls(sent, deadline, "timed out sending a command");
  }
}

std::size_t RedisConnection::receive(char* buffer, std::size_t size, Deadline deadline) {
  if (ssl_ != nullptr) return receive_tls(buffer, size, deadline);
  while (true) {
    wait_for(POLLIN, deadline, "timed out waiting for a reply");
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) fail(RedisIoError::Kind::closed, "the server closed the connection");
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    const int error = errno;
    fail(is_closed_errno(error) ? RedisIoError::Kind::closed : RedisIoError::Kind::other,
         "receiving failed: " + errno_text(error));
  }
}

std::size_t RedisConnection::receive_tls(char* buffer, std::size_t size, Deadline deadline) {
  while (true) {
    // OpenSSL may hold decrypted bytes already: read before waiting.
    ERR_clear_error();
    const int got = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (got > 0) return static_cast<std::size_t>(got);
    wait_for_tls(got, deadline, "timed out waiting for a reply");
  }
}

Reply RedisConnection::read_reply(Deadline deadline) {
  std::size_t received = 0;
  char buffer[kReadChunk];
  while (true) {
    void* reply = nullptr;
    if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
      fail(RedisIoError::Kind::other,
           std::string("unreadable reply: ") + redisReaderGetError(reader_));
    }
    if (reply != nullptr) return Reply(static_cast<redisReply*>(reply));
    const std::size_t got = receive(buffer, sizeof buffer, deadline);
    received += got;
    if (received > kMaxReplyBytes) fail(RedisIoError::Kind::other, "reply too large");
    if (redisReaderFeed(reader_, buffer, got) != REDIS_OK) {
      fail(RedisIoError::Kind::other, "unreadable reply");
    }
  }
}

namespace {

void append_header(std::string& out, char kind, std::size_t n) {
  char digits[24];
  out += kind;
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  out += "\r\n";
}

// The protocol's form of a command, as redisFormatCommandArgv() makes it, written here into a
// buffer that is kept: that function allocates and printf()s each length, which costs a
// command of a dozen arguments more than the rest of sending it.
void append_command(std::string& out, std::span<const std::string_view> argv) {
  append_header(out, '*', argv.size());
  for (std::string_view arg : argv) {
    append_header(out, '$', arg.size());
    out += arg;
    out += "\r\n";
  }
}

}  // namespace

Reply RedisConnection::command(std::span<const std::string_view> argv, Deadline deadline) {
  out_.clear();
  if (asking_) out_ = "*1\r\n$6\r\nASKING\r\n";
  append_command(out_, argv);
  send_all(out_, deadline);
  if (!asking_) return read_reply(deadline);
  Reply asked = read_reply(deadline);
  Reply reply = read_reply(deadline);  // read in any case: the connection stays in step
  return asked->type == REDIS_REPLY_ERROR ? std::move(asked) : std::move(reply);
}

bool RedisConnection::still_open() {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  // Readable while idle means end of file, a reset, or bytes nobody asked for.
  if (ready == 0) return true;
  if (ssl_ == nullptr || (p.revents & (POLLERR | POLLHUP)) != 0) return false;
  // Over TLS the server may send records of the protocol's own after the handshake (TLS 1.3
  // session tickets): read them, and see whether anything else came.
  char byte = 0;
  ERR_clear_error();
  const int got = SSL_peek(ssl_, &byte, 1);
  const bool open = got <= 0 && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  return open;
}

}  // namespace siteshelper::helper::sites::redis
