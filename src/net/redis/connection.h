// One connection to a Redis server or sentinel, over TCP, TLS or a local
// socket, on the socket layer, with the bounds every use keeps: one to
// connect (the name lookup and the TLS handshake included), and one
// deadline for each batch of commands, to write them and read all their
// replies. hiredis reads the replies. Private to net/redis/.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/owned.h"
#include "net/redis/target.h"
#include "net/socket.h"

using RedisReader = std::unique_ptr<redisReader, FreeWith<redisReaderFree>>;
// freeReplyObject takes a void*, as hiredis's reply objects may be the caller's own.
inline void freeReply(redisReply* reply) { freeReplyObject(reply); }
using RedisReply = std::unique_ptr<redisReply, FreeWith<freeReply>>;

struct RedisConnection {
  Socket socket;
  RedisReader reader{redisReaderCreate()};  // makes hiredis's reply objects, unless told otherwise
  std::string pending;                      // commands not yet written
  std::string where;  // the server, for messages: what goes wrong on it starts with this
  RedisBounds bounds;
  std::chrono::steady_clock::time_point deadline{};  // of the batch being written and read
  // Where a bound of the caller's ends every deadline sooner.
  std::chrono::steady_clock::time_point limit = std::chrono::steady_clock::time_point::max();
};

// Connects to address within the connect bound, the TLS handshake (with the
// server's name verified against settings' trust) included. Returns false
// with err set.
bool connectRedis(const RedisAddress& address, const RedisSettings& settings, RedisConnection* out,
                  std::string* err);

// Adds one command to those to be written; its arguments are binary-safe.
void appendCommand(RedisConnection& c, std::initializer_list<std::string_view> args);

// Writes the commands added so far, and starts their batch's deadline: the
// writing and all their replies share the command bound.
bool flush(RedisConnection& c, std::string* err);

// Reads one whole reply by the batch's deadline, which is looked at on every
// pass however fast the bytes come, taking no more than maxBytes. Returns
// false with err set; *reply is whatever the reader's functions make of it.
bool readReply(RedisConnection& c, size_t maxBytes, void** reply, std::string* err);

// Reads one whole reply, as readReply does, as hiredis builds it.
bool readReplyObject(RedisConnection& c, size_t maxBytes, RedisReply* reply, std::string* err);
