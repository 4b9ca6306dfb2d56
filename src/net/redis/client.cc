#include "net/redis/client.h"

#include "base/failure.h"
#include "base/text.h"
#include "net/redis/replies.h"
#include "net/redis/sentinel.h"

namespace {

const char kDatabase[] = "6";
// What a reply to ROLE may take, at most.
constexpr size_t kMaxRoleReply = size_t{64} * 1024;

// Checks the reply to ROLE: a server that Sentinel names may since have been
// demoted, and a replica's list is stale and cannot be deleted.
bool expectMaster(RedisConnection& c, std::string* err) {
  RedisReply reply;
  if (!readReplyObject(c, kMaxRoleReply, &reply, err)) return false;
  // A refusal (an ACL without +role) is the server's to explain.
  if (reply->type == REDIS_REPLY_ERROR) return fail(err, errorText({reply->str, reply->len}));
  std::string role;
  if (reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 &&
      reply->element[0]->type == REDIS_REPLY_STRING)
    role.assign(reply->element[0]->str, reply->element[0]->len);
  if (role == "master") return true;
  return fail(err, role == "slave" ? "a replica, not the master"
                                   : "not the master (its reply to ROLE is not \"master\")");
}

}  // namespace

bool failAt(const RedisConnection& c, std::string* err) { return fail(err, c.where + ": " + *err); }

bool redisClient(const RedisSettings& settings, RedisConnection* c, std::string* err) {
  RedisAddress address = settings.address;
  const bool named = !settings.sentinels.empty();
  std::string sentinel;
  if (named && !discoverMaster(settings, &address, &sentinel, err)) return false;
  c->where = named ? "master " + describe(address) + " (named by sentinel " + sentinel + ")"
                   : describe(address);
  if (!connectRedis(address, settings, c, err)) return failAt(*c, err);
  // AUTH and SELECT go out together; both must succeed before the command.
  appendAuth(*c, settings.username, settings.password);
  appendCommand(*c, {"SELECT", kDatabase});
  if (named) appendCommand(*c, {"ROLE"});
  return (flush(*c, err) && (settings.password.empty() || expectAuthAccepted(*c, err)) &&
          expectOk(*c, err) && (!named || expectMaster(*c, err))) ||
         failAt(*c, err);
}

std::string withoutPasswords(std::string text, const RedisSettings& settings) {
  return withoutSecrets(std::move(text), {settings.password, settings.sentinelPassword});
}
