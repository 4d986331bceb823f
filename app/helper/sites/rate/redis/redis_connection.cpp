#include "app/helper/sites/rate/redis/redis_connection_internal.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

RedisConnection::RedisConnection(const RedisEndpoint& endpoint, Deadline deadline)
    : endpoint_(endpoint), pid_(::getpid()) {
  fd_ = connect_socket(endpoint, deadline);
  try {
    reader_ = make_limited_reader();
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

RedisConnection::~RedisConnection() {
  if (reader_ != nullptr) redisReaderFree(reader_);
  // A child after fork() never gets here with its parent's connection (the pool abandons
  // those), but close() would be harmless anyway: it drops this process's reference only.
  if (fd_ >= 0) ::close(fd_);
}

void RedisConnection::fail(RedisIoError::Kind kind, const std::string& what) const {
  throw RedisIoError(kind, "redis at " + endpoint_.describe() + ": " + what);
}

void RedisConnection::wait_for(short events, Deadline deadline, const char* doing) {
  if (!poll_until(fd_, events, deadline)) fail(RedisIoError::Kind::timeout, doing);
}

void RedisConnection::send_all(std::string_view data, Deadline deadline) {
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
    wait_for(POLLIN, deadline, "timed out waiting for a reply");
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got == 0) fail(RedisIoError::Kind::closed, "the server closed the connection");
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      const int error = errno;
      fail(is_closed_errno(error) ? RedisIoError::Kind::closed : RedisIoError::Kind::other,
           "receiving failed: " + errno_text(error));
    }
    received += static_cast<std::size_t>(got);
    if (received > kMaxReplyBytes) fail(RedisIoError::Kind::other, "reply too large");
    if (redisReaderFeed(reader_, buffer, static_cast<std::size_t>(got)) != REDIS_OK) {
      fail(RedisIoError::Kind::other, "unreadable reply");
    }
  }
}

Reply RedisConnection::command(std::span<const std::string_view> argv, Deadline deadline) {
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  pointers.reserve(argv.size());
  lengths.reserve(argv.size());
  for (std::string_view arg : argv) {
    pointers.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()),
                                            pointers.data(), lengths.data());
  if (length < 0) throw std::bad_alloc();
  std::unique_ptr<char, void (*)(char*)> owned(formatted, redisFreeCommand);
  send_all(std::string_view(formatted, static_cast<std::size_t>(length)), deadline);
  return read_reply(deadline);
}

bool RedisConnection::still_open() const {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  // Readable while idle means end of file, a reset, or bytes nobody asked for.
  return ready == 0;
}

}  // namespace siteshelper::helper::sites::redis
