#include "store.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

const char kKey[] = "block";
constexpr int kDatabase = 6;
const timeval kConnectTimeout = {5, 0};
// The time one command may take, its whole reply included.
constexpr std::chrono::seconds kCommandTimeout{3};
constexpr int kKeepAliveSeconds = 300;
// Room reserved up front for a list's entries, whatever count the server
// declares; more comes as entries arrive.
constexpr int kReservedEntries = 1 << 16;

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using RedisContext = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReply = std::unique_ptr<redisReply, ReplyDeleter>;

std::string contextError(const redisContext* c) {
  // A socket time-out surfaces as EAGAIN, whose wording hides what happened.
  if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) return "i/o timeout";
  return c->errstr;
}

std::string kindOf(int type) {
  switch (type) {
    case REDIS_REPLY_STRING: return "a string";
    case REDIS_REPLY_ARRAY: return "an array";
    case REDIS_REPLY_INTEGER: return "an integer";
    case REDIS_REPLY_NIL: return "a nil";
    case REDIS_REPLY_STATUS: return "a status";
    case REDIS_REPLY_ERROR: return "an error";
    default: return "of an unknown type";
  }
}

// The reply to AUTH may echo the password, so only its error code is shown.
std::string authRefusal(std::string_view reply) {
  std::string_view code = reply.substr(0, reply.find(' '));
  bool isCode = !code.empty() && code.size() <= 32 &&
                std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return (isCode ? std::string(code) : std::string("ERR")) +
         ": AUTH was refused (the server's message is not shown: it may repeat the password)";
}

void enableKeepAlive(int fd) {
  int on = 1, seconds = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Waits until fd is ready for events; false once deadline has passed.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p = {fd, events, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next read or write says why
  }
}

// Writes the commands appended so far, within the command time-out.
bool flush(redisContext* c, std::string* err) {
  const auto deadline = Clock::now() + kCommandTimeout;
  for (int done = 0; !done;) {
    if (!waitReady(c->fd, POLLOUT, deadline)) {
      *err = "i/o timeout";
      return false;
    }
    if (redisBufferWrite(c, &done) != REDIS_OK) {
      *err = contextError(c);
      return false;
    }
  }
  return true;
}

// Reads one whole reply within the command time-out, however the server
// spreads its bytes.
bool readReply(redisContext* c, void** reply, std::string* err) {
  const auto deadline = Clock::now() + kCommandTimeout;
  for (;;) {
    if (redisGetReplyFromReader(c, reply) != REDIS_OK) {
      *err = c->errstr;
      return false;
    }
    if (*reply) return true;
    if (!waitReady(c->fd, POLLIN, deadline)) {
      *err = "i/o timeout";
      return false;
    }
    if (redisBufferRead(c) != REDIS_OK) {
      *err = contextError(c);
      return false;
    }
  }
}

// Reads the reply to one command (AUTH, SELECT, DEL); an error reply fails.
bool expectSuccess(redisContext* c, bool isAuth, std::string* err) {
  void* raw = nullptr;
  if (!readReply(c, &raw, err)) return false;
  RedisReply reply(static_cast<redisReply*>(raw));
  if (reply->type != REDIS_REPLY_ERROR) return true;
  std::string_view text(reply->str, reply->len);
  *err = isAuth ? authRefusal(text) : std::string(text);
  return false;
}

// Returns in *out a client connected to server, authenticated when there is
// a password, and on database 6.
bool redisClient(const HostPort& server, const std::string& password, RedisContext* out,
                 std::string* err) {
  RedisContext c(redisConnectWithTimeout(server.host.c_str(), server.port, kConnectTimeout));
  if (!c) {
    *err = "cannot allocate a Redis client";
    return false;
  }
  if (c->err) {
    *err = c->errstr;
    return false;
  }
  // A backstop under the deadlines kept here.
  const timeval commandTimeout = {kCommandTimeout.count(), 0};
  redisSetTimeout(c.get(), commandTimeout);
  enableKeepAlive(c->fd);
  // AUTH and SELECT go out together; both must succeed before the command.
  if (!password.empty()) redisAppendCommand(c.get(), "AUTH %b", password.data(), password.size());
  redisAppendCommand(c.get(), "SELECT %d", kDatabase);
  if (!flush(c.get(), err)) return false;
  if (!password.empty() && !expectSuccess(c.get(), true, err)) return false;
  if (!expectSuccess(c.get(), false, err)) return false;
  *out = std::move(c);
  return true;
}

// An LRANGE reply, collected straight from the reader: the entries' bytes
// into one buffer rather than as a reply object per entry.
struct Collector {
  int type = 0;       // the reply's own type
  std::string error;  // its text, for an error reply
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> spans;  // offset and length of each entry
  std::string stray;                             // what the first element that is not a string was
};

// Reader callbacks with a Collector as the reader's privdata. Each returns
// the collector itself as the reply object, which it owns, so freeing is a
// no-op; returning null tells the reader it is out of memory.
Collector& collector(const redisReadTask* task) { return *static_cast<Collector*>(task->privdata); }

// Whether task is the reply itself, an element of it, or deeper down.
bool isReply(const redisReadTask* task) { return !task->parent; }
bool isElement(const redisReadTask* task) { return task->parent && !task->parent->parent; }

void noteStray(Collector& got, const redisReadTask* task, int type) {
  if (got.stray.empty())
    got.stray = "element " + std::to_string(task->idx + 1) + " of the reply to LRANGE is " +
                kindOf(type) + ", not a string";
}

void* collectString(const redisReadTask* task, char* text, size_t length) {
  Collector& got = collector(task);
  try {
    if (isReply(task)) {
      got.type = task->type;
      if (task->type == REDIS_REPLY_ERROR) got.error.assign(text, length);
    } else if (isElement(task) && task->type != REDIS_REPLY_STRING) {
      noteStray(got, task, task->type);
    } else if (isElement(task)) {
      got.spans.emplace_back(got.bytes.size(), length);
      got.bytes.append(text, length);
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &got;
}

void* collectArray(const redisReadTask* task, int elements) {
  Collector& got = collector(task);
  if (isReply(task)) {
    got.type = REDIS_REPLY_ARRAY;
    try {
      got.spans.reserve(static_cast<size_t>(std::clamp(elements, 0, kReservedEntries)));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  } else if (isElement(task)) {
    noteStray(got, task, REDIS_REPLY_ARRAY);
  }
  return &got;
}

// An integer or a nil: never an entry.
void* collectScalar(const redisReadTask* task, int type) {
  Collector& got = collector(task);
  if (isReply(task)) got.type = type;
  if (isElement(task)) noteStray(got, task, type);
  return &got;
}

void* collectInteger(const redisReadTask* task, long long) {
  return collectScalar(task, REDIS_REPLY_INTEGER);
}

void* collectNil(const redisReadTask* task) { return collectScalar(task, REDIS_REPLY_NIL); }

void keepObject(void*) {}

redisReplyObjectFunctions kCollectInto = {collectString, collectArray, collectInteger, collectNil,
                                          keepObject};

// A server may echo the password in any error, not only AUTH's; one of four
// characters or more is hidden wherever it appears.
std::string withoutPassword(std::string text, const std::string& password) {
  if (password.size() < 4) return text;
  for (size_t at; (at = text.find(password)) != std::string::npos;)
    text.replace(at, password.size(), "***");
  return text;
}

bool readList(const HostPort& server, const std::string& password, BlockList* list,
              std::string* err) {
  RedisContext c;
  if (!redisClient(server, password, &c, err)) return false;
  Collector got;
  c->reader->fn = &kCollectInto;
  c->reader->privdata = &got;
  redisAppendCommand(c.get(), "LRANGE %s 0 -1", kKey);
  void* reply = nullptr;
  if (!flush(c.get(), err) || !readReply(c.get(), &reply, err)) return false;
  if (got.type == REDIS_REPLY_ERROR) {
    *err = got.error;
    return false;
  }
  if (got.type != REDIS_REPLY_ARRAY) {
    *err = "the reply to LRANGE is " + kindOf(got.type) + ", not a list";
    return false;
  }
  if (!got.stray.empty()) {
    *err = got.stray;
    return false;
  }
  try {
    list->bytes = std::move(got.bytes);
    list->entries.reserve(got.spans.size());
    for (const auto& [offset, length] : got.spans)
      list->entries.emplace_back(list->bytes.data() + offset, length);
  } catch (const std::bad_alloc&) {
    *err = "out of memory for the list";
    return false;
  }
  return true;
}

bool deleteList(const HostPort& server, const std::string& password, std::string* err) {
  RedisContext c;
  if (!redisClient(server, password, &c, err)) return false;
  redisAppendCommand(c.get(), "DEL %s", kKey);
  return flush(c.get(), err) && expectSuccess(c.get(), false, err);
}

}  // namespace

bool readBlock(const HostPort& server, const std::string& password, BlockList* list,
               std::string* err) {
  bool ok;
  try {
    ok = readList(server, password, list, err);
  } catch (const std::bad_alloc&) {
    list->entries.clear();
    list->bytes.clear();
    *err = "out of memory while reading the list";
    return false;
  }
  if (!ok) *err = withoutPassword(std::move(*err), password);
  return ok;
}

bool clearCache(const HostPort& server, const std::string& password, std::string* err) {
  bool ok = deleteList(server, password, err);
  if (!ok) *err = withoutPassword(std::move(*err), password);
  return ok;
}
