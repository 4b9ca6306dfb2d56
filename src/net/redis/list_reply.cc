#include "net/redis/list_reply.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/text.h"
#include "net/redis/replies.h"

namespace {

const char kOutOfMemory[] = "out of memory while reading the list";
// Room reserved up front for a list's entries, whatever count the server
// declares; more comes as entries arrive.
constexpr int kReservedEntries = 1 << 16;
// More than a list could hold and still be sent within the unit's memory
// bound (256 MB: the request takes several times the list's bytes), and far
// beyond the service's limits: a reply past either is refused as it
// arrives, whatever the server declares or streams.
constexpr size_t kMaxListBytes = 64 << 20;
constexpr long long kMaxEntries = 4 << 20;

std::string replyKind(int type) {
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

// An LRANGE reply, collected straight from the reader: the entries' bytes
// into one buffer rather than as a reply object per entry.
struct Collector {
  int type = 0;       // the reply's own type
  std::string error;  // its text, for an error reply
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> spans;  // offset and length of each entry
  std::string stray;                             // what the first element that is not a string was
  std::string refusal;  // why the collector stopped the reply, "" if it did not
};

// Reader callbacks with a Collector as the reader's privdata. Each returns
// the collector itself as the reply object, which it owns, so freeing is a
// no-op; returning null stops the reader (it reads as out of memory, unless
// the collector says why).
Collector& collector(const redisReadTask* task) { return *static_cast<Collector*>(task->privdata); }

// Whether task is the reply itself, an element of it, or deeper down.
bool isReply(const redisReadTask* task) { return !task->parent; }
bool isElement(const redisReadTask* task) { return task->parent && !task->parent->parent; }

void noteStray(Collector& got, const redisReadTask* task, int type) {
  if (got.stray.empty())
    got.stray = "element " + std::to_string(task->idx + 1) + " of the reply to LRANGE is " +
                replyKind(type) + ", not a string";
}

void* collectString(const redisReadTask* task, char* text, size_t length) {
  Collector& got = collector(task);
  try {
    if (isReply(task)) {
      got.type = task->type;
      // Only what a failure shows is kept, and one byte to say there is more.
      if (task->type == REDIS_REPLY_ERROR)
        got.error.assign(text, std::min(length, kErrorShown + 1));
    } else if (isElement(task) && task->type != REDIS_REPLY_STRING) {
      noteStray(got, task, task->type);
    } else if (isElement(task)) {
      got.spans.emplace_back(got.bytes.size(), length);
      got.bytes.append(text, length);
    }
  } catch (const std::bad_alloc&) {
    got.refusal = kOutOfMemory;
    return nullptr;
  }
  return &got;
}

void* collectArray(const redisReadTask* task, int elements) {
  Collector& got = collector(task);
  if (isReply(task)) {
    got.type = REDIS_REPLY_ARRAY;
    if (elements > kMaxEntries) {
      got.refusal = "the reply to LRANGE declares " + grouped(static_cast<size_t>(elements)) +
                    " entries, more than the " + grouped(kMaxEntries) + " a list may hold";
      return nullptr;
    }
    try {
      got.spans.reserve(static_cast<size_t>(std::clamp(elements, 0, kReservedEntries)));
    } catch (const std::bad_alloc&) {
      got.refusal = kOutOfMemory;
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

// Returns why a collected reply is not a list of entries, or "" when it is
// one. The reply's type decides: an error is one, whatever its text.
std::string notAList(const Collector& got) {
  if (got.type == REDIS_REPLY_ERROR) return errorText(got.error);
  if (got.type != REDIS_REPLY_ARRAY)
    return "the reply to LRANGE is " + replyKind(got.type) + ", not a list";
  return got.stray;
}

}  // namespace

bool readListReply(RedisConnection& c, BlockList* list, std::string* err) {
  // Declared first: the connection's reader points at it until the end.
  Collector got;
  c.reader->fn = const_cast<redisReplyObjectFunctions*>(&kCollectInto);
  c.reader->privdata = &got;
  void* reply = nullptr;
  if (!readReply(c, kMaxListBytes, &reply, err)) {
    if (!got.refusal.empty()) *err = got.refusal;
    return false;
  }
  if (std::string problem = notAList(got); !problem.empty()) return fail(err, std::move(problem));
  list->bytes = std::move(got.bytes);
  list->entries.reserve(got.spans.size());
  for (const auto& [offset, length] : got.spans)
    list->entries.emplace_back(list->bytes.data() + offset, length);
  return true;
}
