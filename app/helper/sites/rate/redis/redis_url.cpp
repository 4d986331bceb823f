/*
 * Turns a Redis URL into a RedisTarget or throws a RedisConfigError that says which part is wrong.
 * Checks on the whole text come first (length, spaces and control characters, a fragment), then
 * the scheme picks the parser for a socket path or for a list of hosts. The parsers cut views of
 * the caller's text from the front and store copies in one shared target, so the target does not
 * depend on the URL's lifetime. A per-thread flag, set for the time of the parse, keeps pieces of
 * a URL with user info out of the messages.
 */
#include "app/helper/sites/rate/redis/redis_url.h"

#include <sys/un.h>

#include <charconv>
#include <optional>

namespace siteshelper::helper::sites::redis {
namespace {

// sun_path holds the path and its terminating NUL.
constexpr std::size_t kMaxUnixPathBytes = sizeof(sockaddr_un::sun_path) - 1;
constexpr std::size_t kMaxMasterNameBytes = 128;

// Set while a URL with user info is parsed: a password holding an unescaped '/' or ','
// would otherwise be taken for a host or a path and quoted back in the message.
thread_local bool redact_quotes = false;

[[noreturn]] void fail(const std::string& what) { throw RedisConfigError("redis URL: " + what); }

// A piece of the URL as a message shows it.
std::string shown(std::string_view text) {
  if (redact_quotes) return "(not shown: the URL holds user info)";
  return "'" + std::string(text) + "'";
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_host_char(char c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; }

// Checks characters, not grouping. The dot is there for an IPv4 tail in dotted form; a '%' zone is
// refused.
bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

bool is_name_char(char c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `what` names the part in the message; the part itself is never shown, as it may be secret.
std::string percent_decode(std::string_view text, const char* what) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "a%4" has size 3, and 1 + 2 >= 3 fails, while "a%41"
    // passes and gives "aA".
    if (i + 2 >= text.size()) fail(std::string("incomplete percent-escape in the ") + what);
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) fail(std::string("bad percent-escape in the ") + what);
    // For "%2F" this is 2 * 16 + 15 = 47, a '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

template <typename T>
std::optional<T> parse_decimal(std::string_view digits, T max) {
  // Ten digits are at most 9,999,999,999, which a 64-bit unsigned long holds, so from_chars cannot
  // overflow there. Leading zeros are accepted within that length.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Compared before narrowing: 65536 cast to a 16-bit port would become 0.
  if (value > static_cast<unsigned long>(max)) return std::nullopt;
  return static_cast<T>(value);
}

int parse_db(std::string_view text) {
  auto db = parse_decimal<int>(text, kMaxRedisDb);
  if (!db) {
    fail("database " + shown(text) + " is not a number from 0 to " + std::to_string(kMaxRedisDb));
  }
  return *db;
}

void parse_user_info(std::string_view info, RedisTarget& target) {
  // Split at the first colon and before decoding: "u:a:b" gives the password "a:b", and "%3A" can
  // put a colon in the user name.
  const auto colon = info.find(':');
  target.user = percent_decode(info.substr(0, colon), "user name");
  if (colon != std::string_view::npos) {
    target.password = percent_decode(info.substr(colon + 1), "password");
    // Tells an empty password from none: "u:" sets it, "u" does not.
    target.has_password = true;
  }
}

RedisEndpoint parse_host_port(std::string_view text, std::uint16_t default_port) {
  RedisEndpoint endpoint;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) fail("unclosed '[' in a host");
    const std::string_view address = text.substr(1, close - 1);
    if (address.empty()) fail("empty IPv6 address");
    for (char c : address) {
      if (!is_ipv6_char(c)) fail(shown(address) + " is not an IPv6 address");
    }
    endpoint.host = std::string(address);
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      fail("unexpected text after the IPv6 address " + shown(endpoint.host));
    }
  } else {
    // An IPv6 address without brackets fails here: "fe80::1" leaves ":1" as its port, and "::1"
    // has an empty host.
    const auto colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (host.empty()) fail("a host is empty");
    for (char c : host) {
      if (!is_host_char(c)) fail(shown(host) + " is not a host name or address");
    }
    endpoint.host = std::string(host);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  endpoint.port = default_port;
  // `rest` is empty or starts with ':'. A bare "host:" is refused, as no digits follow the colon.
  if (!rest.empty()) {
    auto port = parse_decimal<std::uint16_t>(rest.substr(1), 65535);
    if (!port || *port == 0) {
      fail("port " + shown(rest.substr(1)) + " of host " + shown(endpoint.host) +
           " is not a number from 1 to 65535");
    }
    endpoint.port = *port;
  }
  return endpoint;
}

void parse_host_list(std::string_view list, std::uint16_t default_port, RedisTarget& target) {
  if (list.empty()) fail("no host given");
  std::size_t start = 0;
  while (true) {
    const auto comma = list.find(',', start);
    if (target.endpoints.size() == kMaxRedisEndpoints) {
      fail("more than " + std::to_string(kMaxRedisEndpoints) + " hosts");
    }
    // For the last host `comma` is npos, and substr stops at the end of the list. An empty item,
    // as in "a,,b" or "a,", is passed on and refused by parse_host_port.
    target.endpoints.push_back(parse_host_port(list.substr(start, comma - start), default_port));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// "?db=N": the only query the URLs take.
std::optional<int> parse_query(std::string_view query) {
  // A lone '?' counts as no query.
  if (query.empty()) return std::nullopt;
  if (query.substr(0, 3) != "db=") fail("unknown query; only '?db=N' is understood");
  return parse_db(query.substr(3));
}

// Splits off "user-info@" from the front of `rest`, looking no further than `end`.
std::string_view take_user_info(std::string_view& rest, std::size_t end, RedisTarget& target) {
  // The last '@' wins, so "u:p@q@host" has the password "p@q". With `end` at npos the whole of
  // `rest` is searched.
  const auto at = rest.substr(0, end).rfind('@');
  if (at == std::string_view::npos) return rest;
  parse_user_info(rest.substr(0, at), target);
  rest.remove_prefix(at + 1);
  return rest;
}

void parse_unix(std::string_view rest, RedisTarget& target) {
  // Looks only before the first '/', so an '@' in the socket path stays in the path.
  take_user_info(rest, rest.find('/'), target);
  const auto question = rest.find('?');
  // The query is cut off before decoding, so "%3F" can put a '?' in the path.
  const std::string path = percent_decode(rest.substr(0, question), "socket path");
  if (path.size() < 2 || path.front() != '/') fail("unix:// needs an absolute socket path");
  if (path.size() > kMaxUnixPathBytes) {
    fail("the socket path is longer than " + std::to_string(kMaxUnixPathBytes) + " bytes");
  }
  // Checked after decoding, because a "%00" would end the path early where it is read as a C
  // string.
  if (path.find('\0') != std::string::npos) fail("the socket path holds a NUL byte");
  RedisEndpoint endpoint;
  endpoint.is_unix = true;
  endpoint.path = path;
  target.endpoints.push_back(std::move(endpoint));
  if (question != std::string_view::npos) {
    if (auto db = parse_query(rest.substr(question + 1))) target.db = *db;
  }
}

void parse_master_name(std::string_view name, RedisTarget& target) {
  if (name.empty()) fail("redis-sentinel:// needs the master name after the hosts");
  if (name.size() > kMaxMasterNameBytes) fail("the master name is too long");
  for (char c : name) {
    if (!is_name_char(c)) fail(shown(name) + " is not a master name");
  }
  target.master_name = std::string(name);
}

enum class Network { plain, sentinel, cluster };

void parse_network(std::string_view rest, Network kind, RedisTarget& target) {
  const bool sentinel = kind == Network::sentinel;
  const auto authority_end = rest.find_first_of("/?");
  take_user_info(rest, authority_end, target);
  // Searched again, because take_user_info may have moved the front of `rest`, and the earlier
  // offset would no longer fit.
  const auto hosts_end = rest.find_first_of("/?");
  parse_host_list(rest.substr(0, hosts_end), sentinel ? kDefaultSentinelPort : kDefaultRedisPort,
                  target);
  rest = hosts_end == std::string_view::npos ? std::string_view() : rest.substr(hosts_end);

  const auto question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  const std::optional<int> query_db =
      question == std::string_view::npos ? std::nullopt : parse_query(rest.substr(question + 1));
  if (!path.empty()) path.remove_prefix(1);  // the '/'

  std::optional<int> path_db;
  if (sentinel) {
    // "mymaster/3" splits into the name and database 3; "mymaster/" gives the name and no
    // database.
    const auto slash = path.find('/');
    parse_master_name(path.substr(0, slash), target);
    if (slash != std::string_view::npos && slash + 1 < path.size()) {
      path_db = parse_db(path.substr(slash + 1));
    }
  } else if (!path.empty()) {
    path_db = parse_db(path);
  }
  if (path_db && query_db) fail("the database is given twice");
  target.db = path_db.value_or(query_db.value_or(0));
  if (kind == Network::cluster) {
    if (target.db != 0) fail("a Redis Cluster has only database 0");
    target.cluster = true;
  }
}

}  // namespace

std::string RedisEndpoint::describe() const {
  if (is_unix) return "unix:" + path;
  // Of the hosts parsed here only IPv6 ones hold a colon; the brackets keep it apart from the
  // port's.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

RedisTarget parse_redis_url(std::string_view url) {
  if (url.empty()) fail("empty");
  if (url.size() > kMaxRedisUrlBytes) {
    fail("longer than " + std::to_string(kMaxRedisUrlBytes) + " bytes");
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Without the cast a byte from 0x80 up could be negative and be refused as a control
    // character.
    const auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7f) {
      fail("a space or control character at offset " + std::to_string(i));
    }
  }
  if (url.find('#') != std::string_view::npos) fail("a fragment ('#') is not allowed");

  const auto separator = url.find("://");
  const std::string_view scheme =
      separator == std::string_view::npos ? std::string_view() : url.substr(0, separator);
  const std::string_view rest =
      separator == std::string_view::npos ? std::string_view() : url.substr(separator + 3);
  // redact_quotes outlives the call, so the destructor resets it on a throw as well as on return.
  struct Redaction {
    explicit Redaction(bool on) { redact_quotes = on; }
    ~Redaction() { redact_quotes = false; }
  } redaction(url.find('@') != std::string_view::npos);
  RedisTarget target;
  std::string_view network = scheme;
  // Tested before "redis", which is a prefix of it: "rediss-cluster" must leave "-cluster", not
  // "s-cluster".
  if (scheme.starts_with("rediss")) {
    target.tls = true;
    network.remove_prefix(6);
  } else if (scheme.starts_with("redis")) {
    network.remove_prefix(5);
  } else {
    // Matches none of the names below. Without it a URL with no scheme would leave `network` empty
    // and pass for plain Redis.
    network = "?";
  }
  if (scheme == "unix") {
    parse_unix(rest, target);
  } else if (network.empty()) {
    parse_network(rest, Network::plain, target);
  } else if (network == "-sentinel") {
    parse_network(rest, Network::sentinel, target);
  } else if (network == "-cluster") {
    parse_network(rest, Network::cluster, target);
  } else {
    fail(
        "must start with redis://, rediss://, redis-sentinel://, rediss-sentinel://, "
        "redis-cluster://, rediss-cluster:// or unix://");
  }
  for (RedisEndpoint& endpoint : target.endpoints) endpoint.tls = target.tls;
  return target;
}

}  // namespace siteshelper::helper::sites::redis
