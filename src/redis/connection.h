// One connection to a Redis server or sentinel, over TCP, TLS or a local
// socket: hiredis connects and reads replies; the bytes go through here, so
// the deadlines are the same over each. Private to the Redis code.
#pragma once

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "redis/target.h"

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReply = std::unique_ptr<redisReply, ReplyDeleter>;

struct RedisConnection {
  std::unique_ptr<redisContext, ContextDeleter> context;  // the socket and the reply reader
  std::unique_ptr<SSL, SslDeleter> ssl;                   // over TLS
  std::string pending;                                    // commands not yet written
  std::string where;  // the server, for messages: what went wrong on it is prefixed with this
};

// Connects to address within 5 s, the TLS handshake (with the server's name
// verified against settings' trust) included. Returns false with err set.
bool connectRedis(const RedisAddress& address, const RedisSettings& settings, RedisConnection* out,
                  std::string* err);

// Adds one command to those to be written; its arguments are binary-safe.
void appendCommand(RedisConnection& c, std::initializer_list<std::string_view> args);

// Writes the commands added so far, within the command time-out.
bool flush(RedisConnection& c, std::string* err);

// Reads one whole reply within the command time-out, however the server
// spreads its bytes, taking no more than maxBytes. Returns false with err
// set; *reply is whatever the reader's functions make of it.
bool readReply(RedisConnection& c, size_t maxBytes, void** reply, std::string* err);

// Reads the reply to a command whose error reply fails it; authentication
// shows only the error code, since a server may echo the password.
bool expectOk(RedisConnection& c, std::string* err);
bool expectAuthAccepted(RedisConnection& c, std::string* err);

// Adds AUTH with the username (if any) and password, when there is one.
void appendAuth(RedisConnection& c, const std::string& username, const std::string& password);
