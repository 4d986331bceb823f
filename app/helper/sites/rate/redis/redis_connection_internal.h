// One connection to a Redis server, with the socket handled here and hiredis used only for
// the protocol's reader (redisReader); commands are written here.
//
// hiredis 0.14 writes with write(2), so a server that went away raises SIGPIPE and kills a
// host that has not ignored it; its timeouts are per system call, not per command; and its
// sockets are not close-on-exec. Owning the socket gives send(MSG_NOSIGNAL), SOCK_CLOEXEC,
// a non-blocking connect and one deadline for a whole command, without touching the
// process's signal dispositions.
//
// An endpoint with `tls` speaks TLS over the same socket (redis_tls_internal.h): OpenSSL
// reads and writes through that socket, hiredis still reads the replies.
//
// Not thread-safe: one thread at a time (the pool hands a connection to one caller).
#ifndef SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_CONNECTION_INTERNAL_H_
#define SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_CONNECTION_INTERNAL_H_

#include <hiredis/hiredis.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/helper/sites/rate/redis/redis_tls_internal.h"
#include "app/helper/sites/rate/redis/redis_url.h"

namespace siteshelper::helper::sites::redis {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// The connection failed, timed out or received something that is not a reply. The
// connection is closed afterwards. Messages name the endpoint, never a secret.
class RedisIoError : public std::runtime_error {
 public:
  enum class Kind {
    timeout,  // the deadline passed; the server may still act on what was sent
    closed,   // refused, reset or closed by the peer
    other,    // anything else (resolution, protocol, a reply too large)
  };
  RedisIoError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Largest reply accepted, and the most elements of one array in it: the replies this store
// reads are a few dozen bytes, and a server (or something posing as one) must not be able
// to make the host allocate without bound.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
inline constexpr int kMaxReplyElements = 1024;

class RedisConnection {
 public:
  // Connects before `deadline`, with the TLS handshake for an endpoint with `tls` (which
  // needs `tls_context`). Throws RedisIoError.
  RedisConnection(const RedisEndpoint& endpoint, Deadline deadline,
                  const TlsContext* tls_context = nullptr);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command and reads its reply before `deadline`. An error reply is a reply
  // (type REDIS_REPLY_ERROR); only I/O and protocol failures throw RedisIoError, after
  // which the connection must be dropped.
  Reply command(std::span<const std::string_view> argv, Deadline deadline);

  // False when the server has closed this idle connection or sent something unasked: a
  // reused connection is checked before a command is sent on it, so that a restart of the
  // server costs a reconnect rather than a command that may or may not have run.
  // (Over TLS, records the server sent after the handshake, such as session tickets, are
  // read here and do not count as unasked.)
  bool still_open();

  // While set, each command is sent after an ASKING in the same write (a cluster node then
  // serves a slot it is importing); an error reply to the ASKING is the command's reply.
  void set_asking(bool on) { asking_ = on; }

  const RedisEndpoint& endpoint() const { return endpoint_; }
  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }

 private:
  void start_tls(const TlsContext& tls_context, Deadline deadline);
  void send_all(std::string_view data, Deadline deadline);
  void send_all_tls(std::string_view data, Deadline deadline);
  Reply read_reply(Deadline deadline);
  // Reads what is there into `buffer`, waiting for it before `deadline`; returns the bytes.
  std::size_t receive(char* buffer, std::size_t size, Deadline deadline);
  std::size_t receive_tls(char* buffer, std::size_t size, Deadline deadline);
  // Waits as an OpenSSL call that returned `rc` asks, or fails with its error.
  void wait_for_tls(int rc, Deadline deadline, const char* doing);
  void wait_for(short events, Deadline deadline, const char* doing);
  [[noreturn]] void fail(RedisIoError::Kind kind, const std::string& what) const;

  RedisEndpoint endpoint_;
  int fd_ = -1;
  pid_t pid_;
  redisReader* reader_ = nullptr;
  SSL* ssl_ = nullptr;
  bool asking_ = false;
  std::string out_;  // the command being sent, its storage kept from one to the next
};

// A protocol reader that refuses arrays longer than kMaxReplyElements (hiredis 0.14 has no
// such limit and allocates whatever a reply header announces). Free with redisReaderFree.
redisReader* make_limited_reader();

// Connects a socket to `endpoint` before `deadline`; close-on-exec and non-blocking.
// Throws RedisIoError.
int connect_socket(const RedisEndpoint& endpoint, Deadline deadline);

}  // namespace siteshelper::helper::sites::redis

#endif  // SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_CONNECTION_INTERNAL_H_
