// Replies that fail a command, and AUTH, whose refusal is shown by its code
// alone. Private to src/net/redis/.
#pragma once

#include <string>
#include <string_view>

#include "net/redis/connection.h"

// How much of a server's error reply a failure shows: every error Redis
// sends, cut before a hostile one floods the journal.
constexpr size_t kErrorShown = 256;

// Returns an error reply's words as a failure shows them, cut at
// kErrorShown bytes; a server may send none, and the reply is a failure all
// the same.
std::string errorText(std::string_view words);

// Adds AUTH with the username (if any) and password, when there is one.
void appendAuth(RedisConnection& c, const std::string& username, const std::string& password);

// Reads the reply to a command; an error reply fails it with the server's
// words.
bool expectOk(RedisConnection& c, std::string* err);

// Reads the reply to AUTH; a refusal shows only its error code, since a
// server may echo the password.
bool expectAuthAccepted(RedisConnection& c, std::string* err);
