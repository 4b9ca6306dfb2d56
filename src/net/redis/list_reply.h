// The reply to LRANGE block 0 -1, collected straight from hiredis' reader:
// the entries' bytes into one buffer rather than as a reply object per
// entry, and refused as it arrives past what a list may hold. Private to
// net/redis/.
#pragma once

#include <string>

#include "net/redis/connection.h"
#include "net/redis/store.h"

// Reads the reply to the LRANGE sent on c into *list (its entries, first to
// last). Returns false with err set: the server's error, a reply that is
// not a list of strings, or one past the caps.
bool readListReply(RedisConnection& c, BlockList* list, std::string* err);
