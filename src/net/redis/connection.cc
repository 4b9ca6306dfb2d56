/*
 * Opens one connection to Redis over a local socket, TCP or TLS, and runs commands on it in
 * batches. appendCommand queues commands formatted by hiredis in pending; flush writes them and
 * starts the batch's deadline, which every readReply after it checks until the next flush. Replies
 * are parsed by the connection's hiredis reader, and readReplyObject hands one to an owning
 * RedisReply. Every deadline is capped by limit.
 */
#include "net/redis/connection.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "base/failure.h"
#include "base/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keep-alive probes after 5 minutes of quiet, every 5 minutes.
constexpr KeepAlive kKeepAlive = {300, 300};

Deadline batchDeadline(const RedisConnection& c) {
  return {c.deadline, "no complete reply within " + durationText(c.bounds.command)};
}

}  // namespace

bool connectRedis(const RedisAddress& address, const RedisSettings& settings, RedisConnection* out,
                  std::string* err) {
  // A null reader means redisReaderCreate could not allocate.
  if (!out->reader) throw std::bad_alloc();
  out->bounds = settings.bounds;
  // The connect bound never runs past the caller's limit.
  const auto at = std::min(Clock::now() + settings.bounds.connect, out->limit);
  const std::string within = " within " + durationText(settings.bounds.connect);
  if (address.kind == RedisAddress::kUnix)
    return connectLocal(out->socket, address.path, {at, "no connection" + within}, err);
  if (!connectTcp(out->socket, address.server.host, address.server.port, kKeepAlive,
                  {at, "no connection" + within}, "", err, settings.lookUp))
    return false;
  const std::string& name = settings.serverName.empty() ? address.server.host : settings.serverName;
  // Plain TCP ends here; the TLS handshake is given serverName when set, else the host.
  return address.kind != RedisAddress::kTls ||
         startTls(out->socket, {settings.caPem, settings.certPem, settings.keyPem}, name, "",
                  {at, "TLS handshake: no answer" + within}, "TLS handshake: ", err);
}

void appendCommand(RedisConnection& c, std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (std::string_view a : args) {
    // Each view's data and length go to hiredis as they are, so no terminating null byte is
    // needed.
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* command = nullptr;
  int length =
      redisFormatCommandArgv(&command, static_cast<int>(argv.size()), argv.data(), lengths.data());
  // A negative length is hiredis failing to format or allocate.
  if (length < 0) throw std::bad_alloc();
  c.pending.append(command, static_cast<size_t>(length));
  redisFreeCommand(command);
}

bool flush(RedisConnection& c, std::string* err) {
  c.deadline = std::min(Clock::now() + c.bounds.command, c.limit);
  if (!writeAll(c.socket, c.pending, batchDeadline(c), err)) return false;
  // pending is kept after a failed write.
  c.pending.clear();
  return true;
}

bool readReply(RedisConnection& c, size_t maxBytes, void** reply, std::string* err) {
  redisReader* reader = c.reader.get();
  size_t taken = 0;
  std::array<char, 65536> buffer;
  // Every reply ends with a line end, and the reader scans an unfinished
  // line from its start on each call: asked only once a line end came,
  // it reads a long line in linear time.
  bool lineEnded = true;
  for (;;) {
    // lineEnded starts true: bytes fed while reading an earlier reply of the batch may already
    // hold this one whole.
    if (lineEnded && redisReaderGetReply(reader, reply) != REDIS_OK)
      return fail(err, reader->errstr);
    if (*reply) return true;
    // However fast a server streams, the bound holds.
    if (Clock::now() >= c.deadline) return fail(err, batchDeadline(c).late);
    size_t got = 0;
    if (!readSome(c.socket, boost::asio::buffer(buffer), batchDeadline(c), &got, err)) return false;
    if (got == 0) return fail(err, "the server closed the connection");
    taken += got;
    // taken counts every byte read in this call, and the message rounds down: a maxBytes of 65536
    // reads as 64 KiB.
    if (taken > maxBytes)
      return fail(err, "the reply is longer than " + std::to_string(maxBytes >> 10) + " KiB");
    if (redisReaderFeed(reader, buffer.data(), got) != REDIS_OK) return fail(err, reader->errstr);
    lineEnded = std::memchr(buffer.data(), '\n', got) != nullptr;
  }
}

// The cast holds only while the reader builds hiredis's own objects, not after readListReply has
// swapped its functions.
bool readReplyObject(RedisConnection& c, size_t maxBytes, RedisReply* reply, std::string* err) {
  void* raw = nullptr;
  if (!readReply(c, maxBytes, &raw, err)) return false;
  reply->reset(static_cast<redisReply*>(raw));
  return true;
}
