#include "store.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "failure.h"
#include "redis/connection.h"
#include "redis/sentinel.h"

namespace {

const char kKey[] = "block";
const char kDatabase[] = "6";
// Room reserved up front for a list's entries, whatever count the server
// declares; more comes as entries arrive.
constexpr int kReservedEntries = 1 << 16;
// What a reply to ROLE may take, at most.
constexpr size_t kMaxRoleReply = 64 * 1024;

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

// Checks the reply to ROLE: a server that Sentinel names may since have been
// demoted, and a replica's list is stale and cannot be deleted.
bool expectMaster(RedisConnection& c, std::string* err) {
  void* raw = nullptr;
  if (!readReply(c, kMaxRoleReply, &raw, err)) return false;
  RedisReply reply(static_cast<redisReply*>(raw));
  // A refusal (an ACL without +role) is the server's to explain.
  if (reply->type == REDIS_REPLY_ERROR) return fail(err, std::string(reply->str, reply->len));
  std::string role;
  if (reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 &&
      reply->element[0]->type == REDIS_REPLY_STRING)
    role.assign(reply->element[0]->str, reply->element[0]->len);
  if (role == "master") return true;
  return fail(err, role == "slave" ? "a replica, not the master"
                                   : "not the master (its reply to ROLE is not \"master\")");
}

// Says on which server something went wrong; returns false.
bool at(const RedisConnection& c, std::string* err) { return fail(err, c.where + ": " + *err); }

// Returns in *c a client connected to the server that holds the list (the
// master the sentinels name, when there are sentinels), authenticated when
// there is a password, and on database 6. What goes wrong names the server.
bool redisClient(const RedisSettings& settings, RedisConnection* c, std::string* err) {
  RedisAddress address = settings.address;
  const bool named = !settings.sentinels.empty();
  std::string sentinel;
  if (named && !discoverMaster(settings, &address, &sentinel, err)) return false;
  c->where = named ? "master " + describe(address) + " (named by sentinel " + sentinel + ")"
                   : describe(address);
  if (!connectRedis(address, settings, c, err)) return at(*c, err);
  // AUTH and SELECT go out together; both must succeed before the command.
  appendAuth(*c, settings.username, settings.password);
  appendCommand(*c, {"SELECT", kDatabase});
  if (named) appendCommand(*c, {"ROLE"});
  return (flush(*c, err) && (settings.password.empty() || expectAuthAccepted(*c, err)) &&
          expectOk(*c, err) && (!named || expectMaster(*c, err))) ||
         at(*c, err);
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

const redisReplyObjectFunctions kCollectInto = {collectString, collectArray, collectInteger,
                                                collectNil, keepObject};

// A server may echo the password in any error, not only AUTH's; one of four
// characters or more is hidden wherever it appears.
std::string withoutPasswords(std::string text, const RedisSettings& settings) {
  for (const std::string* password : {&settings.password, &settings.sentinelPassword}) {
    if (password->size() < 4) continue;
    for (size_t at; (at = text.find(*password)) != std::string::npos;)
      text.replace(at, password->size(), "***");
  }
  return text;
}

bool readList(const RedisSettings& settings, BlockList* list, std::string* err) {
  // Declared first: the connection's reader points at it until the end.
  Collector got;
  RedisConnection c;
  if (!redisClient(settings, &c, err)) return false;
  c.context->reader->fn = const_cast<redisReplyObjectFunctions*>(&kCollectInto);
  c.context->reader->privdata = &got;
  appendCommand(c, {"LRANGE", kKey, "0", "-1"});
  void* reply = nullptr;
  if (!flush(c, err) || !readReply(c, std::numeric_limits<size_t>::max(), &reply, err))
    return at(c, err);
  if (got.type == REDIS_REPLY_ERROR) return at(c, &(*err = got.error));
  if (got.type != REDIS_REPLY_ARRAY)
    return at(c, &(*err = "the reply to LRANGE is " + kindOf(got.type) + ", not a list"));
  if (!got.stray.empty()) return at(c, &(*err = got.stray));
  list->server = c.where;
  list->bytes = std::move(got.bytes);
  list->entries.reserve(got.spans.size());
  for (const auto& [offset, length] : got.spans)
    list->entries.emplace_back(list->bytes.data() + offset, length);
  return true;
}

bool deleteList(const RedisSettings& settings, std::string* server, std::string* err) {
  RedisConnection c;
  if (!redisClient(settings, &c, err)) return false;
  *server = c.where;
  appendCommand(c, {"DEL", kKey});
  return (flush(c, err) && expectOk(c, err)) || at(c, err);
}

// Runs one use of Redis: running out of memory fails it like anything else,
// and no password shows in what went wrong.
template <typename Use>
bool guarded(const RedisSettings& settings, const char* doing, std::string* err, Use use) {
  bool ok = false;
  try {
    ok = use();
  } catch (const std::bad_alloc&) {
    *err = std::string("out of memory while ") + doing;
  }
  if (!ok) *err = withoutPasswords(std::move(*err), settings);
  return ok;
}

}  // namespace

bool readBlock(const RedisSettings& settings, BlockList* list, std::string* err) {
  return guarded(settings, "reading the list", err, [&] { return readList(settings, list, err); });
}

bool clearCache(const RedisSettings& settings, std::string* server, std::string* err) {
  return guarded(settings, "deleting the list", err,
                 [&] { return deleteList(settings, server, err); });
}
