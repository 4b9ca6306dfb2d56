// The client every use of the list starts from: connected to the server
// that holds it, authenticated, on database 6; and what it says, never with
// a password in it.
#pragma once

#include <string>

#include "net/redis/connection.h"

// Returns in *c a client connected to the server that holds the list (the
// master the sentinels name, which must answer ROLE as one), authenticated
// when there is a password, and on database 6. Returns false with err set,
// naming the server.
bool redisClient(const RedisSettings& settings, RedisConnection* c, std::string* err);

// Prefixes err with the server c is connected to; returns false.
bool failAt(const RedisConnection& c, std::string* err);

// Returns text with every password of settings of four characters or more
// shown as ***: a server may echo one in any error.
std::string withoutPasswords(std::string text, const RedisSettings& settings);
