/*
 * Reads or deletes the Redis list "block", each use on a new connection from redisClient.
 * readBlock and clearCache run their work through guarded, which turns exceptions into err and
 * strips passwords from the text of any failure.
 */
#include "net/redis/store.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <new>
#include <utility>

#include "base/failure.h"
#include "base/text.h"
#include "net/redis/client.h"
#include "net/redis/list_reply.h"
#include "net/redis/replies.h"

namespace {

const char kKey[] = "block";
const char kOutOfMemory[] = "out of memory while reading the list";
bool readList(const RedisSettings& settings, BlockList* list, std::string* err) {
  RedisConnection c;
  if (!redisClient(settings, &c, err)) return false;
  appendCommand(c, {"LRANGE", kKey, "0", "-1"});
  // Failures after connecting are prefixed with the server; list->server is set only on success.
  if (!flush(c, err) || !readListReply(c, list, err)) return failAt(c, err);
  list->server = c.where;
  return true;
}

bool deleteBlock(const RedisSettings& settings, const std::function<void()>& sent,
                 std::string* server, std::string* err) {
  RedisConnection c;
  if (!redisClient(settings, &c, err)) return false;
  *server = c.where;
  // *server is set before DEL goes out, so a failure still says where.
  appendCommand(c, {"DEL", kKey});
  if (!flush(c, err)) return failAt(c, err);
  // From here DEL may have taken effect even if its reply never comes.
  sent();
  return expectOk(c, err) || failAt(c, err);
}

// Runs one use of Redis: running out of memory, or anything else a library
// throws, fails it like anything else (outOfMemory says how), and no
// password shows in what went wrong.
template <typename Use>
bool guarded(const RedisSettings& settings, const char* outOfMemory, std::string* err, Use use) {
  bool ok = false;
  try {
    ok = use();
  } catch (const std::bad_alloc&) {
    *err = outOfMemory;
  } catch (const std::exception& e) {
    *err = std::string("the Redis client failed: ") + e.what();
  }
  // Only a failure's text is scrubbed; an exception leaves ok false.
  if (!ok) *err = withoutPasswords(std::move(*err), settings);
  return ok;
}

}  // namespace

bool readBlock(const RedisSettings& settings, BlockList* list, std::string* err) {
  return guarded(settings, kOutOfMemory, err, [&] { return readList(settings, list, err); });
}

bool clearCache(const RedisSettings& settings, const std::function<void()>& sent,
                std::string* server, std::string* err) {
  return guarded(settings, "out of memory while deleting the list", err,
                 [&] { return deleteBlock(settings, sent, server, err); });
}
