#include "store.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

struct RedisReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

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

// Reader callbacks that collect an LRANGE reply into a BlockList (the
// reader's privdata). Each returns the list itself as the reply object, which
// the list owns, so freeing is a no-op.
BlockList& collector(const redisReadTask* task) { return *static_cast<BlockList*>(task->privdata); }

void* collectString(const redisReadTask* task, char* text, size_t length) {
  BlockList& list = collector(task);
  if (task->parent) {
    list.entries.emplace_back(list.bytes.size(), length);
    list.bytes.append(text, length);
  } else {
    list.type = task->type;
    if (task->type == REDIS_REPLY_ERROR) list.error.assign(text, length);
  }
  return &list;
}

void* collectArray(const redisReadTask* task, int elements) {
  BlockList& list = collector(task);
  if (!task->parent) {
    list.type = REDIS_REPLY_ARRAY;
    list.entries.reserve(static_cast<size_t>(std::max(elements, 0)));
  }
  return &list;
}

void* collectInteger(const redisReadTask* task, long long) {
  BlockList& list = collector(task);
  if (!task->parent) list.type = REDIS_REPLY_INTEGER;
  return &list;
}

void* collectNil(const redisReadTask* task) {
  BlockList& list = collector(task);
  if (!task->parent) list.type = REDIS_REPLY_NIL;
  return &list;
}

void keepObject(void*) {}

redisReplyObjectFunctions kCollectInto = {collectString, collectArray, collectInteger, collectNil,
                                          keepObject};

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

std::vector<std::string_view> entryViews(const BlockList& list) {
  std::vector<std::string_view> views;
  views.reserve(list.entries.size());
  for (const auto& [offset, length] : list.entries)
    views.emplace_back(list.bytes.data() + offset, length);
  return views;
}

BlockList readBlock(const HostPort& server, const std::string& password) {
  BlockList list;
  RedisClient c = redisClient(server, password, list.error);
  if (!c) return list;
  // The reply is built straight into list rather than as reply objects.
  c->reader->fn = &kCollectInto;
  c->reader->privdata = &list;
  redisAppendCommand(c.get(), "LRANGE %s 0 -1", kKey);
  void* reply = nullptr;
  if (redisGetReply(c.get(), &reply) != REDIS_OK) {
    list.error = redact(contextError(c.get()), password);
  } else if (list.type == REDIS_REPLY_ERROR) {
    list.error = redact(list.error, password);
  } else if (list.type != REDIS_REPLY_ARRAY) {
    list.error = "unexpected reply to LRANGE";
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
