// The blacklist's Redis list "block": reading it and deleting it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/redis/target.h"

// The entries of the list, stored back to back in one buffer: a long list
// costs one allocation, not two per entry. The views point into bytes, so a
// filled list is never copied or moved.
struct BlockList {
  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;

  std::string bytes;
  std::vector<std::string_view> entries;  // first to last
  std::string server;                     // where it was read: host:port or a socket
};

// Reads every entry of the list "block" into *list. Returns false with err
// set when the list cannot be read; a password never shows in err.
bool readBlock(const RedisSettings& settings, BlockList* list, std::string* err);

// Deletes the list "block" and says in *server where; sent is called once
// DEL has gone out, after which the list may be gone whatever follows.
// Returns false with err set when that failed.
bool clearCache(const RedisSettings& settings, const std::function<void()>& sent,
                std::string* server, std::string* err);
