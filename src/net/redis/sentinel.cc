#include "net/redis/sentinel.h"

#include "base/failure.h"
#include "base/text.h"
#include "net/redis/connection.h"
#include "net/redis/replies.h"

namespace {

// A sentinel's answer is an address and a port; far more is not one.
constexpr size_t kMaxSentinelReply = size_t{64} * 1024;

std::string_view text(const redisReply* r) { return std::string_view(r->str, r->len); }

// Reads the master's address from a reply to SENTINEL get-master-addr-by-name.
bool readMasterAddress(const redisReply* r, const RedisSettings& s, RedisAddress* master,
                       std::string* err) {
  if (r->type == REDIS_REPLY_NIL) return fail(err, "no master named \"" + s.master + "\"");
  if (r->type == REDIS_REPLY_ERROR) return fail(err, errorText(text(r)));
  // The answer is checked as a setting would be: nothing that could mean more.
  std::string problem;
  if (r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
      r->element[0]->type == REDIS_REPLY_STRING && r->element[1]->type == REDIS_REPLY_STRING) {
    std::string host(text(r->element[0]));
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (parseHostPort(host + ":" + std::string(text(r->element[1])), 0, &master->server, &problem))
      return true;
  }
  return fail(err, "its answer is not an address and a port");
}

// Asks one sentinel: the connect bound, then one command bound for AUTH and
// the question together.
bool ask(const RedisAddress& sentinel, const RedisSettings& s,
         std::chrono::steady_clock::time_point limit, RedisAddress* master, std::string* err) {
  RedisConnection c;
  c.limit = limit;
  if (!connectRedis(sentinel, s, &c, err)) return false;
  appendAuth(c, s.sentinelUsername, s.sentinelPassword);
  appendCommand(c, {"SENTINEL", "get-master-addr-by-name", s.master});
  RedisReply reply;
  if (!flush(c, err) || (!s.sentinelPassword.empty() && !expectAuthAccepted(c, err)) ||
      !readReplyObject(c, kMaxSentinelReply, &reply, err))
    return false;
  return readMasterAddress(reply.get(), s, master, err);
}

}  // namespace

bool discoverMaster(const RedisSettings& settings, RedisAddress* master, std::string* sentinel,
                    std::string* err) {
  std::string said;
  master->kind = settings.sentinels.front().kind;
  const auto limit = std::chrono::steady_clock::now() + settings.bounds.discovery;
  for (const RedisAddress& candidate : settings.sentinels) {
    std::string problem =
        "not asked: finding the master may take " + durationText(settings.bounds.discovery);
    if (std::chrono::steady_clock::now() < limit &&
        ask(candidate, settings, limit, master, &problem)) {
      *sentinel = describe(candidate);
      return true;
    }
    said += (said.empty() ? "" : "; ") + ("sentinel " + describe(candidate) + ": " + problem);
  }
  return fail(err, said);
}
