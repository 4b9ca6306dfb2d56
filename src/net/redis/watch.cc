/*
 * Subscribes to the server's keyspace notifications for the list and waits on that subscription
 * for changes. watchList connects, sends CONFIG GET notify-keyspace-events and SUBSCRIBE together
 * in one flush, and reads their replies in that order. awaitChange is then called over and over on
 * the same ListWatch. It reports each "message" as a change, and after a quiet wait it sends a
 * PING; the PING's send time in pingSent bounds how long later calls wait for its answer.
 */
#include "net/redis/watch.h"

#include <hiredis/hiredis.h>

#include <string_view>

#include "base/failure.h"
#include "base/text.h"
#include "net/redis/client.h"
#include "net/redis/replies.h"

// This is how Redis names keyspace events for the key "block" in database 6.
const char kListChannel[] = "__keyspace@6__:block";

namespace {

using Clock = std::chrono::steady_clock;

// A notification, a PING's answer or a subscription's confirmation: short.
constexpr size_t kMaxNotice = size_t{64} * 1024;

std::string_view textOf(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
             ? std::string_view(r->str, r->len)
             : std::string_view();
}

// Checks the reply to CONFIG GET notify-keyspace-events: keyspace events
// (K) for list commands (l, or A for every class).
bool expectNotifications(ListWatch& w, bool* missing, std::string* warning, std::string* err) {
  RedisReply reply;
  if (!readReplyObject(w.c, kMaxNotice, &reply, err)) return false;
  // An error reply, such as one for a user without +config|get, gives only a warning, and the
  // subscription still goes ahead.
  if (reply->type == REDIS_REPLY_ERROR) {
    *warning = "cannot check notify-keyspace-events (" + errorText({reply->str, reply->len}) +
               "); changes are seen only if it holds K and l, and the user needs +config|get "
               "for the check";
    return true;
  }
  // CONFIG GET answers [name, value]; any other shape leaves flags empty, which counts as missing.
  // "Klg" and "KA" pass, while "Elg" lacks K and fails.
  std::string_view flags =
      reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 ? textOf(reply->element[1]) : "";
  const bool keyspace = flags.find('K') != std::string_view::npos;
  const bool lists =
      flags.find('l') != std::string_view::npos || flags.find('A') != std::string_view::npos;
  if (keyspace && lists) return true;
  *missing = true;
  return fail(err, "notify-keyspace-events is \"" + printable(std::string(flags)) +
                       "\", so the server does not announce changes to the list: it needs K "
                       "and l (CONFIG SET notify-keyspace-events Klg, and the same in its "
                       "configuration file)");
}

// Checks the reply to SUBSCRIBE.
bool expectSubscribed(ListWatch& w, std::string* err) {
  RedisReply reply;
  if (!readReplyObject(w.c, kMaxNotice, &reply, err)) return false;
  if (reply->type == REDIS_REPLY_ERROR)
    return fail(err, "SUBSCRIBE: " + errorText({reply->str, reply->len}) +
                         " (the user needs +subscribe and &" + kListChannel + ")");
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 1 ||
      textOf(reply->element[0]) != "subscribe")
    return fail(err, "SUBSCRIBE: an unexpected reply");
  return true;
}

}  // namespace

bool watchList(const RedisSettings& settings, ListWatch* w, bool* missing, std::string* warning,
               std::string* err) {
  *missing = false;
  w->pingSent = {};
  if (!redisClient(settings, &w->c, err)) return false;
  appendCommand(w->c, {"CONFIG", "GET", "notify-keyspace-events"});
  appendCommand(w->c, {"SUBSCRIBE", kListChannel});
  // Replies are read in the order the commands were sent; a failing check stops before the next
  // reply is read.
  return (flush(w->c, err) && expectNotifications(*w, missing, warning, err) &&
          expectSubscribed(*w, err)) ||
         failAt(w->c, err);
}

bool awaitChange(ListWatch& w, Clock::time_point at, bool* changed, std::string* err) {
  *changed = false;
  // Replies that came in one read with the last are read without waiting.
  void* buffered = nullptr;
  if (redisReaderGetReply(w.c.reader.get(), &buffered) != REDIS_OK) {
    *err = w.c.reader->errstr;
    return failAt(w.c, err);
  }
  RedisReply reply(static_cast<redisReply*>(buffered));
  // Nothing is buffered, so wait on the socket, but no later than the PING's answer is due. With a
  // 3 s command bound and a PING sent at t, a wait until t+10 s ends at t+3 s.
  if (!reply) {
    const bool pinging = w.pingSent != Clock::time_point{};
    const auto answerBy = w.pingSent + w.c.bounds.command;
    if (pinging && answerBy < at) at = answerBy;
    if (!waitReadable(w.c.socket, at)) {
      if (pinging) {
        *err = "no answer to PING within " + durationText(w.c.bounds.command);
        return failAt(w.c, err);
      }
      // A quiet wait ends by sending PING and returning true with *changed false. The caller calls
      // again, and that wait is bounded by the answer.
      appendCommand(w.c, {"PING"});
      if (!flush(w.c, err)) return failAt(w.c, err);
      w.pingSent = Clock::now();
      return true;
    }
    // Bytes are waiting, so the rest of this one reply must arrive within the command bound.
    w.c.deadline = Clock::now() + w.c.bounds.command;
    if (!readReplyObject(w.c, kMaxNotice, &reply, err)) return failAt(w.c, err);
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    *err = errorText({reply->str, reply->len});
    return failAt(w.c, err);
  }
  // A subscriber's PING is answered ["pong", ""]; a change ["message",
  // channel, event].
  std::string_view kind =
      reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 ? textOf(reply->element[0]) : "";
  // Only the answer clears pingSent; a message read while it is pending leaves the PING
  // outstanding.
  if (kind == "pong") w.pingSent = {};
  *changed = kind == "message";
  return true;
}
