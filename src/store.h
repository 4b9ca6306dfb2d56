// The blacklist's Redis list: reading it and deleting it.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings.h"

struct RedisClientDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using RedisClient = std::unique_ptr<redisContext, RedisClientDeleter>;

// The entries of the list, stored back to back in one buffer: a long list
// costs one allocation, not two per entry.
struct BlockList {
  int type = 0;                                    // the reply's type
  std::string bytes;                               // every entry's bytes
  std::vector<std::pair<size_t, size_t>> entries;  // offset and length of each
  std::string error;                               // set when the read failed
};

// Returns views of the list's entries, first to last.
std::vector<std::string_view> entryViews(const BlockList& list);

// Returns a connected client, authenticated and on database 6, or null with
// error set to what went wrong.
RedisClient redisClient(const HostPort& server, const std::string& password, std::string& error);

// Reads every entry of the list "block", first to last.
BlockList readBlock(const HostPort& server, const std::string& password);

// Deletes the list "block"; any failure is ignored.
void clearCache(const HostPort& server, const std::string& password);
