/*
 * Turns the Redis address and sentinel settings into RedisAddress values, and turns those back
 * into short descriptions for messages. Text starting with "unix:" or "/" is taken as a socket
 * path and checked against the size of sockaddr_un's path. Anything else goes through
 * parseNetworkAddress, which strips and checks an optional scheme and then hands host and port to
 * parseHostPort.
 */
#include "net/redis/target.h"

#include <sys/un.h>

#include "base/failure.h"
#include "base/text.h"

namespace {

constexpr int kRedisPort = 6379;
constexpr int kSentinelPort = 26379;

// Parses a TCP form with an optional redis:// or rediss:// in front.
bool parseNetworkAddress(std::string_view text, int defaultPort, RedisAddress* out,
                         std::string* err) {
  out->kind = RedisAddress::kTcp;
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    std::string scheme = lowerCase(text.substr(0, sep));
    if (scheme != "redis" && scheme != "rediss")
      return fail(err, "has a scheme other than redis or rediss");
    if (scheme == "rediss") out->kind = RedisAddress::kTls;
    text.remove_prefix(sep + 3);
    // Credentials and the database have settings of their own.
    if (text.find('@') != std::string_view::npos)
      return fail(err,
                  "must not carry a user or password: use BLOCKSYNC_REDIS_USERNAME and "
                  "BLOCKSYNC_REDIS_PASSWORD");
    if (text.find_first_of("?#") != std::string_view::npos)
      return fail(err, "must not carry a query");
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
      if (slash + 1 < text.size())
        return fail(err, "must not name a database: the list is always in database 6");
      text.remove_suffix(1);
    }
  }
  return parseHostPort(text, defaultPort, &out->server, err);
}

}  // namespace

bool parseRedisAddress(std::string_view text, RedisAddress* out, std::string* err) {
  if (text.starts_with("unix:") || text.starts_with("/")) {
    // Both "unix:/run/redis.sock" and "/run/redis.sock" give the path "/run/redis.sock";
    // "unix:run/redis.sock" is refused below.
    std::string_view path = text.starts_with("unix:") ? text.substr(5) : text;
    if (!path.starts_with("/")) return fail(err, "names a socket by a path that is not absolute");
    // The path must be at least one byte shorter than sun_path, leaving room for its terminating
    // NUL.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
      return fail(err, "names a socket path longer than a socket path may be");
    out->kind = RedisAddress::kUnix;
    out->path = std::string(path);
    return true;
  }
  return parseNetworkAddress(text, kRedisPort, out, err);
}

bool parseSentinels(std::string_view text, std::vector<RedisAddress>* out, std::string* err) {
  out->clear();
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (item.starts_with(' ')) item.remove_prefix(1);
    while (item.ends_with(' ')) item.remove_suffix(1);
    RedisAddress sentinel;
    // Spaces around each entry are trimmed, so "a:1, b" is two entries. On failure, err is
    // prefixed with the entry's 1-based position, as in "entry 2 ...".
    if (!parseNetworkAddress(item, kSentinelPort, &sentinel, err))
      return fail(err, "entry " + std::to_string(out->size() + 1) + " " + *err);
    if (!out->empty() && sentinel.kind != out->front().kind)
      return fail(err, "mixes sentinels with and without TLS");
    out->push_back(std::move(sentinel));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

std::string describe(const RedisAddress& address) {
  return address.kind == RedisAddress::kUnix ? address.path : describe(address.server);
}

std::string describeTarget(const RedisSettings& settings) {
  if (settings.sentinels.empty()) return describe(settings.address);
  return "the master \"" + printable(settings.master) + "\" of the sentinels";
}
