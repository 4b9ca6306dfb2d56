#include "net/redis/replies.h"

#include <algorithm>
#include <string_view>

#include "base/failure.h"
#include "base/text.h"

namespace {

// Error codes are short upper-case words, such as WRONGPASS.
constexpr size_t kMaxErrorCode = 32;
// A reply to AUTH or SELECT is a few bytes; far more is not one.
constexpr size_t kMaxShortReply = size_t{64} * 1024;

// Reads the reply to one command; an error reply fails with its text as
// show() gives it.
bool expectNoError(RedisConnection& c, std::string (*show)(std::string_view), std::string* err) {
  RedisReply reply;
  if (!readReplyObject(c, kMaxShortReply, &reply, err)) return false;
  if (reply->type != REDIS_REPLY_ERROR) return true;
  return fail(err, show(std::string_view(reply->str, reply->len)));
}

std::string authRefusal(std::string_view reply) {
  std::string_view code = reply.substr(0, reply.find(' '));
  bool isCode = !code.empty() && code.size() <= kMaxErrorCode &&
                std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return (isCode ? std::string(code) : std::string("ERR")) +
         ": AUTH was refused (the server's message is not shown: it may repeat the password)";
}

}  // namespace

std::string errorText(std::string_view words) {
  return words.empty() ? "an error reply without a message" : cutText(words, kErrorShown);
}

void appendAuth(RedisConnection& c, const std::string& username, const std::string& password) {
  if (password.empty()) return;
  if (username.empty())
    appendCommand(c, {"AUTH", password});
  else
    appendCommand(c, {"AUTH", username, password});
}

bool expectOk(RedisConnection& c, std::string* err) { return expectNoError(c, errorText, err); }

bool expectAuthAccepted(RedisConnection& c, std::string* err) {
  return expectNoError(c, authRefusal, err);
}
