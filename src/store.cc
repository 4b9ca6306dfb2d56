#include "store.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace {

const char kKey[] = "block";
const timeval kConnectTimeout = {5, 0};
const timeval kCommandTimeout = {3, 0};
const int kKeepAliveSeconds = 300;

// Never let the password reach a message, whatever a server echoes back.
std::string redact(std::string text, const std::string& password) {
  if (password.empty()) return text;
  for (size_t at; (at = text.find(password)) != std::string::npos;)
    text.replace(at, password.size(), "***");
  return text;
}

std::string contextError(const redisContext* c) {
  // A socket time-out surfaces as EAGAIN, whose wording hides what happened.
  if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) return "i/o timeout";
  return c->errstr;
}

void enableKeepAlive(int fd) {
  int on = 1, seconds = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Reads one reply; returns it, or null with error set (an error reply too).
RedisReply getReply(redisContext* c, std::string& error) {
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK) {
    error = contextError(c);
    return nullptr;
  }
  RedisReply reply(static_cast<redisReply*>(raw));
  if (reply->type == REDIS_REPLY_ERROR) {
    error.assign(reply->str, reply->len);
    return nullptr;
  }
  return reply;
}

}  // namespace

RedisClient redisClient(const HostPort& server, const std::string& password, std::string& error) {
  RedisClient c(redisConnectWithTimeout(server.host.c_str(), server.port, kConnectTimeout));
  if (!c) {
    error = "cannot allocate a Redis client";
    return nullptr;
  }
  if (c->err) {
    error = redact(c->errstr, password);
    return nullptr;
  }
  redisSetTimeout(c.get(), kCommandTimeout);
  enableKeepAlive(c->fd);
  // AUTH and SELECT go out together; both must succeed before the command.
  int pending = 0;
  if (!password.empty()) {
    redisAppendCommand(c.get(), "AUTH %b", password.data(), password.size());
    ++pending;
  }
  redisAppendCommand(c.get(), "SELECT 6");
  ++pending;
  for (; pending > 0; --pending) {
    if (!getReply(c.get(), error)) {
      error = redact(error, password);
      return nullptr;
    }
  }
  return c;
}

BlockList readBlock(const HostPort& server, const std::string& password) {
  BlockList list;
  RedisClient c = redisClient(server, password, list.error);
  if (!c) return list;
  redisAppendCommand(c.get(), "LRANGE %s 0 -1", kKey);
  list.reply = getReply(c.get(), list.error);
  if (!list.reply) {
    list.error = redact(list.error, password);
    return list;
  }
  if (list.reply->type != REDIS_REPLY_ARRAY) {
    list.error = "unexpected reply to LRANGE";
    list.reply.reset();
    return list;
  }
  list.entries.reserve(list.reply->elements);
  for (size_t i = 0; i < list.reply->elements; ++i) {
    const redisReply* e = list.reply->element[i];
    list.entries.emplace_back(e->str ? e->str : "", e->len);
  }
  return list;
}

void clearCache(const HostPort& server, const std::string& password) {
  std::string ignored;
  RedisClient c = redisClient(server, password, ignored);
  if (!c) return;
  redisAppendCommand(c.get(), "DEL %s", kKey);
  getReply(c.get(), ignored);
}
