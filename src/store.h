// The blacklist's Redis list: reading it and deleting it.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

struct RedisClientDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct RedisReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisClient = std::unique_ptr<redisContext, RedisClientDeleter>;
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

// The entries of the list, viewing into the reply that owns their bytes.
struct BlockList {
  RedisReply reply;
  std::vector<std::string_view> entries;
  std::string error;  // set when the read failed
};

// Returns a connected client, authenticated and on database 6, or null with
// error set to what went wrong.
RedisClient redisClient(const HostPort& server, const std::string& password, std::string& error);

// Reads every entry of the list "block", first to last.
BlockList readBlock(const HostPort& server, const std::string& password);

// Deletes the list "block"; any failure is ignored.
void clearCache(const HostPort& server, const std::string& password);
